#!/usr/bin/env bash
# Reloads under load: the agent serves Postfix-shaped cached traffic (policy_load's warm mode,
# 16 connections on its Unix socket) while it is sent SIGHUP 20 times, each with a changed file
# (the reject text and cache_ttl alternate), and the load must not notice: no request fails or
# waits past the check deadline (3 s), every reload is applied, and the agent's threads and open
# descriptors are back at their level afterwards. Runs as root in private network and mount
# namespaces with the stand-ins of bench/agent_load.sh.
#   bench/reload_load.sh [SECONDS]     (default 12: the load's length; the reloads are spread
#                                       over its middle)
#
# Prints
#   FIGURE reload-load rps=.. p50_us=.. p99_us=.. max_us=.. errors=.. reloads=.. unit=...
#   FIGURE reload-threads before=.. after=..      FIGURE reload-fds before=.. after=..
#   INFO lines with the load's whole result and the same run without reloads, for comparison;
# and exits 1 when a request failed or waited past the deadline, a reload was not applied, or
# the threads or descriptors did not come back.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
secs=${1:-12}
if ! [[ $secs =~ ^[0-9]+$ ]] || ((secs < 4)); then
  echo "usage: bench/reload_load.sh [SECONDS]   (4 or more)" >&2
  exit 2
fi

# shellcheck source=bench/agent_env.sh
. bench/agent_env.sh
agent_env_enter reload_load "$0" "$@" -- korvo-agent policy_load policy_standins

agent=${KORVO_AGENT:-build/release/src/agent/korvo-agent}
agent_env_setup reload-load
start_standins

deadline_us=3000000
reloads=20
# write_config N: the file of the Nth reload (0 at start).
write_config() {
  cat >"$work/agent.yml.new" <<EOF
api_url: $api_url
api_key: bench-key
listen: unix://$work/agent.sock
cache_ttl: $((10 + $1 % 2))m
cache_path: $work/cache.db
reject_message: "550 reload $1"
dnsbl_enabled: true
dnsbl_zone: bl.bench.example
reporting_enabled: true
EOF
  mv "$work/agent.yml.new" "$work/agent.yml"
}
threads() { awk '$1 == "Threads:" { print $2 }' "/proc/$1/status"; }
fds() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l; }

# run LABEL HUPS: one load of secs seconds with HUPS reloads in its middle; sets result.
run() {
  local label=$1 hups=$2
  "$bin/policy_load" --unix "$work/agent.sock" --mode warm --connections 16 --duration "$secs" --warmup 1 \
    --seed "$RANDOM" >"$work/load.out" &
  local load_pid=$! i
  # The reloads from the second second on, spread over all but the last second.
  sleep 2
  local gap
  gap=$(awk -v s="$secs" -v n="$hups" 'BEGIN { if (n > 0) printf "%.3f", (s - 3) / n; else print 0 }')
  for ((i = 1; i <= hups; i++)); do
    write_config "$i"
    kill -HUP "$agent_pid"
    sleep "$gap"
  done
  wait "$load_pid"
  result=$(cat "$work/load.out")
  echo "INFO $label $result"
}

write_config 0
spawn "the agent" "$work/agent.log" 'policy: listening' "$agent" -config "$work/agent.yml"
agent_pid=$spawned_pid
# The level: after a load without reloads, which warms the cache and opens what the traffic
# needs (the client's connections to the stand-ins, the resolver's sockets).
run baseline 0
sleep 1
threads_before=$(threads "$agent_pid")
fds_before=$(fds "$agent_pid")

run reloads "$reloads"
# A replaced engine goes once the checks that took it have ended, and its reporter once it has
# sent what it queued: give them the check deadline to finish.
applied=0
for _ in $(seq 40); do
  applied=$(grep -c 'configuration reloaded' "$work/agent.log" || true)
  [ "$applied" -ge "$reloads" ] && break
  sleep 0.1
done
sleep 3
threads_after=$(threads "$agent_pid")
fds_after=$(fds "$agent_pid")
failed=$(grep -c 'reload failed' "$work/agent.log" || true)
hangups=$(grep -c 'received hangup, reloading configuration' "$work/agent.log" || true)
stop "$agent_pid"

errors=$(field errors "$result")
max_us=$(field max_us "$result")
echo "FIGURE reload-load rps=$(field rps "$result") p50_us=$(field p50_us "$result") p99_us=$(field p99_us "$result") max_us=$max_us errors=$errors reloads=$applied/$hangups unit=req/s,us"
echo "FIGURE reload-threads before=$threads_before after=$threads_after"
echo "FIGURE reload-fds before=$fds_before after=$fds_after"

status=0
[ "$errors" = 0 ] || { echo "reload_load: $errors requests failed" >&2; status=1; }
awk -v m="$max_us" -v d="$deadline_us" 'BEGIN { exit !(m <= d) }' ||
  { echo "reload_load: a request waited ${max_us} us, past the check deadline" >&2; status=1; }
# SIGHUPs that come during a reload are absorbed by it: at least one reload, and every one
# that ran was applied.
[ "$failed" = 0 ] && [ "$applied" -ge 1 ] && [ "$applied" = "$hangups" ] ||
  { echo "reload_load: $hangups reloads began, $applied applied, $failed failed" >&2; status=1; }
[ "$threads_after" = "$threads_before" ] || { echo "reload_load: threads $threads_before, then $threads_after" >&2; status=1; }
[ "$fds_after" -le "$fds_before" ] || { echo "reload_load: descriptors $fds_before, then $fds_after" >&2; status=1; }
exit "$status"
