#!/usr/bin/env bash
# The demo inside a simulated camera (started by ./run demo): each step shows one job of the camera.
set -euo pipefail
echo "== simulated camera at $ORVA_ROOT"
