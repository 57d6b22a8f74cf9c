# Shared by the fleet's load scripts (bench/fleet_load.sh, bench/fleet_faults.sh), on top of
# bench/agent_env.sh and inside its namespaces: a redis-server (and sentinels) of the run's own on
# 127.0.0.1, agents that share it, and reading their metrics and the stand-in's lookups.
#   start_redis NAME PORT ARGS...   sets redis_pid (started by PID; killed at exit)
#   start_fleet_agent N URL EXTRA   agent N: socket $work/agentN.sock, HTTP on 127.0.0.1:1005N,
#                                   API key "agentN", a fresh cache file; redis_url URL (none when
#                                   empty) and EXTRA configuration lines; sets agent_pids[N]
#   metric N NAME                   the sum of the agent's samples whose name and labels start so
#   lookups                         the stand-in's lookups so far, one line each
redis_cli() { redis-cli -p "$1" "${@:2}"; }

start_redis() {
  local name=$1 port=$2
  shift 2
  mkdir -p "$work/$name"
  spawn "redis ($name)" "$work/$name.log" 'Ready to accept connections' \
    redis-server --bind 127.0.0.1 --port "$port" --save '' --appendonly no --dir "$work/$name" "$@"
  redis_pid=$spawned_pid
}

declare -A agent_pids=()
start_fleet_agent() {
  local n=$1 url=$2 extra=${3:-}
  rm -f "$work/agent$n.db" "$work/agent$n.sock"
  {
    cat <<EOF
api_url: $api_url
api_key: agent$n
listen: unix://$work/agent$n.sock
cache_ttl: 10m
cache_path: $work/agent$n.db
http_enabled: true
http_listen: 127.0.0.1:1005$n
dnsbl_enabled: true
dnsbl_zone: bl.fleet.example
reporting_enabled: false
EOF
    [ -z "$url" ] || echo "redis_url: $url"
    [ -z "$extra" ] || printf '%s\n' "$extra"
  } >"$work/agent$n.yml"
  : >"$work/agent$n.log"
  spawn "agent $n" "$work/agent$n.log" 'policy: listening' "$agent" -config "$work/agent$n.yml"
  agent_pids[$n]=$spawned_pid
}

stop_fleet_agent() {
  stop "${agent_pids[$1]}"
  unset "agent_pids[$1]"
}

metric() {
  curl -fsS --max-time 2 "http://127.0.0.1:1005$1/metrics" 2>/dev/null |
    awk -v p="$2" 'index($0, p) == 1 { s += $NF } END { printf "%d\n", s }'
}

lookups() { curl -fsS --max-time 10 "${api_url%/}/stand-in/lookups"; }
fd_count() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
