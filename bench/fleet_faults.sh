#!/usr/bin/env bash
# Two agents sharing one Redis under load while Redis fails: stopped (SIGSTOP), killed (and
# started again, empty), black-holed (nftables drops its packets), out of memory (maxmemory 1
# byte with noeviction: every write refused) and failed over by Sentinel (the primary killed, its
# replica promoted). Runs as root in private network and mount namespaces, with its own
# redis-server, replica and sentinel on 127.0.0.1 (started and killed by their PIDs) and the
# stand-ins of bench/agent_load.sh (lookups answered after 5 ms).
#   bench/fleet_faults.sh [RUNS]      (default 3)
#
# Each scenario starts two fresh agents (the shared level on, with a fleet secret), gives them 2 s
# of load (their pools of connections fill; then their threads and descriptors are taken as
# their level) and runs for 24 s: on each agent a warm load (8 connections, answered from the
# local cache) and a cold one (2 connections, new senders and clients; both agents are sent the
# same ones, so that each finds what the other learned), the fault from second 6 to second 12
# (longer than the breaker stays open, so a probe fails in it), then 12 s of recovery. "baseline"
# is the same without a fault. How soon shared hits resume after a fault is bounded by the
# client's reconnection backoff (0.5 s doubling up to 30 s), so it grows with the fault's length.
# Prints per run and scenario
#   FIGURE <scenario> run=<k> answered=<yes|no> max_ms=<slowest answer of any load> cached_p99_us=<warm p99, worst agent>
#   FIGURE <scenario> run=<k> errors_to_open=<a>/<b> errors=<a>/<b> fleet_lines=<a>/<b>
#          (shared lookups that failed before the breaker skipped the first one, and during the
#          whole fault; the agents' "fleet: " log lines during the scenario)
#   FIGURE <scenario> run=<k> hits_resume_s=<seconds from the recovery to the next shared hit>
#          (fail-over: failover_s=<the kill to Sentinel naming the new primary> as well)
#   FIGURE <scenario> run=<k> agentN:threads=<level>-><after>,fds=<level>-><after>  (3 s after the loads)
# the agents' fleet lines as INFO, and per scenario min/median/max over the runs of max_ms,
# cached_p99_us and hits_resume_s. Exits 1 when a check was not answered or took longer than
# 3.1 s, more shared lookups failed before the breaker opened than 5 and the ones already sent
# (the cold load's 2), hits did not resume within 5 s (fail-over: its time plus 2 s), more than
# 6 fleet lines were logged by an agent in a scenario, or threads did not come back to their
# level or descriptors to within 4 of it (the pool of kept connections to the service varies by
# a few from one load to the next; a leak would grow with every failed lookup).
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
runs=${1:-3}
if ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bench/fleet_faults.sh [RUNS]" >&2
  exit 2
fi
command -v nft >/dev/null || { echo "fleet_faults: needs nft (nftables; scripts/deps installs it)" >&2; exit 1; }

# shellcheck source=bench/agent_env.sh
. bench/agent_env.sh
agent_env_enter fleet_faults "$0" "$@" -- korvo-agent policy_load policy_standins

# Inside the namespaces from here on.
agent=${KORVO_AGENT:-build/release/src/agent/korvo-agent}
agent_env_setup fleet-faults
# shellcheck source=bench/fleet_env.sh
. bench/fleet_env.sh
start_standins --api-delay-ms 5
printf '%s' "fleet secret of the fault run, 32 bytes and more" >"$work/fleet.key"

failed=0
fail() {
  echo "FAIL $*"
  failed=1
}
threads_of() { status_kib Threads "$1"; }
fleet_lines() { grep -c ' fleet: ' "$work/agent$1.log" || true; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The shared lookups' outcomes of both agents every 100 ms: "MS HITS1 ERR1 SKIP1 HITS2 ERR2 SKIP2".
sample() {
  local n line
  while :; do
    line=$(now_ms)
    for n in 1 2; do
      line+=" $(curl -fsS --max-time 1 "http://127.0.0.1:1005$n/metrics" 2>/dev/null | awk '
        /^korvo_agent_shared_lookups_total\{outcome="hit"\}/ { h = $NF }
        /^korvo_agent_shared_lookups_total\{outcome="error"\}/ { e = $NF }
        /^korvo_agent_shared_lookups_total\{outcome="skipped"\}/ { s = $NF }
        END { printf "%d %d %d", h, e, s }')"
    done
    echo "$line"
    sleep 0.1
  done
}

sentinel_primary() { redis_cli 26379 SENTINEL get-master-addr-by-name korvo 2>/dev/null | tail -n 1; }

# The Redis of a scenario: plain on 6379, or a primary (6380), its replica (6381) and a sentinel.
start_backend() {
  if [ "$1" = failover ]; then
    start_redis primary 6380
    primary_pid=$redis_pid
    start_redis replica 6381 --replicaof 127.0.0.1 6380
    replica_pid=$redis_pid
    cat >"$work/sentinel.conf" <<EOF
port 26379
bind 127.0.0.1
daemonize no
dir $work
sentinel monitor korvo 127.0.0.1 6380 1
sentinel down-after-milliseconds korvo 1000
sentinel failover-timeout korvo 3000
EOF
    spawn sentinel "$work/sentinel.log" 'Sentinel ID is' redis-sentinel "$work/sentinel.conf"
    sentinel_pid=$spawned_pid
    local _
    for _ in $(seq 100); do
      [ "$(redis_cli 6380 INFO replication | tr -d '\r' | sed -n 's/^connected_slaves://p')" = 1 ] && break
      sleep 0.1
    done
    shared="redis_sentinels: 127.0.0.1:26379"
  else
    start_redis redis 6379
    shared="redis_url: redis://127.0.0.1:6379"
  fi
}
stop_backend() {
  local p
  for p in ${primary_pid:-} ${replica_pid:-} ${sentinel_pid:-} ${redis_pid:-}; do stop "$p" KILL; done
  primary_pid= replica_pid= sentinel_pid= redis_pid=
  nft delete table inet fleet 2>/dev/null || true
}

fault_begin() {
  case $1 in
    stop) kill -STOP "$redis_pid" ;;
    kill) stop "$redis_pid" KILL; redis_pid= ;;
    blackhole)
      nft add table inet fleet
      nft add chain inet fleet out '{ type filter hook output priority 0; }'
      nft add rule inet fleet out tcp dport 6379 drop
      nft add rule inet fleet out tcp sport 6379 drop
      ;;
    oom) redis_cli 6379 CONFIG SET maxmemory-policy noeviction >/dev/null; redis_cli 6379 CONFIG SET maxmemory 1 >/dev/null ;;
    failover) stop "$primary_pid" KILL; primary_pid= ;;
  esac
}
# Undoes the fault (a fail-over is over once Sentinel names the new primary; nothing to undo).
fault_end() {
  case $1 in
    stop) kill -CONT "$redis_pid" ;;
    kill) start_redis redis 6379 ;;
    blackhole) nft delete table inet fleet ;;
    oom) redis_cli 6379 CONFIG SET maxmemory 0 >/dev/null ;;
    failover) ;;
  esac
}

# scenario NAME RUN: prints its figures.
scenario() {
  local name=$1 run=$2 n
  start_backend "$name"
  for n in 1 2; do start_fleet_agent "$n" "" "$shared
redis_key_file: $work/fleet.key"; done
  for n in 1 2; do
    wait_for_line "$work/agent$n.log" 'fleet: connected to redis' "${agent_pids[$n]}" ||
      { fail "$name run=$run: agent $n did not connect to redis"; cat "$work/agent$n.log" >&2; }
  done
  local warmup=()
  for n in 1 2; do
    "$bin/policy_load" --unix "$work/agent$n.sock" --mode warm --connections 8 --duration 2 --timeout 10 >/dev/null &
    warmup+=($!)
    "$bin/policy_load" --unix "$work/agent$n.sock" --mode cold --connections 2 --duration 2 --timeout 10 >/dev/null &
    warmup+=($!)
  done
  for n in "${warmup[@]}"; do wait "$n"; done
  sleep 1
  local -A threads0=() fds0=() lines0=()
  for n in 1 2; do
    threads0[$n]=$(threads_of "${agent_pids[$n]}")
    fds0[$n]=$(fd_count "${agent_pids[$n]}")
    lines0[$n]=$(fleet_lines "$n")
  done
  sample >"$work/samples" 2>/dev/null &
  local sampler=$! t0 seed=$((run * 1000 + RANDOM)) load_pids=()
  pids+=("$sampler")
  t0=$(now_ms)
  for n in 1 2; do
    "$bin/policy_load" --unix "$work/agent$n.sock" --mode warm --connections 8 --duration 24 --timeout 10 \
      >"$work/warm$n.out" &
    load_pids+=($!)
    "$bin/policy_load" --unix "$work/agent$n.sock" --mode cold --connections 2 --duration 24 --timeout 10 \
      --seed "$seed" --ip-base $((run * 262144)) >"$work/cold$n.out" &
    load_pids+=($!)
  done
  local begin=0 end=0 over=0
  if [ "$name" != baseline ]; then
    sleep 6
    begin=$(now_ms)
    fault_begin "$name"
    if [ "$name" = failover ]; then
      local _
      for _ in $(seq 200); do
        [ "$(sentinel_primary)" = 6381 ] && break
        sleep 0.05
      done
      end=$(now_ms)
      [ "$(sentinel_primary)" = 6381 ] || fail "$name run=$run: Sentinel did not fail over"
    else
      sleep 6
      fault_end "$name"
      end=$(now_ms)
    fi
  fi
  for n in "${load_pids[@]}"; do wait "$n"; done
  sleep 3
  stop "$sampler" KILL
  local worst_ms=0 worst_p99=0 answered=yes out
  for n in 1 2; do
    for out in "$work/warm$n.out" "$work/cold$n.out"; do
      local r
      r=$(cat "$out")
      echo "INFO $name run=$run agent$n $(basename "$out" .out) $r"
      [ "$(field errors "$r")" = 0 ] && [ "$(field requests "$r")" -gt 0 ] || answered=no
      worst_ms=$(awk -v a="$worst_ms" -v b="$(field max_us "$r")" 'BEGIN { b /= 1000; printf "%.1f", (b > a ? b : a) }')
    done
    worst_p99=$(awk -v a="$worst_p99" -v b="$(field p99_us "$(cat "$work/warm$n.out")")" 'BEGIN { printf "%.1f", (b > a ? b : a) }')
  done
  echo "FIGURE $name run=$run answered=$answered max_ms=$worst_ms cached_p99_us=$worst_p99"
  [ "$answered" = yes ] || fail "$name run=$run: requests failed"
  awk -v m="$worst_ms" 'BEGIN { exit !(m <= 3100) }' || fail "$name run=$run: an answer took $worst_ms ms"

  # The breaker, and the return of shared hits, from the samples.
  local figs
  figs=$(python3 - "$work/samples" "$begin" "$end" "$name" <<'PYEOF'
import sys
rows = [list(map(int, l.split())) for l in open(sys.argv[1]) if len(l.split()) == 7]
begin, end, name = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
if begin == 0:
    print("errors_to_open=0/0 errors=0/0 hits_resume_s=-")
    sys.exit()
before = [r for r in rows if r[0] <= begin][-1] if any(r[0] <= begin for r in rows) else rows[0]
to_open, during = [], []
for a in (0, 1):
    h, e, s = 1 + 3 * a, 2 + 3 * a, 3 + 3 * a
    # The errors counted by the first sample in which a lookup was skipped.
    opened = next((r for r in rows if r[0] > begin and r[s] > before[s]), None)
    to_open.append(str(opened[e] - before[e]) if opened else "never")
    last = [r for r in rows if r[0] <= end][-1]
    during.append(str(last[e] - before[e]))
at_end = [r for r in rows if r[0] <= end][-1]
resume = next((r for r in rows if r[0] > end and r[1] + r[4] > at_end[1] + at_end[4]), None)
print(f"errors_to_open={'/'.join(to_open)} errors={'/'.join(during)} hits_resume_s=" +
      (f"{(resume[0] - end) / 1000:.1f}" if resume else "never"))
PYEOF
)
  local -A lines=()
  for n in 1 2; do lines[$n]=$(($(fleet_lines "$n") - lines0[$n])); done
  echo "FIGURE $name run=$run $(cut -d' ' -f1,2 <<<"$figs") fleet_lines=${lines[1]}/${lines[2]}"
  local resume
  resume=$(field hits_resume_s "$figs")
  if [ "$name" = failover ]; then
    echo "FIGURE $name run=$run hits_resume_s=$resume failover_s=$(awk -v a="$begin" -v b="$end" 'BEGIN { printf "%.1f", (b - a) / 1000 }')"
  else
    echo "FIGURE $name run=$run hits_resume_s=$resume"
  fi
  for n in 1 2; do
    tail -n +"$((lines0[$n] + 1))" <(grep ' fleet: ' "$work/agent$n.log") | cut -d' ' -f3- | sed "s/^/INFO $name run=$run agent$n /"
  done
  if [ "$name" != baseline ]; then
    local k
    for k in $(field errors_to_open "$figs" | tr / ' '); do
      [ "$k" != never ] && ((k <= 5 + 2)) || fail "$name run=$run: $k shared lookups failed before the breaker opened"
    done
    # Fail-over: hits may resume before Sentinel has named the new primary (the replica is asked
    # once the old one is gone); the limit is its time plus 2 s from the fault.
    local limit=5
    [ "$name" != failover ] || limit=2
    awk -v r="$resume" -v l="$limit" 'BEGIN { exit !(r != "never" && r <= l) }' ||
      fail "$name run=$run: shared hits resumed after $resume s (limit $limit s)"
  fi
  for n in 1 2; do
    ((lines[$n] <= 6)) || fail "$name run=$run: agent $n logged ${lines[$n]} fleet lines"
  done
  local desc=""
  for n in 1 2; do
    local th fd
    th=$(threads_of "${agent_pids[$n]}")
    fd=$(fd_count "${agent_pids[$n]}")
    desc+=" agent$n:threads=${threads0[$n]}->$th,fds=${fds0[$n]}->$fd"
    [ "$th" = "${threads0[$n]}" ] || fail "$name run=$run: agent $n threads ${threads0[$n]} -> $th"
    ((fd <= fds0[$n] + 4)) || fail "$name run=$run: agent $n descriptors ${fds0[$n]} -> $fd"
  done
  echo "FIGURE $name run=$run$desc"
  for n in 1 2; do stop_fleet_agent "$n"; done
  stop_backend
}

summary() {
  local name=$1 key=$2
  shift 2
  printf '%s\n' "$@" | sort -n | awk -v n="$name" -v k="$key" '{ v[NR] = $1 } END { printf "FIGURE %s %s min=%s median=%s max=%s\n", n, k, v[1], v[int((NR + 1) / 2)], v[NR] }'
}

scenarios=${KORVO_FLEET_FAULTS:-baseline stop kill blackhole oom failover}
declare -A max_ms=() p99=() resume=()
for run in $(seq "$runs"); do
  for name in $scenarios; do
    scenario "$name" "$run" >"$work/scenario.out"
    cat "$work/scenario.out"
    f=$(grep "^FIGURE $name run=$run answered=" "$work/scenario.out")
    max_ms[$name]+="$(field max_ms "$f") "
    p99[$name]+="$(field cached_p99_us "$f") "
    resume[$name]+="$(field hits_resume_s "$(grep "^FIGURE $name run=$run hits_resume_s=" "$work/scenario.out")") "
    grep -q '^FAIL' "$work/scenario.out" && failed=1
  done
done
for name in $scenarios; do
  # shellcheck disable=SC2086
  summary "$name" max_ms ${max_ms[$name]}
  # shellcheck disable=SC2086
  summary "$name" cached_p99_us ${p99[$name]}
  # shellcheck disable=SC2086
  [ "$name" = baseline ] || summary "$name" hits_resume_s ${resume[$name]}
done
exit "$failed"
