#!/usr/bin/env bash
# One run of the bus benchmark, on the datalogger's side of sim/orva-net: every camera gets a file
# of SIZE bytes of its own, all transfers are requested at once, and OUT gets one line per camera:
#   cam K ADDR STATUS DONE_S IDENTICAL CPU_S PEAK_KB
# (DONE_S: seconds from the common start to its status; CPU_S and PEAK_KB: the camera's processes,
# summed), and the bus's record beside it as OUT.record.
set -uo pipefail
size=$1 out=$2
net=$ORVA_NET_ROOT
cams=$(find "$net" -maxdepth 1 -name 'cam*' -type d | wc -l)
for ((k = 1; k <= cams; k++)); do
  orva-net exec "$k" -- bash -c 'head -c "$1" /dev/urandom >"$ORVA_ROOT/var/www/bench.bin"' _ "$size"
done
: >"$out"
t0=$(date +%s.%N)
for ((k = 1; k <= cams; k++)); do
  (st=0
   orva-net exec "$k" -- bash -c 'system_server --request-transfer "$ORVA_ROOT/var/www/bench.bin" bench.bin --timeout 3000' \
     >/dev/null 2>&1 || st=$?
   echo "$k $st $(echo "$(date +%s.%N) - $t0" | bc)" >"$net/cam$k/done") &
done
wait
for ((k = 1; k <= cams; k++)); do
  read -r _ st done <"$net/cam$k/done"
  addr=$((k + 1))
  croot=$(sed -n 's/^ORVA_ROOT=//p' "$net/cam$k/env")
  same=0
  cmp -s "$croot/var/www/bench.bin" "$net/var/datalogger/$(printf '%04d' "$addr")_bench.bin" && same=1
  # CPU seconds and peak resident size of every process in the camera's PID namespace.
  read -r cpu kb < <(orva-net exec "$k" -- bash -c '
    t=0 m=0 hz=$(getconf CLK_TCK)
    for d in /proc/[0-9]*; do
      s=$(cut -d" " -f14,15 "$d/stat" 2>/dev/null) || continue
      t=$((t + ${s% *} + ${s#* }))
      h=$(awk "/^VmHWM:/ {print \$2}" "$d/status" 2>/dev/null)
      m=$((m + ${h:-0}))
    done
    echo "$(echo "scale=3; $t / $hz" | bc) $m"')
  echo "cam $k $addr $st $done $same $cpu $kb" >>"$out"
done
cp "$net/bus/record" "$out.record"
