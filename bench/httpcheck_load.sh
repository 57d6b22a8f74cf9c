#!/usr/bin/env bash
# Requests per second of the HTTP check service under wrk, 16 keep-alive connections each:
# "/health", "GET /check" answered from a warm cache (two cached indicators), and "/metrics".
#   bench/httpcheck_load.sh [SECONDS]     (default 10 per measurement)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
scripts/build release httpcheck_bench_server >/dev/null
out=$(mktemp)
build/release/bench/httpcheck_bench_server >"$out" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 100); do
  grep -q '^listening ' "$out" && break
  sleep 0.05
done
addr=$(sed -n 's/^listening //p' "$out")
[ -n "$addr" ] || { echo "httpcheck_load: the server did not start" >&2; exit 1; }

declare -A rps
for name in health check metrics; do
  case $name in
    health) path=/health ;;
    check) path="/check?sender_domain=shop.example&client_ip=192.0.2.1" ;;
    metrics) path=/metrics ;;
  esac
  result=$(wrk -t2 -c16 -d"${secs}s" "http://$addr$path")
  if grep -q 'Non-2xx' <<<"$result"; then
    echo "httpcheck_load: $path answered with errors" >&2
    echo "$result" >&2
    exit 1
  fi
  rps[$name]=$(awk '/^Requests\/sec:/ {print $2}' <<<"$result")
  latency=$(awk '/^    Latency/ {print $2}' <<<"$result")
  printf '%-8s %12s req/s   mean latency %s\n' "$name" "${rps[$name]}" "$latency"
done
awk -v c="${rps[check]}" -v h="${rps[health]}" 'BEGIN { printf "warm /check / /health = %.0f%%\n", 100 * c / h }'
