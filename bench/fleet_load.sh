#!/usr/bin/env bash
# A fleet of three agents sharing one Redis, each sent the same 10,000 indicators (5,000 policy
# requests, each with a new sender domain and a new client address) at 64 connections, beside a
# reputation stand-in that answers each lookup after KORVO_FLEET_API_MS milliseconds (default 20)
# and lists who asked what. Runs as root in private network and mount namespaces, with its own
# redis-server on 127.0.0.1 (started and killed by its PID).
#   bench/fleet_load.sh [RUNS]      (default 3)
#
# Each run has three rounds on fresh cache files and an emptied Redis:
#   shuffled   every agent sends the indicators in an order of its own
#   same       all three in the same order: the worst case for the lock, every agent asks about
#              the same indicator at the same moment
#   none       the same as shuffled without redis_url: every agent asks alone
# and after "same" a fourth agent, with an empty cache file and the shared level, is sent the
# same indicators.
#
# Prints per run and round
#   FIGURE <round> run=<k> lookups=<n> per_agent=<a>/<b>/<c> errors=<n>
#   FIGURE <round> run=<k> waited=<n> waited_p99_ms=.. waited_max_ms=.. limit_ms=..
#          (waited: checks that had an indicator another host was looking up, which this agent
#          never looked up itself; their latency from send to answer, as the load generator saw it.
#          The limit is the service's latency for a check plus 50 ms: a check asks about its two
#          indicators one after the other, so that latency is twice the stand-in's)
#   FIGURE fourth run=<k> lookups=<n> errors=<n>
# then per round "FIGURE <round> lookups min=.. median=.. max=.." over the runs (and the same for
# waited_p99_ms), and exits 1 when a fleet round had more than 10,050 lookups, a round without
# Redis other than 30,000, a waited p99 over its limit, the fourth agent a lookup, or a request
# failed.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
runs=${1:-3}
if ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bench/fleet_load.sh [RUNS]" >&2
  exit 2
fi
api_ms=${KORVO_FLEET_API_MS:-20}

# shellcheck source=bench/agent_env.sh
. bench/agent_env.sh
agent_env_enter fleet_load "$0" "$@" -- korvo-agent policy_load policy_standins

# Inside the namespaces from here on.
agent=${KORVO_AGENT:-build/release/src/agent/korvo-agent}
agent_env_setup fleet-load
# shellcheck source=bench/fleet_env.sh
. bench/fleet_env.sh
start_standins --api-delay-ms "$api_ms"
start_redis redis 6379
redis_url=redis://127.0.0.1:6379

requests=5000 # two indicators each
failed=0
fail() {
  echo "FAIL $*"
  failed=1
}

# round NAME RUN URL SHUFFLES...: agents 1..3 with redis_url URL (none when empty), each sent the
# pairs of the run in the order its shuffle says; prints the figures; the lookups are kept in
# $work/NAME.lookups, the answers in $work/NAME.answersN.
round() {
  local name=$1 run=$2 url=$3 n
  shift 3
  local shuffles=("$@")
  redis_cli 6379 FLUSHALL >/dev/null
  for n in 1 2 3; do start_fleet_agent "$n" "$url"; done
  local before load_pids=()
  before=$(lookups | wc -l)
  for n in 1 2 3; do
    rm -f "$work/$name.answers$n"
    "$bin/policy_load" --unix "$work/agent$n.sock" --mode cold --connections 64 --requests "$requests" \
      --seed "$seed" --ip-base $((run * 65536)) --shuffle "${shuffles[n - 1]}" --timeout 10 \
      --record "$work/$name.answers$n" >"$work/$name.load$n" &
    load_pids+=($!)
  done
  for n in "${load_pids[@]}"; do wait "$n"; done
  # The shared level's writes run after the answers; they are done within a few of their time-outs.
  sleep 0.5
  lookups | tail -n +$((before + 1)) >"$work/$name.lookups"
  local errors=0
  for n in 1 2 3; do
    errors=$((errors + $(field errors "$(cat "$work/$name.load$n")")))
    echo "INFO $name run=$run agent$n $(cat "$work/$name.load$n")"
    if [ -n "$url" ]; then
      echo "INFO $name run=$run agent$n shared hit=$(metric "$n" 'korvo_agent_shared_lookups_total{outcome="hit"}') miss=$(metric "$n" 'korvo_agent_shared_lookups_total{outcome="miss"}') error=$(metric "$n" 'korvo_agent_shared_lookups_total{outcome="error"}') skipped=$(metric "$n" 'korvo_agent_shared_lookups_total{outcome="skipped"}')"
    fi
  done
  for n in 1 2 3; do stop_fleet_agent "$n"; done
  # lookups, per agent, and the checks that waited for another host's lookup.
  python3 - "$work" "$name" "$api_ms" "$run" "$errors" <<'EOF'
import sys
from collections import defaultdict
work, name, api_ms, run, errors = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
first = {}                 # key -> when the first lookup of it arrived (ns)
asked = defaultdict(set)   # key -> the agents that looked it up
per = defaultdict(int)
total = 0
for line in open(f"{work}/{name}.lookups"):
    t, key, who = line.split()
    t = int(t)
    total += 1
    per[who] += 1
    asked[key].add(who)
    first[key] = min(first.get(key, t), t)
waited = []
for n in (1, 2, 3):
    me = f"agent{n}"
    for line in open(f"{work}/{name}.answers{n}"):
        f = line.split()
        sent, lat = int(f[5]), int(f[6])
        for key in (f[3], f[4]):
            # Its verdict was published only after this check began, by a host that was not this one.
            if key in first and me not in asked[key] and first[key] + api_ms * 1_000_000 > sent:
                waited.append(lat)
                break
waited.sort()
p99 = waited[min(len(waited) - 1, (len(waited) * 99 + 99) // 100 - 1)] / 1000 if waited else 0
mx = waited[-1] / 1000 if waited else 0
print(f"FIGURE {name} run={run} lookups={total} per_agent={per['agent1']}/{per['agent2']}/{per['agent3']} errors={errors}")
print(f"FIGURE {name} run={run} waited={len(waited)} waited_p99_ms={p99:.1f} waited_max_ms={mx:.1f} limit_ms={2 * api_ms + 50}")
EOF
}

summary() {
  local name=$1 key=$2
  shift 2
  printf '%s\n' "$@" | sort -n | awk -v n="$name" -v k="$key" '{ v[NR] = $1 } END { printf "FIGURE %s %s min=%s median=%s max=%s\n", n, k, v[1], v[int((NR + 1) / 2)], v[NR] }'
}

declare -A all_lookups=() all_p99=()
for run in $(seq "$runs"); do
  seed=$(($(date +%s) * 10 + run))
  for spec in "shuffled $redis_url 11 12 13" "same $redis_url 7 7 7" "none - 11 12 13"; do
    read -r name url s1 s2 s3 <<<"$spec"
    [ "$url" != - ] || url=
    round "$name" "$run" "$url" "$s1" "$s2" "$s3" >"$work/round.out"
    out=$(cat "$work/round.out")
    echo "$out"
    fig=$(grep "^FIGURE $name run=$run lookups=" <<<"$out")
    wfig=$(grep "^FIGURE $name run=$run waited=" <<<"$out")
    n=$(field lookups "$fig")
    all_lookups[$name]+="$n "
    all_p99[$name]+="$(field waited_p99_ms "$wfig") "
    [ "$(field errors "$fig")" = 0 ] || fail "$name run=$run: requests failed"
    if [ -n "$url" ]; then
      ((n <= 10050)) || fail "$name run=$run: $n lookups (at most 10,050)"
      awk -v p="$(field waited_p99_ms "$wfig")" -v l="$(field limit_ms "$wfig")" 'BEGIN { exit !(p <= l) }' ||
        fail "$name run=$run: waited p99 over its limit"
    else
      ((n == 30000)) || fail "$name run=$run: $n lookups without redis (30,000 expected)"
    fi
    if [ "$name" = same ]; then
      # A fourth host, new, with an empty cache file: everything is in the shared level.
      start_fleet_agent 4 "$redis_url"
      before=$(lookups | wc -l)
      "$bin/policy_load" --unix "$work/agent4.sock" --mode cold --connections 64 --requests "$requests" \
        --seed "$seed" --ip-base $((run * 65536)) --shuffle 5 --timeout 10 >"$work/fourth.load"
      sleep 0.5
      n=$(($(lookups | wc -l) - before))
      errors=$(field errors "$(cat "$work/fourth.load")")
      echo "INFO fourth run=$run $(cat "$work/fourth.load")"
      echo "FIGURE fourth run=$run lookups=$n errors=$errors"
      ((n == 0 && errors == 0)) || fail "fourth run=$run: $n lookups, $errors errors (none expected)"
      stop_fleet_agent 4
    fi
  done
done
for name in shuffled same none; do
  # shellcheck disable=SC2086
  summary "$name" lookups ${all_lookups[$name]}
  # shellcheck disable=SC2086
  [ "$name" = none ] || summary "$name" waited_p99_ms ${all_p99[$name]}
done
exit "$failed"
