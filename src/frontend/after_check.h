// What both front ends do with the verdict of a check before they answer it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "checker/verdict.h"
#include "metrics/metric.h"

namespace korvo::metrics {
struct AgentMetrics;
}
namespace korvo::reporter {
class Reporter;
}

namespace korvo::net {
class Gate;
}

namespace korvo::frontend {

// The check counters of one front end (korvo_agent_checks_total{source, "reject"|"allow"}), looked
// up once, not per request.
struct CheckCounters {
  CheckCounters(metrics::AgentMetrics& m, std::string_view source);  // source: a literal
  std::string_view source;
  metrics::CounterHandle reject, allow;
};

// The one place where "nothing is counted or reported once the service has stopped" is decided:
// false, and nothing done, when gate (the service's after-check gate) is closed; the answer is
// then dropped. Otherwise counts the check in counted ("reject" for a malicious verdict, else
// "allow"). For a malicious verdict that the reputation service did not already know, when
// reporter is not null, also hands it an IOCReport of the verdict's indicator (its type and
// value, the verdict's category or "spam" when it has none, and evidence(), which is called only
// then) without waiting, and returns true. With logDecision, a malicious verdict is also logged,
// once: "<source>: reject <type> <value>: <reason>" (the value and the reason escaped: they may
// come from the client). Thread-safe.
bool AfterCheck(net::Gate& gate, CheckCounters& counted, const checker::Decision& verdict, reporter::Reporter* reporter,
                const std::function<std::string()>& evidence, bool logDecision = false);

}  // namespace korvo::frontend
