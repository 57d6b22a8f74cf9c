#!/usr/bin/env bash
# The resolver's channels under churn: the whole agent, built with AddressSanitizer and
# UndefinedBehaviorSanitizer, under cold policy load while the DNS stand-in sends every answer
# after the resolver's retry interval (666 ms), as a slow blocklist server does. An answer and the
# retry timer of its question then keep becoming ready together, also for the last question of a
# channel the resolver has just retired (every 30 s on each thread), which is where a handler that
# outlives its channel shows. Runs as root in private network and mount namespaces beside the
# local stand-ins (every indicator unknown to the reputation service, so every request asks the
# blocklist for the client and the sender domain).
#   bench/resolver_churn.sh [SECONDS]     (default 600)
#
# KORVO_AGENT=path runs that agent binary instead of build/test's (which is built first);
# KORVO_CHURN_DELAY_MS sets the answers' delay (default 666), KORVO_CHURN_CONNECTIONS the policy
# connections (default 64).
#
# Prints
#   FIGURE resolver-churn seconds=.. requests=.. errors=.. dunno=.. p99_us=.. agent=alive|died [died_after_s=..]
# and exits 1, with the agent's sanitizer report or last lines, when the agent died or reported
# an error.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
secs=${1:-600}
if ! [[ $secs =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bench/resolver_churn.sh [SECONDS]" >&2
  exit 2
fi
delay=${KORVO_CHURN_DELAY_MS:-666}
conns=${KORVO_CHURN_CONNECTIONS:-64}

if [ -z "${KORVO_AGENT_ENV_INSIDE:-}" ] && [ -z "${KORVO_AGENT:-}" ] && [ "$(id -u)" = 0 ]; then
  log=$(mktemp)
  if ! scripts/build test korvo-agent >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
fi

# shellcheck source=bench/agent_env.sh
. bench/agent_env.sh
agent_env_enter resolver_churn "$0" "$@" -- policy_load policy_standins

# Inside the namespaces from here on.
agent=${KORVO_AGENT:-build/test/src/agent/korvo-agent}
agent_env_setup resolver-churn
start_standins --dns-delay-ms "$delay"

cat >"$work/agent.yml" <<EOF
api_url: $api_url
api_key: bench-key
listen: unix://$work/agent.sock
cache_ttl: 10m
cache_path: $work/agent.db
http_enabled: false
dnsbl_enabled: true
dnsbl_zone: bl.bench.example
reporting_enabled: false
EOF
# The first report ends the agent; its leak check has nothing to say about this run.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
spawn "the agent" "$work/agent.log" 'policy: listening' "$agent" -config "$work/agent.yml"
agent_pid=$spawned_pid

# The load ends at the first broken connection: the agent's death ends the run.
t0=$EPOCHREALTIME
"$bin/policy_load" --unix "$work/agent.sock" --mode cold --connections "$conns" --duration "$secs" \
  --timeout 10 --exit-on-close >"$work/load.out" &
load_pid=$!
pids+=("$load_pid")
state=alive
while kill -0 "$load_pid" 2>/dev/null; do
  if [ "$state" = alive ] && ! kill -0 "$agent_pid" 2>/dev/null; then
    state=died
    died_after=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }')
  fi
  sleep 0.5
done
wait "$load_pid" || true
forget "$load_pid"
elapsed=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }')
result=$(cat "$work/load.out")
echo "INFO resolver-churn delay_ms=$delay connections=$conns $result"
if [ "$state" = alive ] && ! kill -0 "$agent_pid" 2>/dev/null; then
  state=died
  died_after=$elapsed
fi
echo "FIGURE resolver-churn seconds=$elapsed requests=$(field requests "$result") errors=$(field errors "$result")" \
  "dunno=$(field dunno "$result") p99_us=$(field p99_us "$result") agent=$state${died_after:+ died_after_s=$died_after}"
if [ "$state" = died ] || grep -qE 'ERROR: AddressSanitizer|runtime error:|double free|corrupted' "$work/agent.log"; then
  echo "resolver_churn: the agent failed; its log:" >&2
  if grep -qE 'ERROR: AddressSanitizer|runtime error:' "$work/agent.log"; then
    grep -m1 -A40 -E 'ERROR: AddressSanitizer|runtime error:' "$work/agent.log" >&2
  else
    tail -40 "$work/agent.log" >&2
  fi
  exit 1
fi
