// The step both front ends take between a check and its answer: counting it and reporting it.
#include "frontend/after_check.h"

#include "base/log.h"
#include "base/text.h"
#include "metrics/metrics.h"
#include "net/gate.h"
#include "reporter/reporter.h"

namespace korvo::frontend {

namespace {

// Everything after the count.
void reportAndLog(std::string_view source, const checker::Decision& verdict, reporter::Reporter* reporter,
                  const std::function<std::string()>& evidence, bool logDecision);

}  // namespace

CheckCounters::CheckCounters(metrics::AgentMetrics& m, std::string_view source)
    : source(source), reject(m.checksTotal, {source, "reject"}), allow(m.checksTotal, {source, "allow"}) {}

bool AfterCheck(net::Gate& gate, CheckCounters& counted, const checker::Decision& verdict, reporter::Reporter* reporter,
                const std::function<std::string()>& evidence, bool logDecision) {
  if (!gate.TryEnter()) return false;
  (verdict.verdict.Malicious ? counted.reject : counted.allow).Inc();
  reportAndLog(counted.source, verdict, reporter, evidence, logDecision);
  gate.Leave();
  return true;
}

namespace {

void reportAndLog(std::string_view source, const checker::Decision& verdict, reporter::Reporter* reporter,
                  const std::function<std::string()>& evidence, bool logDecision) {
  if (verdict.verdict.Malicious && logDecision) {
    const std::string& why = verdict.verdict.Reason.empty() ? verdict.verdict.Category : verdict.verdict.Reason;
    Logf("{}: reject {} {}: {}", source, verdict.IOC.Type, text::Escape(verdict.IOC.Value),
         why.empty() ? std::string("no reason given") : text::Escape(why));
  }
  if (verdict.verdict.Malicious && !verdict.verdict.AlreadyKnown && reporter != nullptr) {
    reporter->Submit(reporter::IOCReport{
        .IOCType = verdict.IOC.Type,
        .IOCValue = verdict.IOC.Value,
        .Category = verdict.verdict.Category.empty() ? std::string("spam") : verdict.verdict.Category,
        .Evidence = evidence(),
    });
  }
}

}  // namespace

}  // namespace korvo::frontend
