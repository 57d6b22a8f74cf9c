// The step both front ends take between a check and its answer: counting it and reporting it.
#include "frontend/after_check.h"

#include "base/log.h"
#include "base/text.h"
#include "metrics/metrics.h"
#include "net/gate.h"
#include "reporter/reporter.h"

namespace korvo::frontend {

bool AfterCheck(net::Gate& gate, std::string_view source, const checker::Decision& verdict,
                reporter::Reporter* reporter, metrics::AgentMetrics& m, const std::function<std::string()>& evidence,
                bool logDecision) {
  if (!gate.TryEnter()) return false;
  m.checksTotal.WithLabelValues({source, verdict.verdict.Malicious ? "reject" : "allow"}).Inc();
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
  gate.Leave();
  return true;
}

}  // namespace korvo::frontend
