#!/usr/bin/env bash
# orva-sysinfo in a running simulated camera: reads, checked writes, the link copy, FRAM writes.
set -uo pipefail
failures=0
expect() {  # expect LEGEND EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then echo "FAIL: $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
refused() {  # refused LEGEND COMMAND...: the command must fail
  local legend=$1; shift
  if "$@" >/dev/null 2>&1; then echo "FAIL: $legend: accepted"; failures=$((failures + 1)); fi
}

expect "serial number" 1234 "$(orva-sysinfo get serial_number)"
orva-sysinfo set sensor_mode 0
expect "sensor mode set" 0 "$(orva-sysinfo get sensor_mode)"
refused "byte out of range" orva-sysinfo set sensor_mode 256
expect "sensor mode kept" 0 "$(orva-sysinfo get sensor_mode)"
model=$(orva-sysinfo get model_text)
refused "text longer than its field" orva-sysinfo set model_text "$(printf 'x%.0s' $(seq 32))"
expect "model text kept" "$model" "$(orva-sysinfo get model_text)"
expect "link copy port" 2 "$(orva-sysinfo get link.SN_sornetport)"
refused "link copy has no local fields" orva-sysinfo get link.serial_number
refused "unknown field" orva-sysinfo get no_such_field
orva-sysinfo set gps_latitude 12.25
orva-sysinfo fram-write gps_latitude >/dev/null
expect "latitude in FRAM" 12.25 "$(od -An -t f8 -j $((256 + 10688)) -N 8 "$ORVA_ROOT/var/fram.bin" | tr -d ' ')"
expect "serial through system_server" 1234 "$(orva-sysinfo serial)"
expect "dump lists every field" "$(orva-sysinfo list | wc -l)" "$(orva-sysinfo dump sysinfo local | wc -l)"

echo "$failures failures"
[ $failures -eq 0 ]
