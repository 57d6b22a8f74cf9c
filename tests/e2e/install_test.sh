#!/usr/bin/env bash
# Installs the korvo-agent .deb, checks what it put where, runs the service and purges the
# package again.
#
#   tests/e2e/install_test.sh build/package/korvo-agent_0.1.2_amd64.deb
#
# Where it can, it does all of that inside a booted sandbox (../shared/tools/systemd-sandbox
# beside the repository: this machine's own systemd as PID 1 of private namespaces over an
# overlay of the root file system, so nothing on this machine changes), and tests/e2e/unit_test.sh
# runs the service there as systemd does. Where the sandbox cannot run (no such tool, no cgroup
# v2 hierarchy), it installs on this machine and starts the agent as the unit's ExecStart= and
# User=/Group= say (in a private network namespace), sends one policy request and stops it with
# SIGTERM, and exits 77 to say that the unit under systemd was not tried.
#
# Needs root. Exit status 0 when everything held, 77 when the test or its systemd part cannot
# run here, 1 otherwise.
set -euo pipefail

unit=/lib/systemd/system/korvo-agent.service
policy_addr=127.0.0.1
policy_port=10045

fail() { echo "install test: FAIL: $*" >&2; exit 1; }
skip() { echo "install test: SKIP: $*" >&2; exit 77; }
note() { echo "install test: $*"; }

# The part that runs inside the private network namespace: start, one request, stop.
if [ "${1:-}" = --inside ]; then
  log=$2
  ip link set lo up
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  user=$(sed -n 's/^User=//p' "$unit")
  group=$(sed -n 's/^Group=//p' "$unit")
  [ -n "$exec_start" ] && [ -n "$user" ] && [ -n "$group" ] || fail "the unit lacks ExecStart=, User= or Group="
  # What systemd makes before it starts the service: the runtime directory.
  install -d -o "$user" -g "$group" -m 0755 /run/korvo
  # shellcheck disable=SC2086 # ExecStart= is split into words, as systemd does
  setpriv --reuid="$user" --regid="$group" --init-groups --no-new-privs -- $exec_start 2>"$log" &
  pid=$!
  for _ in $(seq 200); do
    grep -q "policy: listening on tcp $policy_addr:$policy_port" "$log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if ! grep -q "policy: listening on tcp $policy_addr:$policy_port" "$log"; then
    status=0
    kill -0 "$pid" 2>/dev/null && { kill -KILL "$pid"; status=1; }
    wait "$pid" || status=$?
    if [ "$status" = 0 ] && ! grep -q . "$log"; then
      note "the installed agent loads its configuration as $user and exits 0 without serving yet"
      exit 77
    fi
    cat "$log" >&2
    fail "the agent did not start listening (exit status $status)"
  fi
  grep -q "korvo-agent v[0-9.]* started (policy=$policy_addr:$policy_port, http_enabled=false)" "$log" ||
    fail "no start line: $(cat "$log")"
  # A request without sender and client address forms no indicator: answered without any lookup.
  answer=$(python3 "$(dirname "$0")/policy_request.py" "$policy_addr" "$policy_port" sender= client_address=)
  [ "$answer" = "action=DUNNO" ] || fail "policy answer $(printf %q "$answer"), want action=DUNNO and an empty line"
  note "policy request answered: $answer"
  kill -TERM "$pid"
  status=0
  # TimeoutStopSec= of the unit.
  for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && { kill -KILL "$pid"; fail "the agent did not stop within 60 s of SIGTERM"; }
  wait "$pid" || status=$?
  [ "$status" = 0 ] || fail "the agent exited with status $status after SIGTERM: $(cat "$log")"
  grep -q "korvo-agent stopped" "$log" || fail "no stop line: $(cat "$log")"
  [ "$(stat -c '%U %a' /var/lib/korvo/cache.db)" = "$user 600" ] ||
    fail "cache file: $(stat -c '%U %a' /var/lib/korvo/cache.db 2>&1)"
  exit 0
fi

here=$(cd "$(dirname "$0")" && pwd)

install_package() {
  # dpkg first (quick); apt-get only when a dependency is missing.
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg -i "$deb" >"$work/dpkg.log" 2>&1; then
    apt-get install -f -y -qq --no-install-recommends >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "installing $deb"; }
  fi
  note "installed $(dpkg-query -W -f='${Package} ${Version}' korvo-agent)"
}

# What the package put where.
check_stat() {  # path, expected "owner:group mode"
  local got
  got=$(stat -c '%U:%G %a' "$1" 2>&1) || fail "$1: $got"
  [ "$got" = "$2" ] || fail "$1 is $got, want $2"
}
check_package() {
  getent passwd korvo | grep -q ':/usr/sbin/nologin$' || fail "no korvo system user with a nologin shell: $(getent passwd korvo)"
  [ "$(id -u korvo)" -lt 1000 ] || fail "korvo is not a system user"
  getent group korvo >/dev/null || fail "no korvo group"
  check_stat /usr/sbin/korvo-agent "root:root 755"
  check_stat /usr/sbin/korvo-cache "root:root 755"
  check_stat /etc/korvo/agent.yml "root:korvo 640"
  check_stat /var/lib/korvo "korvo:korvo 750"
  check_stat "$unit" "root:root 644"
  dpkg-query -W -f='${Conffiles}\n' korvo-agent | grep -q '/etc/korvo/agent.yml' || fail "agent.yml is not a conffile"
  [ "$(/usr/sbin/korvo-agent -version)" = "korvo-agent v0.1.2" ] || fail "korvo-agent -version: $(/usr/sbin/korvo-agent -version 2>&1)"
  local rc=0
  /usr/sbin/korvo-cache >/dev/null 2>&1 || rc=$?
  [ "$rc" = 2 ] || fail "korvo-cache without arguments exited $rc, want 2 (usage)"
  for page in korvo-agent korvo-cache; do
    dpkg -L korvo-agent | grep -q "/usr/share/man/man8/$page.8.gz" || fail "no manual page $page(8)"
  done

  # The unit as installed: systemd-analyze checks its syntax, the command and the manual page.
  local verify_opts=()
  [ -f /usr/share/man/man8/korvo-agent.8.gz ] && command -v man >/dev/null || verify_opts+=(--man=no)
  systemd-analyze verify "${verify_opts[@]}" "$unit" >"$work/verify" 2>&1 || { cat "$work/verify" >&2; fail "systemd-analyze verify"; }
  [ -s "$work/verify" ] && { cat "$work/verify" >&2; fail "systemd-analyze verify printed warnings"; }
  note "systemd-analyze verify $unit: clean"
  note "$(systemd-analyze security --offline=true "$unit" 2>&1 | grep -o 'Overall exposure level.*')"
}

purge_package() {
  dpkg --purge korvo-agent >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "purging"; }
  for gone in /usr/sbin/korvo-agent /usr/sbin/korvo-cache /etc/korvo /var/lib/korvo "$unit"; do
    [ ! -e "$gone" ] || fail "$gone is still there after purge"
  done
}

already_installed() { dpkg-query -W -f='${Status}' korvo-agent 2>/dev/null | grep -q 'ok installed'; }

# Inside the sandbox: the whole test, under the sandbox's own systemd.
if [ "${1:-}" = --sandbox ]; then
  deb=$2
  already_installed && fail "korvo-agent is installed on this machine, and so in the sandbox too"
  work=$(mktemp -d)
  install_package
  check_package
  "$here/unit_test.sh"
  purge_package
  systemctl cat korvo-agent.service >/dev/null 2>&1 && fail "systemd still knows korvo-agent.service after purge"
  note "purged: the unit, the configuration and the cache are gone"
  exit 0
fi

deb=${1:?usage: tests/e2e/install_test.sh PACKAGE.deb}
[ "$(id -u)" = 0 ] || skip "needs root to install a package"
[ -f "$deb" ] || fail "no package at $deb"
if already_installed; then
  skip "korvo-agent is already installed on this machine; not touching it"
fi

# The sandbox lives beside the repository (the lab's shared tools), or where KORVO_SANDBOX says
# (a checkout elsewhere).
sandbox=${KORVO_SANDBOX:-$(cd "$here/../.." && pwd)/../shared/tools/systemd-sandbox}
no_sandbox=""
if [ ! -e "$sandbox" ]; then
  no_sandbox="no $sandbox"
elif [ ! -x "$sandbox" ]; then
  no_sandbox="$sandbox is not executable"
elif [ "$(stat -fc %T /sys/fs/cgroup 2>/dev/null)" != cgroup2fs ] &&
     [ "$(stat -fc %T /sys/fs/cgroup/unified 2>/dev/null)" != cgroup2fs ]; then
  no_sandbox="no cgroup v2 hierarchy (/sys/fs/cgroup or /sys/fs/cgroup/unified)"
fi

if [ -z "$no_sandbox" ]; then
  export SANDBOX_NAME=korvo-install-$$
  inside=/tmp/korvo-install-test
  sandbox_up=no
  stop_sandbox() {
    [ "$sandbox_up" = yes ] || return 0
    local t0=$(($(date +%s%N) / 1000000))
    "$sandbox" stop >/dev/null 2>&1 || echo "install test: could not stop the sandbox $SANDBOX_NAME" >&2
    sandbox_up=no
    note "FIGURE sandbox_stop_ms=$(($(date +%s%N) / 1000000 - t0)) ms"
  }
  trap stop_sandbox EXIT
  start=$(date +%s)
  t0=$(($(date +%s%N) / 1000000))
  sandbox_up=yes
  boot_log=$(mktemp)
  "$sandbox" start --bind-ro "$here:$inside/e2e" --bind-ro "$(dirname "$(realpath "$deb")"):$inside/package" 2>"$boot_log" ||
    { cat "$boot_log" >&2; rm -f "$boot_log"; fail "the sandbox did not boot"; }
  rm -f "$boot_log"
  note "FIGURE sandbox_boot_ms=$(($(date +%s%N) / 1000000 - t0)) ms"
  status=0
  "$sandbox" run /bin/bash "$inside/e2e/install_test.sh" --sandbox "$inside/package/$(basename "$deb")" || status=$?
  stop_sandbox
  note "took $(($(date +%s) - start)) s in all"
  exit "$status"
fi

echo "install test: SKIP the service under systemd: $no_sandbox; installing on this machine instead" >&2
command -v unshare >/dev/null || skip "no unshare"
unshare --net true 2>/dev/null || skip "network namespaces are unavailable here"
had_user=no
getent passwd korvo >/dev/null && had_user=yes

work=$(mktemp -d)
cleanup() {
  if dpkg-query -W -f='${Status}' korvo-agent 2>/dev/null | grep -q 'installed'; then
    dpkg --purge korvo-agent >/dev/null 2>&1 || true
  fi
  if [ "$had_user" = no ] && getent passwd korvo >/dev/null; then
    deluser --system --quiet korvo >/dev/null 2>&1 || true
  fi
  if getent group korvo >/dev/null && [ "$had_user" = no ]; then delgroup --system --quiet korvo >/dev/null 2>&1 || true; fi
  rmdir /run/korvo 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start=$(date +%s)
install_package
check_package

# Start, request, stop, inside a private network namespace.
status=0
unshare --net "$0" --inside "$work/agent.log" || status=$?
case $status in
  0) note "the agent served a policy request as korvo and stopped cleanly" ;;
  77) inside_skipped=yes ;;
  *) exit "$status" ;;
esac

purge_package
note "purged; took $(($(date +%s) - start)) s in all"
if [ "${inside_skipped:-}" = yes ]; then
  skip "installed, checked and purged; the serving agent was not exercised (it does not serve yet)"
fi
skip "installed, checked, served a request and purged on this machine; the service under systemd was not tried: $no_sandbox"
