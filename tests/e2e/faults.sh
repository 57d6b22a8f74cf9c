#!/usr/bin/env bash
# The running agent under faults, judged from outside: its policy socket, its HTTP port, its log,
# its cache file read with korvo-cache, /proc. Runs as root in private network and mount
# namespaces, with the load generator and the stand-ins of the load benchmark.
#
#   tests/e2e/faults.sh [--kills N] [--soak-minutes M] [--only kills|disk|flap|soak]
#
#   kills  N times (default 1000): the agent under cold policy load (a fifth of the indicators
#          malicious, so some answers are REJECT) is killed with SIGKILL at a random moment and
#          started again on the same cache file. After every kill the file must pass
#          "korvo-cache check", and every indicator of every answered request must be in it with
#          the verdict the answer implies.
#   disk   the cache file on a 64 MiB file system that is then filled up: every request is still
#          answered, "checker: cache write error" is logged, the file stays sound, and once space
#          is freed new verdicts are cached again without a restart.
#   flap   the reputation stand-in and DNS misbehave in turns (slow past the deadline, cut off,
#          503, silent DNS) under load: every request answered within the 3-second check deadline
#          plus a margin; afterwards the threads are back at their level after ordinary load, and
#          the open descriptors after each round of faults stay within 16 (one per connection of
#          the load) of that level: kept connections and resolvers are pools bounded by the
#          concurrency, whose size varies by a few from round to round, while a leak would grow
#          by thousands, with every failed request.
#   soak   M minutes (default 3; the full soak: --only soak --soak-minutes 30) of mixed load (policy warm and cold, HTTP
#          /check, /metrics every 5 s) with cache_ttl 1m, so the sweep runs every minute:
#          resident memory and open descriptors sampled every 10 s stay flat after warm-up, and
#          nothing is logged but the expected lines.
#
# Prints "RESULT <stage> ..." lines and exits 1 when any stage failed. The default sizes take
# about 15 minutes on a 2-core machine, most of it the kills.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/../.."

args=("$@")
kills=1000
soak_minutes=3
only=
while [ $# -gt 0 ]; do
  case $1 in
    --kills) kills=$2; shift 2 ;;
    --soak-minutes) soak_minutes=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) echo "usage: tests/e2e/faults.sh [--kills N] [--soak-minutes M] [--only kills|disk|flap|soak]" >&2; exit 2 ;;
  esac
done
[[ $kills =~ ^[0-9]+$ && $soak_minutes =~ ^[0-9]+$ ]] || { echo "faults: --kills and --soak-minutes take whole numbers" >&2; exit 2; }

# shellcheck source=bench/agent_env.sh
. bench/agent_env.sh
agent_env_enter faults "$0" "${args[@]}" -- korvo-agent korvo-cache policy_load policy_standins

# Inside the namespaces from here on.
agent=build/release/src/agent/korvo-agent
korvo_cache=build/release/tools/korvo-cache
agent_env_setup faults

failed=0
result() {
  echo "RESULT $*"
  [[ $* == *" FAIL"* ]] && failed=1
  return 0
}

# stage_config NAME CACHE TTL HTTP(true|false): writes the stage's configuration and empties its
# log; sets cfg and log (which the stage declares local).
stage_config() {
  cfg=$work/$1.yml log=$work/$1.log
  : >"$log"
  cat >"$cfg" <<EOF
api_url: $api_url
api_key: fault-key
listen: unix://$work/agent.sock
cache_ttl: $3
cache_path: $2
http_enabled: $4
http_listen: 127.0.0.1:10046
dnsbl_enabled: true
dnsbl_zone: bl.faults.example
reporting_enabled: true
EOF
}

# start_agent CONFIG LOG: sets agent_pid; false when it did not come up.
start_agent() {
  rm -f "$work/agent.sock"
  "$agent" -config "$1" 2>>"$2" &
  agent_pid=$!
  pids+=("$agent_pid")
  local _
  for _ in $(seq 400); do
    [ -S "$work/agent.sock" ] && return 0
    kill -0 "$agent_pid" 2>/dev/null || return 1
    sleep 0.01
  done
  return 1
}

fds_of() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

# verify DB RECORDS: every recorded answer's indicators are in the file with the verdict the
# answer implies (DUNNO: both stored, neither malicious; REJECT: the sender domain stored
# malicious, or stored clean and the client stored malicious). Prints "checked=N indicators=I
# bad=M".
verify() {
  "$korvo_cache" dump "$1" >"$work/dump.jsonl"
  awk '
    FNR == NR {
      if (match($0, /"key":"[0-9a-f]+"/)) {
        k = substr($0, RSTART + 7, RLENGTH - 8)
        stored[k] = index($0, "\"malicious\":true") > 0 ? "bad" : "ok"
      }
      next
    }
    {
      n++
      d = stored[$4]; c = stored[$5]
      if ($1 == "dunno") { good = (d == "ok" && c == "ok"); ind += 2 }
      else if ($1 == "reject" && d == "bad") { good = 1; ind += 1 }  # the client was not looked up
      else if ($1 == "reject") { good = (d == "ok" && c == "bad"); ind += 2 }
      else good = 0
      if (!good) { bad++; if (bad <= 5) print "lost or wrong: " $0 " (stored: " (d == "" ? "none" : d) ", " (c == "" ? "none" : c) ")" > "/dev/stderr" }
    }
    END { printf "checked=%d indicators=%d bad=%d\n", n, ind, bad + 0 }
  ' "$work/dump.jsonl" "$2"
}

stage_kills() {
  start_standins --malicious-percent 20
  local db=$work/kills.db cfg log
  stage_config kills "$db" 10m false
  local k checks=0 checked=0 indicators=0 bad=0 answered=0 rejects=0 nostart=0 t0=$SECONDS
  for ((k = 1; k <= kills; k++)); do
    : >"$work/answers"
    if ! start_agent "$cfg" "$log"; then
      nostart=$((nostart + 1))
      echo "faults: kill $k: the agent did not start; its log ends:" >&2
      tail -5 "$log" >&2
      stop "$agent_pid" KILL
      break
    fi
    # Two connections of cold requests until the agent dies; it dies at a random moment
    # between 0 and 150 ms into the load, now and then while still starting.
    "$bin/policy_load" --unix "$work/agent.sock" --mode cold --connections 2 --threads 1 --duration 30 \
      --exit-on-close --record "$work/answers" --seed $((k * 7919 + 17)) --ip-base $((k * 4096)) >/dev/null 2>&1 &
    local load_pid=$!
    pids+=("$load_pid")
    sleep "0.$(printf '%03d' $((RANDOM % 150)))"
    stop "$agent_pid" KILL
    wait "$load_pid" 2>/dev/null || true
    forget "$load_pid"
    checks=$((checks + 1))
    if ! "$korvo_cache" check "$db" >"$work/check.out" 2>&1; then
      echo "faults: kill $k: korvo-cache check failed:" >&2
      cat "$work/check.out" >&2
      bad=$((bad + 1))
      break
    fi
    local v
    v=$(verify "$db" "$work/answers")
    checked=$((checked + $(field checked "$v")))
    indicators=$((indicators + $(field indicators "$v")))
    bad=$((bad + $(field bad "$v")))
    answered=$((answered + $(wc -l <"$work/answers")))
    rejects=$((rejects + $(grep -c '^reject' "$work/answers" || true)))
  done
  stop "$standins_pid"
  local verdict=ok
  [ "$bad" = 0 ] && [ "$nostart" = 0 ] && [ "$checks" = "$kills" ] || verdict=FAIL
  result "kills kills=$checks checks=$checks answered=$answered rejects=$rejects answers_verified=$checked indicators_verified=$indicators failures=$bad entries=$("$korvo_cache" stats "$db" 2>/dev/null | awk '/entries/ {print $NF; exit}') seconds=$((SECONDS - t0)) $verdict"
}

stage_disk() {
  start_standins
  mkdir -p "$work/small"
  mount -t tmpfs -o size=64m tmpfs "$work/small"
  local db=$work/small/cache.db cfg log
  stage_config disk "$db" 10m false
  start_agent "$cfg" "$log" || { result "disk the agent did not start FAIL"; return; }
  # Fill what is left of the file system.
  dd if=/dev/zero of="$work/small/filler" bs=64k >/dev/null 2>&1 || true
  local full
  full=$("$bin/policy_load" --unix "$work/agent.sock" --mode cold --connections 8 --duration 5 --timeout 5)
  local full_errors writes
  full_errors=$(field errors "$full")
  writes=$(grep -c 'checker: cache write error' "$log" || true)
  # Space again: new verdicts are cached without a restart.
  rm -f "$work/small/filler"
  : >"$work/answers"
  local freed
  freed=$("$bin/policy_load" --unix "$work/agent.sock" --mode cold --connections 8 --duration 3 --timeout 5 --record "$work/answers")
  local alive=yes
  kill -0 "$agent_pid" 2>/dev/null || alive=no
  stop "$agent_pid"
  stop "$standins_pid"
  local check=ok v
  "$korvo_cache" check "$db" >"$work/check.out" 2>&1 || check=FAIL
  v=$(verify "$db" "$work/answers")
  umount "$work/small"
  local verdict=ok
  [ "$full_errors" = 0 ] && [ "$(field errors "$freed")" = 0 ] && [ "$writes" -gt 0 ] && [ "$check" = ok ] &&
    [ "$(field bad "$v")" = 0 ] && [ "$(field checked "$v")" -gt 0 ] && [ $alive = yes ] || verdict=FAIL
  result "disk full: answered=$(field requests "$full") errors=$full_errors max_us=$(field max_us "$full") write_errors_logged=$writes; freed: answered=$(field requests "$freed") errors=$(field errors "$freed") cached_again=$(field checked "$v") lost=$(field bad "$v"); check=$check $verdict"
  [ "$check" = ok ] || cat "$work/check.out" >&2
}

stage_flap() {
  start_standins --flap-ms 700
  local db=$work/flap.db cfg log
  stage_config flap "$db" 10m true
  start_agent "$cfg" "$log" || { result "flap the agent did not start FAIL"; return; }
  # The level to come back to: after ordinary load, with the kept connections and resolvers
  # that it leaves (a bounded pool, closed only with the agent). The stand-ins answer in the
  # first turn of 700 ms only, so this load sees the faults too; what matters is the same load.
  "$bin/policy_load" --unix "$work/agent.sock" --mode cold --connections 16 --duration 5 --timeout 10 >/dev/null
  sleep 12
  local threads0 fds0
  threads0=$(status_kib Threads "$agent_pid")
  fds0=$(fds_of "$agent_pid")
  # Two rounds of faults: a leak grows with each, the pools stay as they are.
  local out threads1 fds1 threads2 fds2
  out=$("$bin/policy_load" --unix "$work/agent.sock" --mode cold --connections 16 --duration 20 --timeout 10)
  sleep 12
  threads1=$(status_kib Threads "$agent_pid")
  fds1=$(fds_of "$agent_pid")
  local out2
  out2=$("$bin/policy_load" --unix "$work/agent.sock" --mode cold --connections 16 --duration 20 --timeout 10)
  sleep 12
  threads2=$(status_kib Threads "$agent_pid")
  fds2=$(fds_of "$agent_pid")
  echo "INFO flap descriptors at the end: $(for f in /proc/"$agent_pid"/fd/*; do readlink "$f"; done | sed 's/:\[.*//' | sort | uniq -c | tr -s ' \n' ' ')"
  stop "$agent_pid"
  stop "$standins_pid"
  local max_us verdict=ok
  max_us=$(awk -v a="$(field max_us "$out")" -v b="$(field max_us "$out2")" 'BEGIN { print (a > b ? a : b) }')
  [ "$(field errors "$out")" = 0 ] && [ "$(field errors "$out2")" = 0 ] && awk -v m="$max_us" 'BEGIN { exit !(m < 3500000) }' &&
    [ "$threads1" -le "$threads0" ] && [ "$threads2" -le "$threads0" ] && [ "$fds2" -le $((fds1 + 16)) ] && [ "$fds2" -le $((fds0 + 16)) ] || verdict=FAIL
  result "flap answered=$(($(field requests "$out") + $(field requests "$out2"))) errors=$(($(field errors "$out") + $(field errors "$out2"))) p99_us=$(field p99_us "$out"),$(field p99_us "$out2") max_us=$max_us threads=$threads0->$threads1->$threads2 fds=$fds0->$fds1->$fds2 $verdict"
}

stage_soak() {
  start_standins --malicious-percent 5
  local db=$work/soak.db cfg log
  stage_config soak "$db" 1m true
  start_agent "$cfg" "$log" || { result "soak the agent did not start FAIL"; return; }
  local secs=$((soak_minutes * 60)) loads=()
  "$bin/policy_load" --unix "$work/agent.sock" --mode warm --connections 4 --threads 1 --duration "$secs" >"$work/soak-warm.out" 2>&1 &
  loads+=($!)
  "$bin/policy_load" --unix "$work/agent.sock" --mode cold --connections 4 --threads 1 --duration "$secs" >"$work/soak-cold.out" 2>&1 &
  loads+=($!)
  pids+=("${loads[@]}")
  local end=$((SECONDS + secs)) next_scrape=$SECONDS next_sample=$SECONDS n=0 http=0 http_bad=0 samples=() anon=() fdn=()
  while [ $SECONDS -lt $end ]; do
    # HTTP checks of fresh indicators between the scrapes and samples.
    n=$((n + 1))
    if curl -sf -m 5 "http://127.0.0.1:10046/check?sender_domain=s$n.soak.example&client_ip=192.0.2.$((n % 250 + 1))" >/dev/null; then
      http=$((http + 1))
    else
      http_bad=$((http_bad + 1))
    fi
    if [ $SECONDS -ge $next_scrape ]; then
      curl -sf -m 5 http://127.0.0.1:10046/metrics >/dev/null || http_bad=$((http_bad + 1))
      next_scrape=$((SECONDS + 5))
    fi
    if [ $SECONDS -ge $next_sample ]; then
      samples+=("$((SECONDS - end + secs))s:rss=$(status_kib VmRSS "$agent_pid")KiB,anon=$(status_kib RssAnon "$agent_pid")KiB,fds=$(fds_of "$agent_pid")")
      anon+=("$(status_kib RssAnon "$agent_pid")")
      fdn+=("$(fds_of "$agent_pid")")
      next_sample=$((SECONDS + 10))
    fi
    sleep 0.05
  done
  local p
  for p in "${loads[@]}"; do
    wait "$p" 2>/dev/null || true
    forget "$p"
  done
  stop "$agent_pid"
  stop "$standins_pid"
  # Lines other than these would be news: start, stop, the sweep's own report, reports sent.
  local unexpected
  unexpected=$(cut -d' ' -f3- "$log" | grep -v -e '^korvo-agent ' -e '^policy: listening' -e '^httpcheck: listening' \
    -e '^received ' -e '^reporter: submitted' -e '^policy server stopped' -e '^httpcheck shutdown' \
    -e '^korvo-agent stopped' -e '^cache ' | sort | uniq -c | sort -rn | head -5 || true)
  local warm cold first last
  warm=$(cat "$work/soak-warm.out")
  cold=$(cat "$work/soak-cold.out")
  first=${samples[1]:-${samples[0]}}
  last=${samples[-1]}
  echo "INFO soak samples: ${samples[*]}"
  # Flat after warm-up: the warm-up lasts half the run, and at least until 20 s after the first
  # sweep that finds expired entries (two ttl into the run). From there to the end the agent's
  # own memory grows by less than a tenth (and 1 MiB), its descriptors by fewer than 8. The
  # file-backed part of its memory is the cache file's image, which follows the number of live
  # entries.
  local mid=$((${#anon[@]} / 2)) flat=yes
  [ "$mid" -ge 14 ] || mid=14
  [ "$mid" -lt $((${#anon[@]} - 1)) ] || mid=$((${#anon[@]} / 2))
  awk -v a="${anon[$mid]}" -v b="${anon[-1]}" 'BEGIN { exit !(b <= a * 1.1 + 1024) }' || flat=no
  [ "${fdn[-1]}" -lt $((${fdn[$mid]} + 8)) ] || flat=no
  local verdict=ok
  [ "$(field errors "$warm")" = 0 ] && [ "$(field errors "$cold")" = 0 ] && [ "$http_bad" = 0 ] && [ -z "$unexpected" ] &&
    [ $flat = yes ] || verdict=FAIL
  result "soak minutes=$soak_minutes policy_warm=$(field requests "$warm") policy_cold=$(field requests "$cold") http_checks=$http http_failures=$http_bad first=$first middle=${samples[$mid]} last=$last flat=$flat $verdict"
  [ -z "$unexpected" ] || { echo "faults: unexpected log lines:" >&2; echo "$unexpected" >&2; }
}

for stage in kills disk flap soak; do
  if [ -z "$only" ] || [ "$only" = "$stage" ]; then "stage_$stage"; fi
done
exit "$failed"
