#!/usr/bin/env bash
# The datalogger network at work, run on the datalogger's side of sim/orva-net:
#   sim/orva-net --cameras N -- bash sim/network-scenario.sh [OUTDIR]
# A short configuration frame before any camera has spoken, answered by none; a
# broadcast answered by every camera; a variable set on one camera only; a picture with its own
# banner in every camera, all transfers requested at once and every picture stored whole under its
# node's name; orva-config on the bus's endpoint reaching one camera (full frames) and none (a short
# frame); the bus drawn as OUTDIR/bus.svg. Ends with status 1 and a FAIL line per broken promise.
set -uo pipefail
: "${ORVA_NET_ROOT:?run inside sim/orva-net}"
out=${1:-$ORVA_NET_ROOT}
mkdir -p "$out"
net=$ORVA_NET_ROOT
events="$net/var/log/datalogger"
control="$net/run/datalogger.control"
record="$net/bus/record"
cams=$(find "$net" -maxdepth 1 -name 'cam*' -type d | wc -l)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
addr() { echo $(($1 + 1)); }
cam_root() { sed -n 's/^ORVA_ROOT=//p' "$net/cam$1/env"; }
# Waits (at most $2 s) for an event line matching $1 that came after line $3 of the event log.
await_event() {
  local pattern=$1 limit=$2 from=${3:-0} i
  for ((i = 0; i < limit * 20; i++)); do
    tail -n +"$((from + 1))" "$events" | grep -q -- "$pattern" && return 0
    sleep 0.05
  done
  return 1
}
lines() { wc -l <"$1"; }

all=""
for ((k = 1; k <= cams; k++)); do all+=" $(addr "$k")"; done
echo "network: $cams cameras at node addresses$all, the datalogger at 1"

# 0. A technician's short configuration frame (it names no node) before any camera has spoken: no
# driver filters yet (each does from its camera's first frame on), so only the cameras' links
# decide, and on RS-485 they take configuration only when it is addressed to them or broadcast.
from=$(lines "$record")
before=$failures
if orva-config --port "$net/bus/endpoint" --own 4000 --short --timeout 2 get 6 >"$net/short.out" 2>&1; then
  fail "a short frame before any camera spoke was answered ($(head -1 "$net/short.out" | tr -s ' '))"
fi
answers=$(tail -n +"$((from + 1))" "$record" | awk '$1 == "tx" && $4 != "endpoint" {print $4}' | sort -u | tr '\n' ' ')
[ -z "$answers" ] || fail "cameras sent after a short frame before any camera spoke: $answers"
[ "$failures" -ne "$before" ] || echo "orva-config --short before any camera spoke: no camera answers"

# 1. Who is on the bus.
# A datalogger broadcasts now and then until every node it expects has answered.
for _ in $(seq 20); do
  echo broadcast >"$control"
  await_event "hello table:$all\$" 1 && break
done
if await_event "hello table:$all\$" 1; then
  echo "broadcast: every camera answered (hello table:$all)"
else
  fail "hello table is not:$all ($(grep 'hello table' "$events" | tail -1))"
fi

# 2. A variable set on the last camera only.
target=$(addr "$cams")
from=$(lines "$events")
echo "set $target ORVAGPSLatitude=f:-33.25" >"$control"
await_event "rx set-variable-response result=0 from=$target" 20 "$from" || fail "no set-variable response from $target"
for ((k = 1; k <= cams; k++)); do
  v=$(orva-net exec "$k" -- orva-sysinfo get gps_latitude)
  if [ "$(addr "$k")" = "$target" ]; then
    [[ "$v" == -33.25* ]] || fail "camera at $target has latitude $v, not -33.25"
  else
    [[ "$v" != -33.25* ]] || fail "camera at $(addr "$k") took a variable set for $target"
  fi
done
echo "set-variable: ORVAGPSLatitude -33.25 on node $target only"

# 3. A picture in every camera, each with its own banner, under the same name.
name=picture.jpg
for ((k = 1; k <= cams; k++)); do
  orva-net exec "$k" -- bash -c 'snapwright -q 10 -f "$ORVA_ROOT/var/www/$1" -p BOTTOM -b "$2"' _ "$name" \
    "Camera $k - node $(addr "$k")" &
done
wait
# Every system_server asks for its transfer at the same moment.
start=$(date +%s.%N)
declare -A tpid
for ((k = 1; k <= cams; k++)); do
  orva-net exec "$k" -- bash -c 'system_server --request-transfer "$ORVA_ROOT/var/www/$1" "$1" --timeout 600' _ \
    "$name" >"$net/cam$k/transfer" 2>&1 &
  tpid[$k]=$!
done
for ((k = 1; k <= cams; k++)); do
  st=0
  wait "${tpid[$k]}" || st=$?
  [ "$st" -eq 0 ] || fail "camera $k: transfer status not 0 ($(tail -1 "$net/cam$k/transfer"))"
done
secs=$(echo "$(date +%s.%N) - $start" | bc)
total=0
for ((k = 1; k <= cams; k++)); do
  mine="$(cam_root "$k")/var/www/$name"
  stored="$net/var/datalogger/$(printf '%04d' "$(addr "$k")")_$name"
  if cmp -s "$mine" "$stored"; then
    total=$((total + $(stat -c %s "$stored")))
    echo "camera $k: $(basename "$stored") $(stat -c %s "$stored") bytes, sha256 $(sha256sum <"$stored" | cut -c1-16), identical"
    cp "$stored" "$out/"
  else
    fail "camera $k: $stored is not its picture"
  fi
done
leftover=$(find "$net/var/datalogger" -name '*.part' | wc -l)
[ "$leftover" -eq 0 ] || fail "$leftover partial files stored"
! grep -q 'file broken\|file incomplete' "$events" || fail "the datalogger saw a broken file"
printf 'transfers: %d bytes in %.1f s, all requested at once\n' "$total" "$secs"

# 4. A technician on the bus's endpoint: full frames reach the one camera they address.
from=$(lines "$record")
port="$net/bus/endpoint"
if orva-config --port "$port" --own 4000 --camera "$target" --timeout 5 get 6 set 6=4 get 6 close >"$net/config.out" 2>&1; then
  sed 's/^/  orva-config: /' "$net/config.out"
  grep -q '^6 .* 4$' "$net/config.out" || grep -qw 4 "$net/config.out" || fail "setting 6 did not read back as 4"
else
  fail "orva-config could not reach camera $target: $(tail -1 "$net/config.out")"
fi
others=$(tail -n +"$((from + 1))" "$record" | awk -v t="$target" '$1 == "tx" && $4 != "endpoint" && $4 != t' | wc -l)
[ "$others" -eq 0 ] || fail "$others frames from other nodes while orva-config spoke to $target"
echo "orva-config (full frames, --camera $target): only node $target answered"
# A short frame carries no address: every camera's driver drops it.
from=$(lines "$record")
if orva-config --port "$port" --own 4000 --short --timeout 1 get 6 >/dev/null 2>&1; then
  fail "a short frame on the bus was answered"
fi
answers=$(tail -n +"$((from + 1))" "$record" | awk '$1 == "tx" && $4 != "endpoint"' | wc -l)
[ "$answers" -eq 0 ] || fail "$answers frames answered a short frame"
echo "orva-config --short: no camera answers a short frame on the bus"

# 5. The bus, drawn.
if orva-busview "$record" >"$out/bus.svg"; then
  collisions=$(awk '$1 == "tx" && $5 == 1' "$record" | wc -l)
  echo "bus picture: $out/bus.svg ($(grep -c '^tx' "$record") transmissions, $collisions collided)"
else
  fail "orva-busview could not draw the bus"
fi

[ "$failures" -eq 0 ]
