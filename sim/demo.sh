#!/usr/bin/env bash
# The demo inside a simulated camera (started by ./run demo). Each step is one file of sim/demo.d,
# run in name order, showing one job of the camera.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
echo "== simulated camera at $ORVA_ROOT"
for step in "$here"/demo.d/*.sh; do
  [ -f "$step" ] || continue
  echo
  echo "== $(sed -n 's/^# demo: //p' "$step" | head -1)"
  bash "$step"
done
echo
echo "== demo finished"
