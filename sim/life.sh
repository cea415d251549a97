#!/usr/bin/env bash
# A camera's life, compressed (./run life): runs inside sim/orva-sim --full --with cable.
#
#   sim/life.sh [--days N] [--seed S] [--out DIR] [--max-wall SECONDS] [--quality Q] [--every MIN]
#                [--request-timeout SECONDS] [--busy]
#
# The camera's schedule: a picture every 10 minutes of the camera's clock from 06:00 to 18:00 and
# an NDVI picture at noon (--every thins the daylight pictures for a long run: noon and its NDVI
# picture, and one every MIN minutes before and after noon within 06:00 to 18:00), each sent by sornet at system_server's request, with the clock
# synchronisation after it. Around it, chosen by the seed: a technician's configuration visit
# (orva-config on the same line while the datalogger is stopped), the cable out for hours, a noisy
# line, a watchdog that kills snapwright, sornet or lanbeacon at a random moment of their work (the
# start-up machinery starts the daemons again, the schedule the next picture), power cycles (every
# process of the camera killed at once, its IPC objects and /dev/shm gone, the FRAM and files kept,
# everything started again) and steps of the datalogger's clock that the camera's clock follows.
# --busy adds to the drawn plan, at seeded moments, every kind of event within two days: the first
# of each pair of days the cable out, a technician's visit, a step forward and kills of snapwright
# (mid-picture: a kill that comes after the picture is owed to the next one) and sornet; the
# second a noisy line, a power cycle, a step back and a kill of lanbeacon.
#
# How time is compressed: the life keeps the true time of the field and moves it from one event of
# the schedule to the next, skipping the dead time between them and the whole night. Everything the
# camera does at an event runs at real speed: snapwright, the transfer and its clock
# synchronisation, the restarts. Before each event the camera's real-time clock (orva-camclock) is
# moved on by the time skipped, keeping its error against the true time: to the camera's programs
# that is a step forward every few seconds, which their waits, on the monotonic clock, must not
# mind. The serial line is a pty without baud pacing, so a picture crosses
# it as fast as the programs go, and sornet's waits for a link that does not answer are shortened
# (ORVA_TEST_LINK_WAIT_S and friends, which the camera never sets). Pictures are taken at quality 50
# (--quality; about 280 kB, a third of the bytes of quality 90), the line's share of the wall time being
# the largest. The datalogger's clock is the
# true time plus its own error: the life sets its offset before each event.
#
# Results in DIR (build/life): days.tsv (the table), samples.tsv (each daemon's memory and
# descriptors after every event), events.log, checks.txt (every failed check), life.svg. Exit 0
# when every check held, 1 when one failed, 77 without a private IPC namespace.
set -uo pipefail

# The script keeps the host's clock, of which the datalogger's and the camera's clocks are offsets,
# so that a step of the host's clock moves all three alike; what it starts reads the camera's clock
# (orva-sim's preload). Dates are printed by the shell, in UTC, as the camera's are.
if [ -n "${LD_PRELOAD:-}" ] && [ -z "${ORVA_LIFE_PRELOAD+x}" ]; then
  ORVA_LIFE_PRELOAD=$LD_PRELOAD exec env -u LD_PRELOAD bash "$0" "$@"
fi
if [ -n "${ORVA_LIFE_PRELOAD:-}" ]; then export LD_PRELOAD=$ORVA_LIFE_PRELOAD; fi
unset ORVA_LIFE_PRELOAD
export TZ=UTC

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
days=2 seed=1 out=life max_wall=0 quality=50 every=10 request_timeout=40 busy=0
while [ $# -gt 0 ]; do
  case "$1" in
    --days) days=$2; shift ;;
    --seed) seed=$2; shift ;;
    --out) out=$2; shift ;;
    --max-wall) max_wall=$2; shift ;;
    --quality) quality=$2; shift ;;
    --every) every=$2; shift ;;
    --request-timeout) request_timeout=$2; shift ;;
    --busy) busy=1; shift; continue ;;
    *) echo "life: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
for v in "$days" "$seed" "$max_wall" "$quality" "$every" "$request_timeout"; do
  [[ "$v" =~ ^[0-9]+$ ]] || { echo "life: --days, --seed, --max-wall, --quality, --every and --request-timeout take whole numbers" >&2; exit 2; }
done
[ "$request_timeout" -ge 5 ] || { echo "life: --request-timeout takes at least 5 seconds" >&2; exit 2; }
[ "$days" -ge 1 ] || { echo "life: --days must be at least 1" >&2; exit 2; }
[ "$every" -ge 1 ] && [ "$every" -le 720 ] || { echo "life: --every takes 1 to 720 minutes" >&2; exit 2; }
: "${ORVA_ROOT:?life: runs inside sim/orva-sim}"
if [ "${ORVA_SIM_ISOLATED:-0}" != 1 ]; then
  # A power cycle removes every IPC object and empties /dev/shm: only in a namespace of our own.
  echo "life: skipped: needs the simulated camera's own IPC namespace (root)" >&2
  exit 77
fi

R=$ORVA_ROOT
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/{days.tsv,samples.tsv,events.log,checks.txt,life.svg,memory.txt,causes.txt,shell.log}
# The shell's notes on the jobs the watchdog and the power cuts kill, kept out of the table.
exec 2>>"$out/shell.log"
RANDOM=$seed

# Waits for a link that does not answer, shortened; the camera's own are 2 minutes.
export ORVA_TEST_LINK_WAIT_S=5 ORVA_TEST_TRANSFER_BASE_S=20 ORVA_TEST_RESPONSE_TIMEOUT_S=2
# system_server's wait for sornet's report (--request-timeout): only a sornet killed during the
# transfer never reports, so a long run may shorten it; a transfer still going when it runs out is
# waited for all the same (see shoot), only its cause reads "no answer".
slot_seconds=$((every * 60)) day_from=$((6 * 3600)) day_to=$((18 * 3600)) noon=$((12 * 3600))
true_start=1803859200  # 2027-03-01 00:00 UTC
# The day's slots: noon and every slot_seconds before and after it, from day_from to day_to.
slots_per_day=$(( 2 * ((noon - day_from) / slot_seconds) + 1 ))
first_slot=$(( noon - (noon - day_from) / slot_seconds * slot_seconds ))
last_slot=$(( noon + (day_to - noon) / slot_seconds * slot_seconds ))
# The first slot at or after the camera's time C (seconds), in ns.
next_slot() {
  local c=$1 tod base
  tod=$((c % 86400)) base=$((c - c % 86400))
  if [ $tod -le $first_slot ]; then ns=$((base + first_slot)); return; fi
  ns=$((first_slot + (tod - first_slot + slot_seconds - 1) / slot_seconds * slot_seconds))
  if [ $ns -gt $last_slot ]; then ns=$((base + 86400 + first_slot)); else ns=$((base + ns)); fi
}
# The host's real-time clock, as the datalogger and the camera's clock read it; durations from the
# monotonic clock.
host_now() { hn=$EPOCHSECONDS; }
ms_now() { local up; read -r up _ </proc/uptime; ms=$((${up%.*} * 1000 + 10 * 10#${up#*.})); }
host_now
wall_start=$hn

# The shell's own date formatting, no process: when T is seconds since 1970, FORMAT as strftime.
fmt() { printf -v "$1" "%($2)T" "$3"; }
note() { printf '%(%F %T)T %s\n' "$V" "$*" >>"$out/events.log"; }
fail() {
  printf '%(%F %T)T %s\n' "$V" "$*" >>"$out/checks.txt"
  note "CHECK FAILED: $*"
}
# Draws go through a variable: a command substitution's subshell would not advance the seed's sequence.
rnd() { r=$((RANDOM % $1)); }
alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; }
# The watchdog strikes at a fraction (per mille) of how long the last whole picture or transfer took.
picture_ms=800 transfer_ms=3000
# Running, not ended: a process that has ended but is not yet waited for still answers kill -0.
running() { local st; read -r st 2>/dev/null <"/proc/$1/stat" || return 1; st=${st##*) }; [ "${st%% *}" != Z ]; }
# The daemon NAME's pid into pid, when it is alive.
pid_of() { pid=""; read -r pid 2>/dev/null <"$R/run/$1.pid"; alive "$pid"; }

# ---- the line: the cable peer wires dev/ttyS1 to dev/ttyUSB0, the datalogger sits on ttyUSB0 ----
dl_ctl="$R/run/datalogger.control"
mkfifo "$dl_ctl"
# The datalogger keeps the host's clock and its own offset, never the camera's.
env -u LD_PRELOAD ORVA_DATALOGGER_ARGS="--line $R/dev/ttyUSB0 --control $dl_ctl" "$here/peers/datalogger/start" || exit 1
dl_pid=$(cat "$R/run/datalogger.pid")
# Held open for writing, so that a command never blocks on a datalogger that is gone.
exec {dl_w}<>"$dl_ctl"
dl_say() { echo "$*" >&"$dl_w"; }
# Waits of milliseconds without a process (a sleep's start-up is longer than a picture's first
# milliseconds on a loaded machine): a read from a fifo of our own that nothing writes.
mkfifo "$R/run/life.wait"
exec {wait_fd}<>"$R/run/life.wait"
msleep() { local t; printf -v t '%d.%03d' $(($1 / 1000)) $(($1 % 1000)); read -r -t "$t" -u "$wait_fd"; }

# ---- the camera's network: a namespace of its own, so lanbeacon announces nothing outside ----
unshare --net sleep infinity &
net_pid=$!
for _ in $(seq 100); do
  [ "$(readlink "/proc/$net_pid/ns/net")" != "$(readlink /proc/$$/ns/net)" ] && break
  sleep 0.05
done
in_net() { nsenter --net="/proc/$net_pid/ns/net" "$@"; }
in_net ip link set lo up
in_net ip link add cam0 type veth peer name lan0
in_net ip link set lan0 up
in_net ip addr add 192.0.2.1/24 dev cam0
in_net ip link set cam0 up
in_net ip route add 224.0.0.0/4 dev cam0

# ---- the camera's processes ----
declare -A supervisor=()
# The start-up machinery: starts NAME, and again each time it ends.
supervise() {
  local name=$1; shift
  (
    trap - EXIT
    while :; do
      # Without the life's own descriptors, which would count among the daemon's.
      "$@" >/dev/null 2>&1 {dl_w}>&- {wait_fd}>&- &
      p=$!
      echo "$p" >"$R/run/$name.pid"
      echo "$EPOCHSECONDS start $name $p" >>"$out/starts"
      wait "$p"
      echo "$EPOCHSECONDS exit $name $p $?" >>"$out/starts"
      sleep 0.5
    done
  ) &
  supervisor[$name]=$!
}

start_daemon() {  # as sim/orva-sim does: waits for the daemon's readiness line
  local name=$1; shift
  local fifo="$R/run/$name.ready" fd line pid
  rm -f "$fifo"
  mkfifo "$fifo"
  exec {fd}<>"$fifo"
  "$@" --ready "$fifo" >/dev/null 2>&1 &
  pid=$!
  echo "$pid" >"$R/run/$name.pid"
  read -r -t 30 -u "$fd" line
  local rc=$?
  exec {fd}<&-
  rm -f "$fifo"
  return $rc
}

boot() {
  if [ "${1:-}" = cold ]; then
    start_daemon orva-logd orva-logd --output "$R/var/log/messages" || fail "orva-logd did not start after a power cycle"
    start_daemon system_server system_server || fail "system_server did not start after a power cycle"
    orva-capparam 0 >/dev/null || fail "the capture-parameter segment could not be made"
  fi
  # The camera's web server serves lanbeacon's description, which libupnp fetches to register.
  in_net "$here/peers/web/start" || fail "the web server did not start"
  supervise sornet sornet
  supervise lanbeacon nsenter --net="/proc/$net_pid/ns/net" lanbeacon -i cam0
}

# Every process of the camera at once, as a power cut; the datalogger and the cable are the far
# side and stay. RAM goes: the System V objects and /dev/shm.
power_cycle() {
  local pids=() n p
  for n in "${!supervisor[@]}"; do pids+=("${supervisor[$n]}"); done
  for n in sornet lanbeacon web system_server orva-logd; do
    read -r p 2>/dev/null <"$R/run/$n.pid" && pids+=("$p")
  done
  pids+=("$@")
  kill -KILL "${pids[@]}" 2>/dev/null
  for p in "${pids[@]}"; do
    while running "$p"; do msleep 20; done
  done
  wait "${supervisor[@]}" 2>/dev/null
  supervisor=()
  ipcrm --all 2>/dev/null
  rm -rf /dev/shm/* "$R"/run/*.reply
  power_cycles_day=$((power_cycles_day + 1))
  note "power cycle"
  boot cold
}

# ---- the clocks ----
# V: the true time. The datalogger's clock is V + dl_err; the camera's, after a synchronisation,
# what system_server was told (var/clock), which the schedule follows as V + cam_err.
V=$true_start dl_err=0 cam_err=0
slot_true_base=0 slot_wall_base=0
now_true() { host_now; nt=$((slot_true_base + hn - slot_wall_base)); }
# The camera's clock, moved on by the time skipped (kept as it stands when nothing sets it).
camclock=0
[ -n "${ORVA_CLOCK:-}" ] && command -v orva-camclock >/dev/null && camclock=1
set_datalogger_clock() {
  [ $camclock -eq 0 ] || orva-camclock set "@$((V + cam_err))" >/dev/null || fail "the camera's clock could not be set"
  slot_true_base=$V
  host_now
  slot_wall_base=$hn
  dl_offset=$((V + dl_err - slot_wall_base))
  dl_say "clock-offset $dl_offset"
}

# ---- one day's plan, from the seed ----
declare -A plan=()
plan_day() {
  plan=()
  local i n r at what sig
  out_from=-1 out_to=-1 noise_from=-1 noise_to=-1 noise_rate=0
  rnd 100
  if [ $r -lt 15 ]; then
    rnd 660; out_from=$((day_from + r * 60))
    rnd 240; out_to=$((out_from + (60 + r) * 60))
  fi
  rnd 100
  if [ $r -lt 20 ]; then
    rnd 660; noise_from=$((day_from + r * 60))
    rnd 120; noise_to=$((noise_from + (30 + r) * 60))
    local rates=(2e-6 5e-6 1e-5 3e-5)
    rnd 4; noise_rate=${rates[r]}
  fi
  rnd 4; n=$r
  local targets=(snapwright sornet lanbeacon)
  for ((i = 0; i < n; i++)); do
    rnd $slots_per_day; at=$r
    rnd 3; what=${targets[r]}
    sig=KILL
    rnd 4; [ $r -eq 0 ] && sig=TERM
    rnd 1000
    plan[$at]+="kill $what $sig $r;"
  done
  rnd 100
  if [ $r -lt 10 ]; then
    local phases=(before picture transfer)
    rnd $slots_per_day; at=$r
    rnd 3; what=${phases[r]}
    rnd 1000
    plan[$at]+="power $what $r;"
  fi
  rnd 100
  if [ $r -lt 7 ]; then rnd $slots_per_day; plan[$r]+="visit;"; fi
  rnd 100
  if [ $r -lt 8 ]; then
    rnd $slots_per_day; at=$r
    rnd 2
    plan[$at]+="step $(( r == 0 ? -3600 : 3600 ));"
  fi
  if [ $busy -eq 1 ]; then
    if [ $((day % 2)) -eq 1 ]; then
      if [ $out_from -lt 0 ]; then
        rnd 600; out_from=$((day_from + r * 60))
        rnd 120; out_to=$((out_from + (60 + r) * 60))
      fi
      rnd 4; sig=KILL; [ $r -eq 0 ] && sig=TERM
      rnd 500; local delay=$((100 + r))
      rnd $slots_per_day; plan[$r]+="kill snapwright $sig $delay;"
      rnd 1000; delay=$r
      rnd $slots_per_day; plan[$r]+="kill sornet KILL $delay;"
      rnd $slots_per_day; plan[$r]+="visit;"
      rnd $slots_per_day; plan[$r]+="step 3600;"
    else
      if [ $noise_from -lt 0 ]; then
        rnd 600; noise_from=$((day_from + r * 60))
        rnd 120; noise_to=$((noise_from + (30 + r) * 60))
        noise_rate=1e-5
      fi
      local phases=(before picture transfer)
      rnd 3; what=${phases[r]}
      rnd 1000; local delay=$r
      rnd $slots_per_day; plan[$r]+="power $what $delay;"
      rnd $slots_per_day; plan[$r]+="kill lanbeacon KILL 0;"
      rnd $slots_per_day; plan[$r]+="step -3600;"
    fi
  fi
  local line="plan of the day:"
  [ $out_from -lt 0 ] || line+=" cable out $((out_from / 60))-$((out_to / 60)) min;"
  [ $noise_from -lt 0 ] || line+=" noise $noise_rate $((noise_from / 60))-$((noise_to / 60)) min;"
  for at in $(printf '%s\n' "${!plan[@]}" | sort -n); do line+=" event $at: ${plan[$at]}"; done
  note "$line"
}

# ---- the checks that run along ----
# A daemon comes back: a new pid, alive, within 10 s.
expect_back() {
  local name=$1 old=$2 p i
  for ((i = 0; i < 100; i++)); do
    pid_of "$name" && [ "$pid" != "$old" ] && return 0
    sleep 0.1
  done
  fail "$name did not come back after it was killed"
  return 1
}

sample() {
  local row="$day	$V" n key val rss fds fd
  for n in sornet lanbeacon; do
    pid_of "$n" || pid=""
    rss=- fds=-
    if [ -n "$pid" ]; then
      while read -r key val _; do
        [ "$key" = VmRSS: ] && { rss=$val; break; }
      done 2>/dev/null <"/proc/$pid/status"
      fd=("/proc/$pid/fd/"*)
      [ -e "${fd[0]}" ] && fds=${#fd[@]} || fds=0
    fi
    row+="	${pid:--}	${rss:--}	$fds"
  done
  row+="	$cam_err"
  echo "$row" >>"$out/samples.tsv"
}

# What the camera holds that must stay bounded; compared with the first day's end.
holdings() {
  local q m s shm www wsize slog
  q=$(ipcs -q | grep -c '^0x'); m=$(ipcs -m | grep -c '^0x'); s=$(ipcs -s | grep -c '^0x')
  shm=$(find /dev/shm -mindepth 1 | wc -l)
  www=$(find "$R/var/www" -type f | wc -l)
  wsize=$(du -sk "$R/var/www" | cut -f1)
  slog=$(stat -c %s "$R/var/www/sornet.log" 2>/dev/null || echo 0)
  echo "$q $m $s $shm $www $wsize $slog"
}

# ---- one event of the schedule ----
seq_no=0 stuck=0 owed_snap="" owed_power=""
shoot() {  # shoot KIND ACTIONS
  local kind=$1 actions=$2 name file args sp tp rc status act what sig delay ptime
  local power_phase="" power_delay=0 kill_snap="" kill_sornet="" killed_sornet=0 powered=0
  seq_no=$((seq_no + 1))
  printf -v name 'p%06d_%(%Y%m%d%H%M)T.jpg' "$seq_no" $((V + cam_err))
  [ "$kind" = ndvi ] && name=${name%.jpg}_ndvi.jpg
  file="$R/var/www/$name"
  IFS=';' read -ra acts <<<"$actions"
  for act in "${acts[@]}"; do
    read -r what a1 a2 a3 <<<"$act"
    case "$what" in
      power) power_phase=$a1; power_delay=$a2 ;;
      kill) case "$a1" in snapwright) kill_snap="$a2 $a3" ;; sornet) kill_sornet="$a2 $a3" ;; esac ;;
    esac
  done
  if [ -z "$kill_snap" ] && [ -n "$owed_snap" ]; then kill_snap=$owed_snap; owed_snap=""; fi
  if [ -z "$power_phase" ] && [ -n "$owed_power" ]; then power_phase=picture power_delay=$owed_power owed_power=""; fi
  set_datalogger_clock
  if [ "$power_phase" = before ]; then power_cycle; fi

  if [ "$kind" = ndvi ]; then args=(-i -q "$quality" -f "$file"); else args=(-q "$quality" -f "$file" -p BOTTOM -b "Mast 3 south"); fi
  snapwright "${args[@]}" >/dev/null 2>&1 &
  sp=$!
  local t0 t1
  ms_now; t0=$ms
  if [ -n "$kill_snap" ]; then
    read -r sig delay <<<"$kill_snap"
    msleep $((delay * picture_ms / 1000))
    if running "$sp"; then
      kill "-$sig" "$sp" && kills_day[snapwright]=$((${kills_day[snapwright]} + 1)) && note "watchdog: snapwright $sig"
    elif [ $busy -eq 1 ]; then
      # The picture was done before the watchdog came: the next picture gets it, sooner.
      owed_snap="$sig $((delay / 2))"
      note "watchdog: snapwright had ended, the kill is owed to the next picture"
    fi
  fi
  if [ "$power_phase" = picture ]; then
    msleep $((power_delay * picture_ms / 1000))
    if [ $busy -eq 1 ] && ! running "$sp"; then
      # As for the watchdog: the cut that comes after the picture is owed to the next one.
      owed_power=$((power_delay / 2))
      note "power cut: snapwright had ended, the cut is owed to the next picture"
    else
      power_cycle "$sp"
      powered=1
    fi
  fi
  wait "$sp"
  rc=$?
  ms_now; t1=$ms
  [ "$rc" -ne 0 ] || picture_ms=$((t1 - t0))
  picture_took=$((t1 - t0))
  if [ "$rc" -ne 0 ]; then
    failed_picture_day=$((failed_picture_day + 1))
    cause="snapwright exit $rc"
    [ "$rc" -gt 128 ] && cause="snapwright killed"
    [ $powered -eq 1 ] && cause="power cycle"
    fail_cause["$cause"]=$((${fail_cause["$cause"]:-0} + 1))
    if [ -e "$file" ]; then
      # A picture that failed must not be left looking like one.
      if ! orva-jpegcheck "$file" >/dev/null; then
        partial_day=$((partial_day + 1))
        note "partial picture left under its name after $cause: $name"
      fi
      rm -f "$file"
    fi
    note "picture $name failed: $cause"
    return
  fi
  taken_day=$((taken_day + 1))
  local check
  if ! check=$(orva-jpegcheck "$file"); then
    fail "picture $name reported taken but not whole: $check"
  elif [ $camclock -eq 1 ]; then
    # The picture carries the camera's date, which is the true time plus the clock's error, from
    # some moment between snapwright's start and its end.
    # EXIF dates (2027:03:01 12:00:00) sort as text.
    local exif from_s to_s
    read -r _ _ _ exif <<<"$check"
    now_true
    fmt from_s '%Y:%m:%d %T' $((V + cam_err - 2))
    fmt to_s '%Y:%m:%d %T' $((nt + cam_err + 2))
    if [[ "$exif" < "$from_s" || "$exif" > "$to_s" ]]; then
      fail "picture $name dated $exif, the camera's clock said ${from_s#* } to ${to_s#* } while snapwright ran"
    fi
  fi

  cn=""
  ms_now; t1=$ms
  reports_before=$(grep -c 'file_tx_status = ' "$R/var/log/messages")
  system_server --request-transfer "$file" "$name" --timeout $request_timeout >"$out/.transfer" 2>&1 &
  tp=$!
  if [ -n "$kill_sornet" ]; then
    read -r sig delay <<<"$kill_sornet"
    msleep $((delay * transfer_ms / 1000))
    local sp2
    if pid_of sornet; then
      sp2=$pid
      kill "-$sig" "$sp2" && kills_day[sornet]=$((${kills_day[sornet]} + 1)) && killed_sornet=1
      note "watchdog: sornet $sig during the transfer of $name"
      expect_back sornet "$sp2"
    fi
  fi
  if [ "$power_phase" = transfer ]; then
    msleep $((power_delay * transfer_ms / 1000))
    power_cycle "$tp"
    powered=1
  fi
  wait "$tp"
  rc=$?
  ms_now
  [ -n "$kill_sornet" ] || [ -n "$power_phase" ] || transfer_ms=$((ms - t1))
  note "timing $name: picture $picture_took ms, transfer $((ms - t1)) ms"
  local line
  status=""
  while read -r line; do
    [[ "$line" =~ ^transfer\ status:\ (-?[0-9]+) ]] && status=${BASH_REMATCH[1]}
  done <"$out/.transfer"
  local stored="$R/var/datalogger/0002_$name"
  if [ "$rc" -eq 0 ] && [ "$status" = 0 ]; then
    if cmp -s "$file" "$stored"; then
      delivered_day=$((delivered_day + 1))
      [ $camclock -eq 0 ] || camera_now
      check_clock
    else
      fail "transfer of $name reported done, but the datalogger's copy differs or is missing"
    fi
  else
    failed_transfer_day=$((failed_transfer_day + 1))
    if [ $powered -eq 1 ]; then cause="power cycle"
    elif [ $killed_sornet -eq 1 ]; then cause="sornet killed"
    elif [ -n "$status" ]; then cause="status $status"
    else cause="no answer"
    fi
    [ "$line_state" = unplugged ] && cause+=", cable out"
    [ "$line_noise" != 0 ] && cause+=", noisy line"
    fail_cause["$cause"]=$((${fail_cause["$cause"]:-0} + 1))
    note "transfer of $name failed: $cause ($(tr '\n' ' ' <"$out/.transfer"))"
    if [ -z "$status" ] && [ $powered -eq 0 ] && [ $killed_sornet -eq 0 ]; then
      # system_server gave up before sornet did: the event lasts until sornet reports, or the
      # camera's clock would be moved on under a transfer and its synchronisation still running.
      local i
      for ((i = 0; i < 600; i++)); do
        [ "$(grep -c 'file_tx_status = ' "$R/var/log/messages")" -gt "$reports_before" ] && break
        sleep 0.5
      done
      note "  (sornet reported $(grep 'file_tx_status = ' "$R/var/log/messages" | tail -1 | sed 's/.*= //') after $(( i / 2 )) s more)"
    fi
    if [ -f "$stored" ] && cmp -s "$file" "$stored"; then
      note "  (the datalogger has it whole all the same)"
    fi
    # A camera that recovers sends again once nothing stands in the way: failures in a row with the
    # cable in, a quiet line and nothing killed mean it is stuck.
    if [ "$cause" = "status $status" ] || [ "$cause" = "no answer" ]; then
      stuck=$((stuck + 1))
      [ $stuck -ne 3 ] || fail "three transfers in a row failed with the cable in, a quiet line and nothing killed (the last: $cause)"
    else
      stuck=0
    fi
  fi
  [ "$rc" -ne 0 ] || [ "$status" != 0 ] || stuck=0
  if [ $camclock -eq 1 ]; then
    [ -n "$cn" ] || camera_now
    follow_clock "$cn"
  fi
  # var/clock goes with them: the next transfer's check must see its own synchronisation.
  rm -f "$file" "$stored" "$stored.part" "$R/var/clock"
}

# After a synchronisation, the camera's clock is the datalogger's.
check_clock() {
  local set_to="" want from_s to_s
  read -r set_to 2>/dev/null <"$R/var/clock" || { fail "no clock synchronisation after a transfer"; return; }
  [[ "$set_to" =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}$ ]] ||
    { fail "the camera's clock was set to '$set_to'"; return; }
  # Set to what the datalogger's clock said at some moment of the event, which began at the slot
  # (the dates sort as text).
  host_now
  want=$((hn + dl_offset))
  fmt from_s '%F %T' $((slot_wall_base + dl_offset - 2))
  fmt to_s '%F %T' $((want + 2))
  if [[ "$set_to" < "$from_s" || "$set_to" > "$to_s" ]]; then
    fail "camera clock set to $set_to, the datalogger's said ${from_s#* } to ${to_s#* } during the event (2 s either side)"
    return
  fi
  if [ $camclock -eq 1 ]; then
    # What the camera's programs read now.
    if [ $((cn - want)) -gt 5 ] || [ $((want - cn)) -gt 5 ]; then
      fmt from_s '%F %T' "$cn"
      fmt to_s '%F %T' "$want"
      fail "the camera's clock reads $from_s, the datalogger's $to_s"
    fi
  else
    follow_clock "$(date -u -d "$set_to" +%s)"
  fi
}

# What the camera's programs read as the time, into cn.
camera_now() { cn=$(date +%s); }

# The schedule follows the camera's clock: its error against the true time after a transfer, which
# may have set it whatever the transfer's outcome. Seconds of difference are the stamps' rounding.
follow_clock() {
  local new_err
  now_true
  new_err=$(($1 - nt))
  if [ $((new_err - cam_err)) -gt 60 ] || [ $((cam_err - new_err)) -gt 60 ]; then
    steps_day+="$((new_err - cam_err)) "
    note "camera clock stepped by $((new_err - cam_err)) s"
    cam_err=$new_err
  fi
}

visit() {
  local before want
  before=$(orva-sysinfo get SN_commdelay 2>/dev/null | tr -dc 0-9)
  want=$(( before == 2 ? 3 : 2 ))
  kill -STOP "$dl_pid"
  local sp0
  pid_of sornet
  sp0=$pid
  if orva-config --port "$R/dev/ttyUSB0" get 4 6 set "6=$want" commit >/dev/null 2>&1; then
    note "technician: SN_commdelay $before -> $want, committed"
    expect_back sornet "$sp0"
    [ "$(orva-sysinfo get SN_commdelay | tr -dc 0-9)" = "$want" ] || fail "the technician's setting did not hold"
    commdelay=$want
  else
    fail "the technician's orva-config visit failed"
  fi
  kill -CONT "$dl_pid"
  visits_day=$((visits_day + 1))
}

# ---- the life ----
printf 'day\tdate\ttaken\tdelivered\tpic_failed\ttx_failed\tpartial\tkills_snap\tkills_sornet\tkills_beacon\trestarts\tpower\tvisits\tsteps\tcable_out_h\tnoise_h\tsornet_rss_kb\tsornet_fds\tbeacon_rss_kb\tlog_lines\twall_s\n' >"$out/days.tsv"
cat "$out/days.tsv"
declare -A fail_cause=() kills_day=()
line_state=plugged line_noise=0
commdelay=$(orva-sysinfo get SN_commdelay | tr -dc 0-9)
rm -f "$R/var/clock"
boot
sleep 1
baseline=""
: >"$out/starts"
for ((day = 1; day <= days; day++)); do
  day_start=$((true_start + (day - 1) * 86400)) day_end=$((true_start + day * 86400))
  host_now
  wall_day=$hn
  V=$day_start
  plan_day
  taken_day=0 delivered_day=0 failed_picture_day=0 failed_transfer_day=0 partial_day=0
  power_cycles_day=0 visits_day=0 steps_day="" kills_day=([snapwright]=0 [sornet]=0 [lanbeacon]=0)
  starts_before=$(grep -c ' start ' "$out/starts")
  : >"$R/var/log/messages"
  : >"$R/var/log/datalogger"
  k=0
  V=$day_start
  last=-1
  while :; do
    # The next slot of the camera's clock after now, in daylight by that clock.
    next_slot $((V + cam_err))
    vs=$((ns - cam_err))
    if [ $vs -le $last ]; then V=$((last + 1)); continue; fi
    [ $vs -ge $day_end ] && break
    V=$vs last=$vs
    t=$((V - day_start))
    # The line, as the day's plan has it.
    if [ $t -ge $out_from ] && [ $t -lt $out_to ]; then want=unplugged; else want=plugged; fi
    if [ "$want" != "$line_state" ]; then
      [ "$want" = unplugged ] && dl_say unplug || dl_say plug
      line_state=$want
      note "cable $want"
    fi
    if [ $t -ge $noise_from ] && [ $t -lt $noise_to ]; then want=$noise_rate; else want=0; fi
    if [ "$want" != "$line_noise" ]; then
      dl_say "noise $want $want 0"
      line_noise=$want
      note "line noise $want"
    fi
    acts=${plan[$k]:-}
    IFS=';' read -ra list <<<"$acts"
    for a in "${list[@]}"; do
      read -r what a1 a2 _ <<<"$a"
      case "$what" in
        step) dl_err=$((dl_err + a1)); note "datalogger clock stepped by $a1 s" ;;
        visit) visit ;;
        kill)
          if [ "$a1" = lanbeacon ] && pid_of lanbeacon; then
            p=$pid
            kill "-$a2" "$p" && kills_day[lanbeacon]=$((${kills_day[lanbeacon]} + 1))
            note "watchdog: lanbeacon $a2"
            expect_back lanbeacon "$p"
          fi ;;
      esac
    done
    shoot photo "$acts"
    sample
    if [ $(((V + cam_err) % 86400)) -eq $noon ]; then
      now_true
      V=$nt
      shoot ndvi ""
      sample
    fi
    k=$((k + 1))
  done
  # Every program is there at the day's end (a last restart may still be on its way).
  for n in sornet lanbeacon; do
    for _ in $(seq 50); do pid_of "$n" && break; sleep 0.1; done
    pid_of "$n" || fail "$n is not running at the end of the day"
  done
  held=$(holdings)
  if [ -z "$baseline" ]; then
    baseline=$held
  else
    read -r -a b <<<"$baseline"
    read -r -a h <<<"$held"
    labels=("message queues" "shared memory segments" "semaphore sets" "entries of /dev/shm" "files under /var/www" "kB under /var/www" "bytes of sornet.log")
    for i in 0 1 2 3 4; do
      [ "${h[i]}" -le "${b[i]}" ] || fail "${labels[i]}: ${h[i]}, the first day ended with ${b[i]}"
    done
    [ "${h[5]}" -le $((b[5] + 256)) ] || fail "${labels[5]}: ${h[5]}, the first day ended with ${b[5]}"
    [ "${h[6]}" -le 65536 ] || fail "${labels[6]}: ${h[6]}"
  fi
  log_lines=$(wc -l <"$R/var/log/messages")
  # The log per event stays what one picture and one transfer write.
  [ "$log_lines" -le $(( (k + 1) * 1500 )) ] || fail "the log took $log_lines lines in a day of $k events"
  restarts=$(( $(grep -c ' start ' "$out/starts") - starts_before - 2 * power_cycles_day ))
  host_now
  last_sample=$(tail -1 "$out/samples.tsv")
  IFS=$'\t' read -r _ _ _ s_rss s_fds _ l_rss _ <<<"$last_sample"
  out_h=0
  [ $out_from -ge 0 ] && out_h=$(( (out_to - out_from) / 3600 ))
  noise_h=0
  [ $noise_from -ge 0 ] && noise_h=$(( (noise_to - noise_from) / 3600 ))
  printf '%d\t%s\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%s\t%d\t%d\t%s\t%s\t%s\t%d\t%d\n' \
    "$day" "$(printf '%(%F)T' "$day_start")" "$taken_day" "$delivered_day" "$failed_picture_day" \
    "$failed_transfer_day" "$partial_day" "${kills_day[snapwright]}" "${kills_day[sornet]}" "${kills_day[lanbeacon]}" \
    "$restarts" "$power_cycles_day" "$visits_day" "${steps_day:--}" "$out_h" "$noise_h" "$s_rss" "$s_fds" "$l_rss" \
    "$log_lines" $((hn - wall_day)) >>"$out/days.tsv"
  tail -1 "$out/days.tsv"
  host_now
  if [ "$max_wall" -gt 0 ] && [ $((hn - wall_start)) -ge "$max_wall" ] && [ $day -lt $days ]; then
    echo "life: stopped after day $day of $days: --max-wall $max_wall s reached" | tee -a "$out/events.log"
    break
  fi
done

# Each daemon's resident size and descriptors over each of its lives (one pid, one life), from the
# tenth event of that life on, once its pools and caches are in use.
awk -F'\t' -v out="$out/checks.txt" '
  function judge(name, pid,    g, d) {
    if (n[name, pid] < 20) return
    g = last_rss[name, pid] - rss10[name, pid]
    d = last_fds[name, pid] - fds10[name, pid]
    printf "%s pid %s: %d events, resident %d kB at the 10th, %d kB at the last; descriptors %d, %d\n",
      name, pid, n[name, pid], rss10[name, pid], last_rss[name, pid], fds10[name, pid], last_fds[name, pid]
    if (g > 512 || d != 0)
      printf "%s pid %s grew: resident %+d kB, descriptors %+d over %d events\n", name, pid, g, d, n[name, pid] >> out
  }
  {
    for (i = 0; i < 2; i++) {
      name = i == 0 ? "sornet" : "lanbeacon"; pid = $(3 + 3 * i); rss = $(4 + 3 * i); fds = $(5 + 3 * i)
      if (pid == "-" || rss == "-") continue
      k = ++n[name, pid]
      if (k == 10) { rss10[name, pid] = rss; fds10[name, pid] = fds }
      last_rss[name, pid] = rss; last_fds[name, pid] = fds
      if (!((name, pid) in seen)) { seen[name, pid] = 1; order[++m] = name SUBSEP pid }
    }
  }
  END { for (j = 1; j <= m; j++) { split(order[j], p, SUBSEP); judge(p[1], p[2]) } }
' "$out/samples.tsv" >"$out/memory.txt"

{
  echo "failures by cause:"
  for c in "${!fail_cause[@]}"; do printf '  %-40s %d\n' "$c" "${fail_cause[$c]}"; done | sort
} >"$out/causes.txt"
awk -f "$here/life-svg.awk" "$out/days.tsv" "$out/samples.tsv" >"$out/life.svg"
cat "$out/causes.txt" "$out/memory.txt"
kill "$net_pid" 2>/dev/null
if [ -s "$out/checks.txt" ]; then
  echo "life: $(wc -l <"$out/checks.txt") checks failed (build/life/checks.txt):"
  head -20 "$out/checks.txt"
  exit 1
fi
echo "life: every check held"
