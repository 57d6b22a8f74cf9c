#!/usr/bin/env bash
# Requests per second of the HTTP check service under wrk, 16 keep-alive connections each:
# "/health", "GET /check" answered from a warm cache (two cached indicators), and "/metrics".
# Measured twice in one run: on the benchmark server (the service and the checker over a fake
# lookup client) and on the whole agent, started with a fresh cache beside the local stand-ins
# and warmed by one check. Runs as root in private network and mount namespaces.
#   bench/httpcheck_load.sh [SECONDS]     (default 10 per measurement)
#
# KORVO_AGENT=path runs that agent binary instead of the Release build.
# Prints, per server (bench, agent) and path:
#   FIGURE <server>-<path> rps=<req/s> latency=<wrk's mean>
#   FIGURE <server> check_over_health=<percent>
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
secs=${1:-10}
if ! [[ $secs =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bench/httpcheck_load.sh [SECONDS]" >&2
  exit 2
fi

# shellcheck source=bench/agent_env.sh
. bench/agent_env.sh
agent_env_enter httpcheck_load "$0" "$@" -- korvo-agent httpcheck_bench_server policy_standins

# Inside the namespaces from here on.
agent=${KORVO_AGENT:-build/release/src/agent/korvo-agent}
agent_env_setup httpcheck-load

# measure SERVER ADDRESS: wrk on each path of the server at ADDRESS.
measure() {
  local server=$1 addr=$2 name path result
  declare -A rps
  for name in health check metrics; do
    case $name in
      health) path=/health ;;
      check) path="/check?sender_domain=shop.example&client_ip=192.0.2.1" ;;
      metrics) path=/metrics ;;
    esac
    result=$(wrk -t2 -c16 -d"${secs}s" "http://$addr$path")
    if grep -q 'Non-2xx\|Socket errors' <<<"$result"; then
      echo "httpcheck_load: $server $path answered with errors" >&2
      echo "$result" >&2
      exit 1
    fi
    rps[$name]=$(awk '/^Requests\/sec:/ {print $2}' <<<"$result")
    echo "FIGURE $server-$name rps=${rps[$name]} latency=$(awk '/^    Latency/ {print $2}' <<<"$result")"
  done
  echo "FIGURE $server check_over_health=$(awk -v c="${rps[check]}" -v h="${rps[health]}" 'BEGIN { printf "%.0f%%", 100 * c / h }')"
}

spawn "the benchmark server" "$work/bench.out" '^listening ' "$bin/httpcheck_bench_server"
measure bench "$(sed -n 's/^listening //p' "$work/bench.out")"
stop "$spawned_pid"

start_standins
cat >"$work/agent.yml" <<EOF
api_url: $api_url
api_key: bench-key
listen: unix://$work/agent.sock
cache_ttl: 10m
cache_path: $work/agent.db
http_enabled: true
http_listen: 127.0.0.1:10046
dnsbl_enabled: true
dnsbl_zone: bl.bench.example
reporting_enabled: true
EOF
spawn "the agent" "$work/agent.log" 'httpcheck: listening' "$agent" -config "$work/agent.yml"
# The first check asks the stand-ins and stores both verdicts; every later one is a cache hit.
curl -fsS -o /dev/null "http://127.0.0.1:10046/check?sender_domain=shop.example&client_ip=192.0.2.1"
measure agent 127.0.0.1:10046
