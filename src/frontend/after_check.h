// What both front ends do with the verdict of a check before they answer it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "checker/verdict.h"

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

// The one place where "nothing is counted or reported once the service has stopped" is decided:
// false, and nothing done, when gate (the service's after-check gate) is closed; the answer is
// then dropped. Otherwise counts the check in korvo_agent_checks_total with the front end's source ("policy", "http") and
// the result "reject" for a malicious verdict, else "allow". For a malicious verdict that the
// reputation service did not already know, when reporter is not null, also hands it an IOCReport
// of the verdict's indicator (its type and value, the verdict's category or "spam" when it has
// none, and evidence(), which is called only then) without waiting, and returns true. With
// logDecision, a malicious verdict is also logged, once: "<source>: reject <type> <value>:
// <reason>" (the value and the reason escaped: they may come from the client). Thread-safe.
bool AfterCheck(net::Gate& gate, std::string_view source, const checker::Decision& verdict, reporter::Reporter* reporter,
                metrics::AgentMetrics& m, const std::function<std::string()>& evidence, bool logDecision = false);

}  // namespace korvo::frontend
