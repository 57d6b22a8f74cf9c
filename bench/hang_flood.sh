#!/usr/bin/env bash
# The whole agent while the reputation service hangs: it accepts connections and never answers, so
# every check of a new indicator waits for its 3-second deadline. Runs as root in private network
# and mount namespaces, beside local stand-ins (DNS answers NXDOMAIN to everything; with
# KORVO_FLOOD_DNS=silent it answers nothing). Each scenario starts a fresh agent:
#   http    CONNECTIONS (default 10,000) concurrent "GET /check" of sender domains never seen
#           before, one per connection, and a "/metrics" scrape sent one second into the flood
#   policy  64 policy connections on the Unix socket, each sending 4 requests with new senders
#           and clients one after the other, and the same scrape
#   wave    1,000 HTTP connections that each send about 1 MiB of request head that never ends,
#           stay parked 2 seconds, then close
#   bench/hang_flood.sh [CONNECTIONS]
#
# KORVO_AGENT=path runs that agent binary instead of the Release build (a before/after comparison
# in one run: run the script once per binary), KORVO_FLOOD_ONLY="http ..." runs only those
# scenarios, KORVO_FLOOD_TIMEOUT=SECONDS bounds each flood (default 20; what is unanswered then is
# counted as such), KORVO_FLOOD_AS=BYTES runs the agent under that address-space limit
# (prlimit --as, in bytes: 440401920 for 420 MiB), where memory runs out in the middle of the flood.
#
# The agent must live through every flood: one that ended meanwhile prints "FAIL <scenario>
# agent ended" and the script exits 1 at the end.
#
# Prints per scenario, from flood_load's line (INFO) and the agent's /proc entries:
#   FIGURE <scenario> answered=<n>/<requests> within_3.3s=<n> min_ms=.. p50_ms=.. p99_ms=.. max_ms=..
#                     connect_max_ms=..      (latency counts from the start of the connect)
#   FIGURE <scenario> metrics_scrape_ms=<ms|none>
#   FIGURE <scenario> threads before=.. peak=.. after=..
#   FIGURE <scenario> rss_anon_kib before=.. peak=.. after=..      (after: 5 s after the clients left;
#                     http adds per_waiting_check=.., the rise to the peak over its CONNECTIONS)
#   FIGURE <scenario> fds before=.. peak=.. after=..
# (the wave prints no answers or scrape, and the heads it got out: sent=<n>/<connections>).
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
conns=${1:-10000}
if ! [[ $conns =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bench/hang_flood.sh [CONNECTIONS]" >&2
  exit 2
fi
timeout=${KORVO_FLOOD_TIMEOUT:-20}

# shellcheck source=bench/agent_env.sh
. bench/agent_env.sh
agent_env_enter hang_flood "$0" "$@" -- korvo-agent flood_load policy_standins

# Inside the namespaces from here on. Every process started here may hold tens of thousands of
# sockets; the namespace's own port range and listen backlog leave room for them.
agent=${KORVO_AGENT:-build/release/src/agent/korvo-agent}
ulimit -Hn 1048576 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"
sysctl -qw net.ipv4.ip_local_port_range="1024 65535" net.core.somaxconn=65535
agent_env_setup hang-flood
standin_flags=(--api-silent)
[ "${KORVO_FLOOD_DNS:-}" != silent ] || standin_flags+=(--dns-silent)
start_standins "${standin_flags[@]}"
http_addr=127.0.0.1:10046

start_agent() {
  local name=$1
  rm -f "$work/$name.db" "$work/agent.sock"
  cat >"$work/$name.yml" <<EOF
api_url: $api_url
api_key: bench-key
listen: unix://$work/agent.sock
cache_ttl: 10m
cache_path: $work/$name.db
http_enabled: true
http_listen: $http_addr
dnsbl_enabled: true
dnsbl_zone: bl.bench.example
reporting_enabled: true
EOF
  local limit=()
  [ -z "${KORVO_FLOOD_AS:-}" ] || limit=(prlimit --as="$KORVO_FLOOD_AS" --)
  spawn "the agent ($name)" "$work/$name.log" 'httpcheck: listening' "${limit[@]}" "$agent" -config "$work/$name.yml"
  agent_pid=$spawned_pid
  wait_for_line "$work/$name.log" 'policy: listening' "$agent_pid"
  sleep 1
}

# An agent that ended is a zombie until it is waited for: its state says so, kill -0 does not.
alive() { [[ $(sed 's/.*) //; s/ .*//' "/proc/$1/stat" 2>/dev/null) == [RSD] ]]; }
fd_count() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

# run NAME FLOOD_LOAD_ARGS...: one scenario on a fresh agent, then its figures.
run() {
  local name=$1 result
  shift
  start_agent "$name"
  result=$("$bin/flood_load" "$@" --watch "$agent_pid" --timeout "$timeout")
  echo "INFO $name $result"
  sleep 5
  if ! alive "$agent_pid"; then
    echo "FAIL $name agent ended; the end of its log:"
    tail -n 5 "$work/$name.log"
    failed=1
    stop "$agent_pid" KILL
    return
  fi
  local threads_after rss_after fds_after
  threads_after=$(status_kib Threads "$agent_pid")
  rss_after=$(status_kib RssAnon "$agent_pid")
  fds_after=$(fd_count "$agent_pid")
  if [ "$name" = wave ]; then
    echo "FIGURE $name sent=$(field sent "$result")/$(field connections "$result") closed_by_agent=$(field closed "$result") send_s=$(field send_s "$result")"
  else
    local k latency=
    for k in min_ms p50_ms p99_ms max_ms connect_max_ms; do latency+=" $k=$(field $k "$result")"; done
    echo "FIGURE $name answered=$(field answered "$result")/$(field requests "$result") within_3.3s=$(field within "$result")$latency"
    echo "FIGURE $name metrics_scrape_ms=$(field scrape_ms "$result")"
  fi
  echo "FIGURE $name threads before=$(field threads_before "$result") peak=$(field threads_peak "$result") after=$threads_after"
  local rss_before rss_peak per_check=
  rss_before=$(field rss_anon_before_kib "$result")
  rss_peak=$(field rss_anon_peak_kib "$result")
  # Every HTTP check waits at once, each on its connection.
  [ "$name" != http ] || per_check=" per_waiting_check=$(awk -v p="$rss_peak" -v b="$rss_before" -v n="$conns" 'BEGIN { printf "%.1f", (p - b) / n }')"
  echo "FIGURE $name rss_anon_kib before=$rss_before peak=$rss_peak after=$rss_after$per_check"
  echo "FIGURE $name fds before=$(field fds_before "$result") peak=$(field fds_peak "$result") after=$fds_after"
  local errors
  errors=$(field errors "$result")
  if [ -n "$errors" ] && [ "$errors" != 0 ]; then
    echo "WARN $name: $errors requests failed (refused or broken connections); the agent's log:" >&2
    cut -d' ' -f3- "$work/$name.log" | sort | uniq -c | sort -rn | head -10 >&2
  fi
  # A hanging agent would take long to stop, and how it stops is not measured here.
  stop "$agent_pid" KILL
}

failed=0
only=${KORVO_FLOOD_ONLY:-}
want() { [ -z "$only" ] || [[ " $only " == *" $1 "* ]]; }
if want http; then run http --tcp "$http_addr" --http --connections "$conns" --scrape "$http_addr"; fi
if want policy; then
  run policy --unix "$work/agent.sock" --policy --connections 64 --requests 4 --scrape "$http_addr"
fi
if want wave; then run wave --tcp "$http_addr" --http --connections 1000 --park-bytes 1000000 --park-seconds 2; fi
exit "$failed"
