#!/usr/bin/env bash
# The whole agent under Postfix-shaped policy load, beside a responder that does nothing (the
# machine's ceiling), both driven by policy_load over the same kind of socket. Runs as root in
# private network and mount namespaces: the reputation service and DNS are local stand-ins
# (every indicator unknown, nothing on the blocklist), /etc/resolv.conf points at the stand-in
# only inside the namespace.
#   bench/agent_load.sh [SECONDS]     (default 10 per measurement)
#
# For profiling: KORVO_AGENT=path runs that agent binary instead of the Release build (e.g. one
# built with -fno-omit-frame-pointer), KORVO_LOAD_ONLY="cold16-unix ..." runs only those
# scenarios (and skips the memory and start-up figures), and KORVO_PERF_DIR=dir records the
# machine with perf during each of the agent's runs, into dir/<scenario>.data (read it with
# perf report --comm korvo-agent), and during the many-thread null's, into
# dir/<scenario>-nullN.data (--comm null_policy); KORVO_PERF_ARGS replaces its "-g -F 999", e.g.
# with "-e syscalls:sys_enter_epoll_ctl --call-graph dwarf".
#
# KORVO_LOAD_PEERS="postfwd" also measures that peer (TCP scenarios), when installed.
#
# KORVO_LOAD_REDIS=1 gives every agent a shared level: a redis-server of the run's own on
# 127.0.0.1 (started and killed by its PID) in redis_url, so that a run with it and one without
# show what a configured shared level costs a check the local cache answers.
#
# Prints, per scenario (warm: 100 hot senders and clients, answered from the cache; cold: every
# sender and client new, so each request costs two lookups and two DNS questions), beside the
# do-nothing responder with one thread (null1) and with as many threads as the agent's I/O
# threads (nullN, the machine's ceiling on that socket for that many threads):
#   FIGURE <scenario> korvo=<req/s> null1=<req/s> nullN=<req/s> unit=req/s
#   RATIO <scenario> korvo/nullN=.. korvo/null1=..
#   CPU <scenario> korvo_us_per_req=.. null1_us_per_req=.. nullN_us_per_req=.. korvo/nullN=..
#       (each server's CPU time per answer: the steady figure, within a few per cent run to run)
#   LATENCY <scenario> p50_us=.. p99_us=.. p999_us=..     (the agent's run)
# then the agent's resident memory idle and after warm64-unix, and its start-up time with a
# 100,000-entry cache file (median of 5). INFO lines carry the details.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
secs=${1:-10}
if ! [[ $secs =~ ^[0-9]+([.][0-9]+)?$ ]] || [[ $secs =~ ^0+([.]0*)?$ ]]; then
  echo "usage: bench/agent_load.sh [SECONDS]" >&2
  exit 2
fi

# shellcheck source=bench/agent_env.sh
. bench/agent_env.sh
agent_env_enter agent_load "$0" "$@" -- korvo-agent policy_load null_policy policy_standins cache_fill

# Inside the namespaces from here on.
agent=${KORVO_AGENT:-build/release/src/agent/korvo-agent}
agent_env_setup agent-load
start_standins
redis_line=
if [ -n "${KORVO_LOAD_REDIS:-}" ]; then
  mkdir -p "$work/redis"
  spawn redis "$work/redis.log" 'Ready to accept connections' \
    redis-server --bind 127.0.0.1 --port 6379 --save '' --appendonly no --dir "$work/redis"
  redis_line="redis_url: redis://127.0.0.1:6379"
fi

# write_config FILE LISTEN CACHE
write_config() {
  cat >"$1" <<EOF
api_url: $api_url
api_key: bench-key
listen: $2
cache_ttl: 10m
cache_path: $3
http_enabled: false
dnsbl_enabled: true
dnsbl_zone: bl.bench.example
reporting_enabled: true
$redis_line
EOF
}

# start_agent NAME LISTEN: a fresh cache file; sets agent_pid.
start_agent() {
  local name=$1
  rm -f "$work/$name.db" "$work/agent.sock"
  write_config "$work/$name.yml" "$2" "$work/$name.db"
  spawn "the agent ($name)" "$work/$name.log" 'policy: listening' "$agent" -config "$work/$name.yml"
  agent_pid=$spawned_pid
}

# start_null FLAG ADDRESS THREADS: sets null_pid.
start_null() {
  spawn "the null responder" "$work/null.out" '^listening ' "$bin/null_policy" "$1" "$2" --threads "$3"
  null_pid=$spawned_pid
}
# As many threads as the agent's I/O threads: one for every two usable cores, two to four.
agent_threads=$(($(nproc) / 2))
((agent_threads >= 2)) || agent_threads=2
((agent_threads <= 4)) || agent_threads=4


# utime + stime of a process, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

seed=$(($(date +%s) * 100))
runs=0
# load SCENARIO WHO FLAG ADDRESS MODE CONNECTIONS: one measured run; sets result.
load() {
  runs=$((runs + 1))
  # The server's CPU over the measured seconds (after the warm-up), per request answered in them.
  "$bin/policy_load" "$3" "$4" --mode "$5" --connections "$6" --duration "$secs" --warmup 1 \
    --seed $((seed + runs)) --ip-base $((runs * 1048576)) >"$work/load.out" &
  local load_pid=$! ticks0 ticks1
  sleep 1
  ticks0=$(cpu_ticks "$server_pid")
  wait "$load_pid"
  ticks1=$(cpu_ticks "$server_pid")
  result=$(cat "$work/load.out")
  result+=" cpu_us_per_req=$(awk -v t=$((ticks1 - ticks0)) -v hz="$(getconf CLK_TCK)" -v n="$(field requests "$result")" \
    'BEGIN { printf "%.1f", (n > 0 ? t / hz * 1e6 / n : 0) }')"
  echo "INFO $1 $2 $result"
  local errors reject
  errors=$(field errors "$result")
  reject=$(field reject "$result")
  if [ "$2" = korvo ] && { [ "$errors" != 0 ] || [ "$reject" != 0 ]; }; then
    echo "WARN $1 korvo: $errors errors, $reject rejects (none expected); the agent's log:" >&2
    cut -d' ' -f3- "$work/$1.log" | sort | uniq -c | sort -rn | head -20 >&2
  fi
}

# A peer is measured only when asked for (KORVO_LOAD_PEERS=postfwd), never because it happens
# to be installed.
postfwd_bin=
if [[ " ${KORVO_LOAD_PEERS:-} " == *" postfwd "* ]]; then
  postfwd_bin=$(command -v postfwd) || { echo "agent_load: KORVO_LOAD_PEERS names postfwd, which is not installed" >&2; exit 2; }
fi
postfwd_figure() {
  # postfwd serves TCP only; its rules ask the same blocklist for the client and the sender domain.
  local scenario=$1 mode=$2 conns=$3
  cat >"$work/postfwd.cf" <<'EOF'
id=BENCH_RBL; rbl=bl.bench.example; action=REJECT listed
id=BENCH_RHSBL; rhsbl_sender=bl.bench.example; action=REJECT listed
EOF
  "$postfwd_bin" --file "$work/postfwd.cf" --interface 127.0.0.1 --port 10048 >"$work/postfwd.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  local _
  for _ in $(seq 200); do
    (exec 3<>/dev/tcp/127.0.0.1/10048) 2>/dev/null && break
    sleep 0.025
  done
  if (exec 3<>/dev/tcp/127.0.0.1/10048) 2>/dev/null; then
    server_pid=$pid
    load "$scenario" postfwd --tcp 127.0.0.1:10048 "$mode" "$conns"
    echo "FIGURE $scenario postfwd=$(field rps "$result") unit=req/s"
  else
    echo "INFO $scenario postfwd did not start; skipped" >&2
  fi
  stop "$pid"
}

# With KORVO_PERF_DIR, records the whole machine (threads a server starts later are caught too;
# filter with --comm) from perf_start NAME to perf_stop.
perf_pid=
perf_start() {
  [ -n "${KORVO_PERF_DIR:-}" ] || return 0
  # shellcheck disable=SC2086  # the arguments are words on purpose
  perf record -q -a ${KORVO_PERF_ARGS:--g -F 999} -o "$KORVO_PERF_DIR/$1.data" >/dev/null 2>&1 &
  perf_pid=$!
}
perf_stop() {
  [ -n "$perf_pid" ] || return 0
  kill -INT "$perf_pid" 2>/dev/null || true
  wait "$perf_pid" 2>/dev/null || true
  perf_pid=
}

scenario() {
  local name=$1 mode=$2 conns=$3 transport=$4 flag address nflag naddress
  if [ "$transport" = unix ]; then
    start_agent "$name" "unix://$work/agent.sock"
    flag=--unix address=$work/agent.sock nflag=--unix naddress=$work/null.sock
  else
    start_agent "$name" 127.0.0.1:10045
    flag=--tcp address=127.0.0.1:10045 nflag=--tcp naddress=127.0.0.1:10047
  fi
  if [ -z "${rss_idle:-}" ]; then
    sleep 1
    rss_idle=$(status_kib VmRSS "$agent_pid")
    rss_idle_info="RssAnon=$(status_kib RssAnon "$agent_pid") RssFile=$(status_kib RssFile "$agent_pid") threads=$(status_kib Threads "$agent_pid")"
  fi
  server_pid=$agent_pid
  perf_start "$name"
  load "$name" korvo "$flag" "$address" "$mode" "$conns"
  local korvo=$result
  perf_stop
  if [ "$name" = warm64-unix ]; then
    rss_warm64=$(status_kib VmRSS "$agent_pid")
    rss_warm64_info="RssAnon=$(status_kib RssAnon "$agent_pid") RssFile=$(status_kib RssFile "$agent_pid") threads=$(status_kib Threads "$agent_pid")"
  fi
  stop "$agent_pid"
  start_null "$nflag" "$naddress" 1
  server_pid=$null_pid
  load "$name" null1 "$nflag" "$naddress" "$mode" "$conns"
  local null1=$result
  stop "$null_pid"
  start_null "$nflag" "$naddress" "$agent_threads"
  server_pid=$null_pid
  perf_start "$name-null$agent_threads"
  load "$name" null$agent_threads "$nflag" "$naddress" "$mode" "$conns"
  local nullN=$result
  perf_stop
  stop "$null_pid"
  local k=$(field rps "$korvo") n1=$(field rps "$null1") nN=$(field rps "$nullN")
  local ck=$(field cpu_us_per_req "$korvo") cn=$(field cpu_us_per_req "$nullN")
  echo "FIGURE $name korvo=$k null1=$n1 null$agent_threads=$nN unit=req/s"
  echo "RATIO $name korvo/null$agent_threads=$(awk -v a="$k" -v b="$nN" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }') korvo/null1=$(awk -v a="$k" -v b="$n1" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
  echo "CPU $name korvo_us_per_req=$ck null1_us_per_req=$(field cpu_us_per_req "$null1") null${agent_threads}_us_per_req=$cn korvo/null$agent_threads=$(awk -v a="$ck" -v b="$cn" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
  echo "LATENCY $name p50_us=$(field p50_us "$korvo") p99_us=$(field p99_us "$korvo") p999_us=$(field p999_us "$korvo")"
  if [ -n "$postfwd_bin" ] && [ "$transport" = tcp ]; then postfwd_figure "$name" "$mode" "$conns"; fi
}

only=${KORVO_LOAD_ONLY:-}
for s in "warm16-unix warm 16 unix" "warm64-unix warm 64 unix" "warm16-tcp warm 16 tcp" \
  "cold16-unix cold 16 unix" "cold64-unix cold 64 unix"; do
  read -r name mode conns transport <<<"$s"
  if [ -z "$only" ] || [[ " $only " == *" $name "* ]]; then scenario "$name" "$mode" "$conns" "$transport"; fi
done
[ -z "$only" ] || exit 0

echo "INFO rss-idle $rss_idle_info"
echo "FIGURE rss-idle korvo=$rss_idle unit=KiB"
echo "INFO rss-warm64 $rss_warm64_info"
echo "FIGURE rss-warm64 korvo=$rss_warm64 unit=KiB"

# Start-up: from exec to the policy listener's log line, with a full cache file (a fresh copy
# each time). The log is read from a pipe, so the line is seen as soon as it is written.
"$bin/cache_fill" "$work/full.db" 100000
write_config "$work/start.yml" "unix://$work/agent.sock" "$work/start.db"
starts=()
for _ in 1 2 3 4 5; do
  cp "$work/full.db" "$work/start.db"
  # Written back before the clock starts: an agent restarting on its own file does not find
  # 60 MB of it still waiting for the disk, which its first commit's sync would have to write.
  sync "$work/start.db"
  rm -f "$work/agent.sock"
  t0=$EPOCHREALTIME
  exec {agent_err}< <(exec "$agent" -config "$work/start.yml" 2>&1)
  pid=$!
  pids+=("$pid")
  t1=
  while IFS= read -r -t 10 line <&"$agent_err"; do
    if [[ $line == *"policy: listening"* ]]; then
      t1=$EPOCHREALTIME
      break
    fi
  done
  stop "$pid"
  exec {agent_err}<&-
  if [ -z "$t1" ]; then
    echo "agent_load: the agent did not start with the full cache file" >&2
    exit 1
  fi
  starts+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) * 1000 }')")
done
echo "INFO start-100k ms: ${starts[*]}"
echo "FIGURE start-100k korvo=$(printf '%s\n' "${starts[@]}" | sort -n | sed -n 3p) unit=ms"
