#!/usr/bin/env bash
# The installed package's service under the service manager it is written for. Runs inside a
# booted sandbox (tests/e2e/install_test.sh starts it and installs the package there first):
#
#   - enabled and active after the install, directories and files owned as documented, a policy
#     request answered on the package's address;
#   - "systemctl stop" ends within the unit's TimeoutStopSec= with the stop lines in the journal;
#     "systemctl restart" gives a new main process that answers;
#   - SIGKILL to the main process: a new one answers within RestartSec= and a few seconds;
#   - readiness: "systemctl start" returns once the agent answers (Type=notify, READY=1);
#     "systemctl reload" applies a change in the same process; a reload of a broken file fails
#     and the service serves on; a broken file at start leaves the unit "failed" without a
#     restart, its error line shown by "journalctl -p warning"; a listener that cannot bind
#     (exit status 3) is restarted until it can;
#   - with a drop-in "SystemCallErrorNumber=kill" (a call outside the unit's filter then ends the
#     agent with SIGSYS), HTTPS and DNS stand-ins and the HTTP API on: a malicious verdict, a
#     blocklist listing, /check, /metrics, a reload, a report sent at stop and a cache sweep, and every
#     stop ending in the result "success" without a restart in between.
#
# Prints "unit test: FIGURE name=value unit" lines for the timings. Exit status 0 when
# everything held, 1 otherwise. It leaves the package installed, the service stopped.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
svc=korvo-agent
policy_addr=127.0.0.1
policy_port=10045
http_port=10046
work=/tmp/korvo-unit-test

fail() {
  echo "unit test: FAIL: $*" >&2
  if journalctl -u "$svc" -o cat --no-pager | grep 'status=31/SYS' >/dev/null; then
    echo "unit test: a system call outside the unit's SystemCallFilter= killed the agent (SIGSYS)" >&2
  fi
  echo "--- journal of $svc" >&2
  journalctl -u "$svc" -o short-precise --no-pager -n 60 >&2 || true
  exit 1
}
note() { echo "unit test: $*"; }
figure() { echo "unit test: FIGURE $1=$2 $3"; }

now_ms() { echo $(($(date +%s%N) / 1000000)); }
prop() { systemctl show -p "$1" --value "$svc"; }
# A time span as systemctl shows it ("1min", "2s") in milliseconds.
span_ms() { systemd-analyze timespan "$1" | awk '$1 == "μs:" { print int($2 / 1000) }'; }

# The agent's own journal lines of the run that mark saw (by its invocation ID).
mark() { invocation=$(prop InvocationID); }
journal_of_run() { journalctl -o cat --no-pager _SYSTEMD_INVOCATION_ID="$invocation"; }
# Waits up to 10 s for the journal (the run that mark saw) to hold text: journald reads the
# service's output on its own time. (grep reads all of its input here and below: with pipefail,
# grep -q leaving early would fail the pipeline whenever journalctl still had lines to write.)
wait_journal() {
  local _
  for _ in $(seq 100); do
    journal_of_run | grep -F -- "$1" >/dev/null && return 0
    sleep 0.1
  done
  fail "no journal line \"$1\" within 10 s"
}

# One policy request (attributes as name=value arguments); prints the answer, nothing when the
# connection fails.
policy() { python3 "$here/policy_request.py" "$policy_addr" "$policy_port" "$@" 2>/dev/null || true; }
expect_answer() {  # want, attributes...
  local want=$1 got
  shift
  got=$(policy "$@")
  [ "$got" = "$want" ] || fail "policy request $* answered $(printf %q "$got"), want $(printf %q "$want")"
}
# Waits until a policy request without indicators is answered (no lookup); false after limit ms.
wait_answer() {
  local end=$(($(now_ms) + $1))
  while [ "$(now_ms)" -lt "$end" ]; do
    [ "$(policy sender= client_address=)" = "action=DUNNO" ] && return 0
    sleep 0.05
  done
  return 1
}
http_get() { curl -sS --max-time 10 "http://127.0.0.1:$http_port$1"; }

check_stat() {  # path, "owner:group mode"
  local got
  got=$(stat -c '%U:%G %a' "$1" 2>&1) || fail "$1: $got"
  [ "$got" = "$2" ] || fail "$1 is $got, want $2"
}

# Stops the service and checks how it ended; prints the time it took in ms.
stop_service() {
  local t0 took limit
  mark
  t0=$(now_ms)
  systemctl stop "$svc"
  took=$(($(now_ms) - t0))
  limit=$(span_ms "$(prop TimeoutStopUSec)")
  [ "$took" -lt "$limit" ] || fail "systemctl stop took $took ms, the unit allows $limit ms"
  [ "$(prop ActiveState)" = inactive ] || fail "after stop: $(prop ActiveState)"
  [ "$(prop Result)" = success ] || fail "the stop ended with result $(prop Result)"
  wait_journal "received terminated, shutting down"
  wait_journal "korvo-agent stopped"
  echo "$took"
}

# After the install.
[ "$(systemctl is-enabled "$svc")" = enabled ] || fail "not enabled after the install: $(systemctl is-enabled "$svc")"
wait_answer 10000 || fail "no policy answer on $policy_addr:$policy_port within 10 s of the install ($(prop ActiveState))"
[ "$(prop ActiveState)" = active ] || fail "not active after the install: $(prop ActiveState)"
journalctl -u "$svc" -o cat --no-pager | grep "korvo-agent v[0-9.]* started (policy=$policy_addr:$policy_port, http_enabled=false)" >/dev/null ||
  fail "no start line in the journal"
check_stat /var/lib/korvo "korvo:korvo 750"
check_stat /var/lib/korvo/cache.db "korvo:korvo 600"
check_stat /run/korvo "korvo:korvo 755"
check_stat /etc/korvo/agent.yml "root:korvo 640"
note "enabled and active after the install, answering on $policy_addr:$policy_port"

# Stop, start, restart.
took=$(stop_service)
figure stop_ms "$took" ms
[ ! -e /run/korvo ] || fail "/run/korvo is still there after the stop"
systemctl start "$svc"
wait_answer 10000 || fail "no answer within 10 s of systemctl start"
old=$(prop MainPID)
t0=$(now_ms)
systemctl restart "$svc"
took=$(($(now_ms) - t0))
new=$(prop MainPID)
[ "$new" != 0 ] && [ "$new" != "$old" ] || fail "restart: main PID $old, then $new"
wait_answer 10000 || fail "no answer within 10 s of systemctl restart"
figure restart_ms "$took" ms
figure restart_to_answer_ms "$(($(now_ms) - t0))" ms
note "stopped within TimeoutStopSec with its stop lines; restarted as PID $new, answering"

# SIGKILL: Restart=on-failure brings it back after RestartSec.
restart_sec=$(span_ms "$(prop RestartUSec)")
restarts=$(prop NRestarts)
old=$(prop MainPID)
t0=$(now_ms)
kill -KILL "$old"
limit=$((restart_sec + 5000))
end=$((t0 + limit))
while :; do
  new=$(prop MainPID)
  [ "$new" != 0 ] && [ "$new" != "$old" ] && [ "$(policy sender= client_address=)" = "action=DUNNO" ] && break
  [ "$(now_ms)" -lt "$end" ] || fail "no new main process answering within $limit ms of SIGKILL to $old"
  sleep 0.05
done
figure sigkill_recovery_ms "$(($(now_ms) - t0))" ms
[ "$(prop NRestarts)" = $((restarts + 1)) ] || fail "NRestarts $(prop NRestarts) after one kill, was $restarts"
note "SIGKILL to $old: PID $new answers (RestartSec=${restart_sec} ms)"

# Readiness, reload, and the two kinds of failure.
mkdir -p "$work"
cp /etc/korvo/agent.yml "$work/agent.yml.packaged"
[ "$(prop Type)" = notify ] || fail "Type=$(prop Type), want notify"
systemctl restart "$svc"
# Started means listening: no waiting for the socket.
[ "$(policy sender= client_address=)" = "action=DUNNO" ] || fail "no answer at once after systemctl restart returned"
note "Type=notify: systemctl restart returns once the policy service answers"

pid=$(prop MainPID)
mark
printf 'http_enabled: true\nhttp_listen: 127.0.0.1:%s\n' "$http_port" >>/etc/korvo/agent.yml
t0=$(now_ms)
systemctl reload "$svc" || fail "systemctl reload of a good file failed"
wait_journal "configuration reloaded"
figure reload_ms "$(($(now_ms) - t0))" ms
for _ in $(seq 100); do http_get /health >/dev/null 2>&1 && break; sleep 0.1; done
[ "$(http_get /health 2>&1)" = '{"status":"ok"}' ] || fail "the reload did not start the HTTP service: $(http_get /health 2>&1)"
[ "$(prop MainPID)" = "$pid" ] || fail "the reload replaced the main process ($pid, now $(prop MainPID))"
[ "$(prop ActiveState)" = active ] || fail "after the reload: $(prop ActiveState)"
expect_answer "action=DUNNO" sender= client_address=

echo 'cache_ttl: 10' >>/etc/korvo/agent.yml
if systemctl reload "$svc" 2>/dev/null; then fail "systemctl reload of a broken file succeeded"; fi
[ "$(prop ActiveState)" = active ] && [ "$(prop MainPID)" = "$pid" ] ||
  fail "a refused reload touched the service: $(prop ActiveState), PID $(prop MainPID)"
expect_answer "action=DUNNO" sender= client_address=
http_get /health >/dev/null || fail "the HTTP service went with a refused reload"
note "systemctl reload applied http_enabled in PID $pid; a broken file made it fail and the agent served on"

# A broken file at start: exit status 1, "failed", no restart; the error line at priority error.
# (This test starts the service more often than StartLimitBurst= allows; an admin does not.)
systemctl reset-failed "$svc"
restarts=$(prop NRestarts)
systemctl restart "$svc" 2>/dev/null && fail "systemctl restart with a broken file succeeded"
sleep "$(( $(span_ms "$(prop RestartUSec)") / 1000 + 1 ))"
[ "$(prop ActiveState)" = failed ] || fail "with a broken file the unit is $(prop ActiveState), want failed"
[ "$(prop NRestarts)" = "$restarts" ] || fail "a broken file was restarted ($(prop NRestarts) restarts, was $restarts)"
[ "$(prop ExecMainStatus)" = 1 ] && [ "$(prop Result)" = exit-code ] ||
  fail "exit status $(prop ExecMainStatus), result $(prop Result); want 1, exit-code"
journalctl -u "$svc" -p warning -o cat --no-pager | grep -F 'config: invalid cache_ttl "10"' >/dev/null ||
  fail "journalctl -p warning does not show the config line"
note "a broken file at start: unit failed, no restart, the config line in journalctl -p warning"

# A listener that cannot bind: exit status 3 and a restart, until the address is free.
cp "$work/agent.yml.packaged" /etc/korvo/agent.yml
systemctl reset-failed "$svc"
python3 -c 'import socket,sys,time; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", 10045)); s.listen(); print("held", flush=True); time.sleep(60)' >"$work/squatter" &
squatter=$!
for _ in $(seq 50); do grep -q held "$work/squatter" && break; sleep 0.1; done
restarts=$(prop NRestarts)
systemctl start --no-block "$svc"
end=$(($(now_ms) + 10000))
while [ "$(prop NRestarts)" = "$restarts" ]; do
  [ "$(now_ms)" -lt "$end" ] || { kill "$squatter"; fail "a listener that cannot bind was not restarted within 10 s ($(prop ActiveState))"; }
  sleep 0.1
done
journalctl -u "$svc" -p err -o cat --no-pager | grep -F 'policy server stopped: listen tcp 127.0.0.1:10045' >/dev/null ||
  { kill "$squatter"; fail "no error line for the listener in journalctl -p err"; }
kill "$squatter"
wait "$squatter" 2>/dev/null || true
wait_answer 10000 || fail "no answer within 10 s of the address coming free ($(prop ActiveState))"
note "a listener that cannot bind: exit status 3, restarted ($(prop NRestarts) restarts), serving once the address is free"

# The whole agent under a filter that kills on a call it does not allow.
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=korvo unit test CA" \
  -keyout ca.key -out ca.crt 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=api.korvo.test" -addext "subjectAltName=DNS:api.korvo.test" \
  -keyout server.key -out server.csr 2>/dev/null
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -copy_extensions copy \
  -out server.crt 2>/dev/null
# What update-ca-certificates would make of it, without the seconds its hooks take.
cat ca.crt >>/etc/ssl/certs/ca-certificates.crt
rm -f /etc/resolv.conf
echo "nameserver 127.0.0.1" >/etc/resolv.conf
evil_key=$(printf %s evil.example | sha256sum | cut -d' ' -f1)
systemd-run --quiet --unit=korvo-standins -p Type=exec /usr/bin/python3 "$here/unit_standins.py" \
  --cert "$work/server.crt" --key "$work/server.key" --reports "$work/reports" \
  --malicious "$evil_key" --dns api.korvo.test=127.0.0.1 --dns 66.2.0.192.bl.test=127.0.0.2
standins_ready() { journalctl -u korvo-standins -o cat --no-pager | grep "standins: ready" >/dev/null; }
for _ in $(seq 100); do standins_ready && break; sleep 0.1; done
standins_ready || fail "the stand-ins did not start"

write_config() {  # cache_ttl
  cat >/etc/korvo/agent.yml <<EOF
api_url: https://api.korvo.test
api_key: unit-test-key
listen: 127.0.0.1:10045
dnsbl_zone: bl.test
http_enabled: true
http_listen: 127.0.0.1:10046
cache_ttl: $1
EOF
}
write_config 10m
dropin=/etc/systemd/system/$svc.service.d/syscall-kill.conf
errno_before=$(prop SystemCallErrorNumber)
mkdir -p "$(dirname "$dropin")"
printf '[Service]\nSystemCallErrorNumber=kill\n' >"$dropin"
systemctl daemon-reload
# systemctl shows the action as a number of its own; it must no longer be the unit's EPERM.
[ "$(prop DropInPaths)" = "$dropin" ] && [ "$(prop SystemCallErrorNumber)" != "$errno_before" ] ||
  fail "the drop-in did not take: DropInPaths=$(prop DropInPaths) SystemCallErrorNumber=$(prop SystemCallErrorNumber)"
# A kill by the filter shows as a restart (Restart=on-failure) and as SIGSYS in the journal.
no_restart_since() {
  [ "$(prop NRestarts)" = "$1" ] || fail "the agent was restarted $(($(prop NRestarts) - $1)) time(s) under SystemCallErrorNumber=kill"
  if journalctl -u "$svc" -o cat --no-pager | grep 'status=31/SYS' >/dev/null; then fail "killed with SIGSYS"; fi
}
# This test starts the service more often than StartLimitBurst= allows within
# StartLimitIntervalSec=; an admin's host does not.
systemctl reset-failed "$svc"
systemctl restart "$svc"
restarts=$(prop NRestarts)
wait_answer 10000 || fail "no answer within 10 s under SystemCallErrorNumber=kill"
for _ in $(seq 100); do http_get /health >/dev/null 2>&1 && break; sleep 0.1; done

expect_answer "action=REJECT 550 Korvo Intel: phishing" sender=bob@evil.example client_address=192.0.2.10 helo_name=client.test
expect_answer "action=REJECT 550 IP 192.0.2.66 listed in bl.test" sender=carol@good.example client_address=192.0.2.66 helo_name=client.test
expect_answer "action=DUNNO" sender=alice@good.example client_address=192.0.2.10 helo_name=client.test
body=$(http_get "/check?sender_domain=evil.example") || fail "/check: $body"
[[ $body == '{"malicious":true,'* ]] || fail "/check?sender_domain=evil.example answered $body"
metrics=$(http_get /metrics) || fail "/metrics: $metrics"
grep -q '^korvo_agent_checks_total{' <<<"$metrics" || fail "/metrics has no korvo_agent_checks_total: $metrics"
grep -q '^process_open_fds ' <<<"$metrics" || fail "/metrics has no process_open_fds"
# A reload under the same filter: reading, building and binding again call nothing it forbids.
mark
systemctl reload "$svc" || fail "systemctl reload under SystemCallErrorNumber=kill"
wait_journal "configuration reloaded"
expect_answer "action=REJECT 550 Korvo Intel: phishing" sender=bob@evil.example client_address=192.0.2.10 helo_name=client.test

# The report of the listed client goes out at the latest at the stop; the verdicts are in the
# file, for the sweep to take after the next start with a time to live shorter than their age.
stop_service >/dev/null
no_restart_since "$restarts"
grep -qF '"ioc_value":"192.0.2.66"' "$work/reports" 2>/dev/null || fail "no report of 192.0.2.66: $(cat "$work/reports" 2>&1)"
grep -qx 'X-API-Key: unit-test-key' "$work/reports" || fail "the report did not carry the API key: $(cat "$work/reports")"
stats=$(korvo-cache stats /var/lib/korvo/cache.db) || fail "korvo-cache stats: $stats"
grep -qx 'entries: [1-9][0-9]*' <<<"$stats" || fail "no verdict in the cache after the checks: $stats"
write_config 1s
systemctl start "$svc"
restarts=$(prop NRestarts)
wait_answer 10000 || fail "no answer within 10 s of the start under SystemCallErrorNumber=kill"
# A sweep runs every cache_ttl; no request since the start has stored a verdict.
sleep 3
stop_service >/dev/null
stats=$(korvo-cache stats -ttl 1s /var/lib/korvo/cache.db) || fail "korvo-cache stats: $stats"
grep -qx 'entries: 0' <<<"$stats" || fail "the sweep left entries: $stats"
no_restart_since "$restarts"
note "under SystemCallErrorNumber=kill: phishing verdict, blocklist listing, /check, /metrics, a reload, report at stop, sweep; every stop \"success\""

systemctl stop korvo-standins
rm -rf "$(dirname "$dropin")"
systemctl daemon-reload
