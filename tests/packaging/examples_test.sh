#!/usr/bin/env bash
# The start-up examples of the package's documentation (packaging/examples): the init script starts
# sornet again after it ends with status 0 by itself, passes lanbeacon its options, reports its
# state, and stops everything it started; the systemd units parse and restart sornet always.
# The daemons are stand-ins that record their starts: the script's own behaviour is under test.
set -euo pipefail
examples=$1
t=$(mktemp -d)
init="$t/orva.init"
cleanup() {
  ORVA_BINDIR="$t/bin" ORVA_RUNDIR="$t/run" ORVA_DEFAULTS="$t/default" sh "$init" stop >/dev/null 2>&1 || true
  rm -rf "$t"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# Waits (at most 10 s) until the condition, evaluated anew each time, holds.
until_true() {
  local i
  for i in $(seq 100); do eval "$1" && return 0; sleep 0.1; done
  return 1
}
lines() { [ -f "$1" ] && wc -l <"$1" || echo 0; }

cp "$examples/orva.init" "$init"
mkdir -p "$t/bin" "$t/run"
# sornet's stand-in ends by itself with status 0 at once, as after a committed settings change.
cat >"$t/bin/sornet" <<STUB
#!/bin/sh
echo \$\$ >>"$t/sornet.starts"
sleep 0.2
exit 0
STUB
# lanbeacon's runs until it is killed.
cat >"$t/bin/lanbeacon" <<STUB
#!/bin/sh
echo "\$*" >>"$t/lanbeacon.args"
exec sleep 1000
STUB
chmod +x "$t/bin/sornet" "$t/bin/lanbeacon"
printf 'LANBEACON_ARGS="-i eth7"\nRESTART_DELAY=0.1\n' >"$t/default"
run_init() { ORVA_BINDIR="$t/bin" ORVA_RUNDIR="$t/run" ORVA_DEFAULTS="$t/default" sh "$init" "$@"; }

# -- the init script
run_init status >/dev/null && fail "status says running before start"
run_init start >/dev/null || fail "start failed"
until_true '[ "$(lines "$t/sornet.starts")" -ge 3 ]' || fail "sornet was not started again after status 0 ($(lines "$t/sornet.starts") starts)"
until_true '[ -s "$t/lanbeacon.args" ]' || fail "lanbeacon was not started"
[ "$(cat "$t/lanbeacon.args")" = "-i eth7" ] || fail "lanbeacon got '$(cat "$t/lanbeacon.args")'"
out=$(run_init start) || fail "a second start failed"
[ "$(printf '%s\n' "$out" | grep -c 'already running')" -eq 2 ] || fail "a second start did not see both running: $out"
run_init status >/dev/null || fail "status does not say running"
loops="$(cat "$t/run/orva-sornet.pid") $(cat "$t/run/orva-lanbeacon.pid")"
beacon=$(cat "$t/run/orva-lanbeacon.child")
run_init stop >/dev/null || fail "stop failed"
for p in $loops $beacon; do
  ! kill -0 "$p" 2>/dev/null || fail "process $p is still running after stop"
done
run_init status >/dev/null && fail "status says running after stop"
[ "$(lines "$t/lanbeacon.args")" -eq 1 ] || fail "lanbeacon was started $(lines "$t/lanbeacon.args") times"
n=$(lines "$t/sornet.starts")
sleep 0.5
[ "$(lines "$t/sornet.starts")" -eq "$n" ] || fail "sornet was started again after stop"
echo "init script: sornet started $n times, stop left nothing running"

# -- the systemd units, where systemd's checker is installed
grep -qx 'Restart=always' "$examples/sornet.service" || fail "sornet.service does not restart always"
if command -v systemd-analyze >/dev/null; then
  mkdir "$t/units"
  for u in sornet lanbeacon; do
    # The checker wants the programs to exist; any executable stands in for them.
    sed "s|/usr/bin/$u|/bin/true|" "$examples/$u.service" >"$t/units/$u.service"
  done
  out=$(systemd-analyze verify --man=no "$t/units/sornet.service" "$t/units/lanbeacon.service" 2>&1) ||
    fail "systemd-analyze: $out"
  [ -z "$out" ] || fail "systemd-analyze: $out"
  echo "systemd units: verified"
else
  echo "systemd units: systemd-analyze not installed, not verified"
fi
