#include "frontend/after_check.h"

#include "metrics/metrics.h"
#include "reporter/reporter.h"

namespace korvo::frontend {

void AfterCheck(std::string_view source, const checker::Decision& verdict, reporter::Reporter* reporter,
                metrics::AgentMetrics& m, const std::function<std::string()>& evidence) {
  m.checksTotal.WithLabelValues({source, verdict.verdict.Malicious ? "reject" : "allow"}).Inc();
  if (!verdict.verdict.Malicious || verdict.verdict.AlreadyKnown || reporter == nullptr) return;
  reporter->Submit(reporter::IOCReport{
      .IOCType = verdict.IOC.Type,
      .IOCValue = verdict.IOC.Value,
      .Category = verdict.verdict.Category.empty() ? std::string("spam") : verdict.verdict.Category,
      .Evidence = evidence(),
  });
}

}  // namespace korvo::frontend
