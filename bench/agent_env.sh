# Shared by bench/agent_load.sh and tests/e2e/faults.sh: entering private network and mount
# namespaces, and inside them a work directory, the processes started (killed at exit, by their
# PID), a resolver configuration that names the stand-in DNS server, and the stand-ins.
#   agent_env_enter NAME SCRIPT ARGS... -- TARGETS...
#                            outside: checks for root and namespaces, builds the Release targets,
#                            runs SCRIPT again inside the namespaces; returns inside
#   agent_env_setup NAME     inside: NAME prefixes messages and the work directory
bin=build/release/bench

agent_env_enter() {
  local name=$1 script=$2 args=() targets=()
  shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  targets=("$@")
  [ -z "${KORVO_AGENT_ENV_INSIDE:-}" ] || return 0
  if [ "$(id -u)" != 0 ]; then
    echo "$name: needs root, for private network and mount namespaces (unshare)" >&2
    exit 1
  fi
  if ! unshare --net --mount --propagation private true 2>/dev/null; then
    echo "$name: cannot create network and mount namespaces here (unshare --net --mount failed)" >&2
    exit 1
  fi
  local log
  log=$(mktemp)
  if ! scripts/build release "${targets[@]}" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
  KORVO_AGENT_ENV_INSIDE=1 exec unshare --net --mount --propagation private "$script" "${args[@]}"
}

agent_env_setup() {
  env_name=$1
  ip link set lo up
  work=$(mktemp -d "/tmp/korvo-$env_name.XXXXXX")
  pids=()
  trap agent_env_cleanup EXIT
  printf 'nameserver 127.0.0.1\n' >"$work/resolv.conf"
  mount --bind "$work/resolv.conf" /etc/resolv.conf
}

agent_env_cleanup() {
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  # Anything a script mounted under the work directory goes first.
  awk -v w="$work/" 'index($2, w) == 1 { print $2 }' /proc/mounts | sort -r | while read -r m; do umount "$m" 2>/dev/null || true; done
  umount /etc/resolv.conf 2>/dev/null || true
  rm -rf "$work"
}

forget() {
  local keep=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  pids=("${keep[@]}")
}

# Stops one process started here, by its PID (SIGTERM, or the signal given).
stop() {
  kill "-${2:-TERM}" "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  forget "$1"
}

# Waits until file has a line matching pattern while process pid lives; false otherwise.
wait_for_line() {
  local file=$1 pattern=$2 pid=$3 _
  for _ in $(seq 400); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.025
  done
  return 1
}

# spawn WHAT OUT PATTERN COMMAND...: runs COMMAND in the background, its output in OUT, and waits
# for a line matching PATTERN; sets spawned_pid. When the line does not come, shows OUT and exits.
spawn() {
  local what=$1 out=$2 pattern=$3
  shift 3
  "$@" >"$out" 2>&1 &
  spawned_pid=$!
  pids+=("$spawned_pid")
  if ! wait_for_line "$out" "$pattern" "$spawned_pid"; then
    echo "$env_name: $what did not start; its output:" >&2
    cat "$out" >&2
    exit 1
  fi
}

# start_standins ARGS...: the reputation and DNS stand-ins; sets standins_pid and api_url.
start_standins() {
  spawn "the stand-ins" "$work/standins.out" '^dns ' "$bin/policy_standins" "$@"
  standins_pid=$spawned_pid
  api_url=$(sed -n 's/^api //p' "$work/standins.out")
}

field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }
status_kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$2/status"; }
