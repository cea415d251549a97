#!/usr/bin/env bash
# orva-sim itself: exit status, the simulation root's lifetime, bad arguments, and a killed run
# leaving no process behind.
set -uo pipefail
launcher=$1
bindir=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$launcher" --bare --bindir "$bindir" -- bash -c 'echo "$ORVA_ROOT" >"$1"; test -f "$ORVA_ROOT/etc/fwversion.txt"; exit 7' _ "$work/root"
[ $? -eq 7 ] || fail "the command's exit status is not returned"
root=$(cat "$work/root")
[ -n "$root" ] && [ ! -e "$root" ] || fail "simulation root $root left behind"

ORVA_KEEP_ROOT=1 "$launcher" --bare --bindir "$bindir" -- bash -c 'echo "$ORVA_ROOT" >"$1"' _ "$work/kept" 2>/dev/null
kept=$(cat "$work/kept")
[ -d "$kept/var/www" ] || fail "ORVA_KEEP_ROOT=1 did not keep the root"
rm -rf "$kept"

"$launcher" --bare --bindir "$bindir" --with ../etc -- true 2>/dev/null
[ $? -eq 2 ] || fail "a peer name with a path was accepted"
"$launcher" --bare --bindir "$bindir/no-such-dir" -- true 2>/dev/null
[ $? -eq 2 ] || fail "a missing bin folder was accepted"

# A run removes the roots that killed runs left behind, and only those: not a live run's (its owner
# holds the lock), not one kept on purpose, not one without an owner file.
tmp="$work/tmp"
for d in killed live kept unknown; do mkdir -p "$tmp/orva-sim.$d/run"; done
: >"$tmp/orva-sim.killed/.owner"
: >"$tmp/orva-sim.kept/.owner"
: >"$tmp/orva-sim.kept/.kept"
(exec {l}>"$tmp/orva-sim.live/.owner"; flock "$l"; exec sleep 300) &
holder=$!
for _ in $(seq 200); do flock -n "$tmp/orva-sim.live/.owner" true 2>/dev/null || break; sleep 0.05; done
TMPDIR=$tmp "$launcher" --bare --bindir "$bindir" -- true
[ ! -e "$tmp/orva-sim.killed" ] || fail "the root of a killed run was left behind"
for d in live kept unknown; do
  [ -d "$tmp/orva-sim.$d/run" ] || fail "the $d root was removed"
done
[ -z "$(find "$tmp" -maxdepth 1 -name 'orva-sim.*' ! -name 'orva-sim.killed' ! -name 'orva-sim.live' \
        ! -name 'orva-sim.kept' ! -name 'orva-sim.unknown')" ] || fail "the run left its own root behind"
kill "$holder"
wait "$holder" 2>/dev/null

if [ "$(id -u)" -eq 0 ]; then
  # A run killed outright takes its daemons with it (they die with its PID namespace).
  "$launcher" --full --bindir "$bindir" -- bash -c 'echo "$ORVA_ROOT" >"$1.tmp"; mv "$1.tmp" "$1"; exec sleep 300' _ "$work/live" &
  pid=$!
  for _ in $(seq 600); do [ -e "$work/live" ] && break; sleep 0.05; done
  live=$(cat "$work/live" 2>/dev/null)
  if [ -z "$live" ]; then
    fail "the full camera never ran its command"
  else
    ps -eo args | grep -F "$live/run/" | grep -vq grep || fail "no daemon of the run was seen"
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null
    gone=0
    for _ in $(seq 200); do
      ps -eo args | grep -F "$live/run/" | grep -vq grep || { gone=1; break; }
      sleep 0.05
    done
    [ $gone -eq 1 ] || fail "daemons outlived a killed run"
    # The next run removes the root the killed one left.
    "$launcher" --bare --bindir "$bindir" -- true
    [ ! -e "$live" ] || { fail "the root of a killed run was not removed by the next run"; rm -rf "$live"; }
  fi
fi

echo "$failures failures"
[ $failures -eq 0 ]
