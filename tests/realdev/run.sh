#!/usr/bin/env bash
# Runs the real-device harness: the camera's build installed into a stage of its own, then the test
# program inside `sim/orva-sim --camera-paths` with the installed programs first on PATH. Afterwards
# the host must hold none of the camera's queues, segments or named semaphores that it did not hold
# before: the programs reach them only inside the run's own namespaces.
#
#   run.sh BUILD STAGE RUNTIME_DIR TEST_PROGRAM [EMULATOR ARGS...]
#
# BUILD: the real-device build to install; RUNTIME_DIR: where the stand-ins are (bin or emu-bin);
# EMULATOR: runs the installed programs and the test program (the ARM build on a PC). Status 77
# (skipped) when there is no such build or the namespaces cannot be made.
set -euo pipefail
[ $# -ge 4 ] || { echo "usage: run.sh BUILD STAGE RUNTIME_DIR TEST_PROGRAM [EMULATOR ARGS...]" >&2; exit 2; }
build=$1 stage=$2 runtime=$3 program=$4
shift 4
repo=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../.." && pwd)

if [ ! -x "$build/bin/sornet" ] || [ ! -f "$build/cmake_install.cmake" ]; then
  echo "realdev: skipped: no real-device build in $build (./run test --linux builds it)" >&2
  exit 77
fi
rm -rf "$stage"
# Stripped, as the packages hold them: the files are the packages' own, byte for byte.
DESTDIR="$stage/root" cmake --install "$build" --prefix /usr --strip >/dev/null
# What tests start by name: the installed programs, or launchers that run them through the emulator.
mkdir "$stage/bin"
for p in "$stage"/root/usr/bin/*; do
  n=${p##*/}
  if [ $# -gt 0 ]; then
    { printf '#!/bin/sh\nexec'; printf ' "%s"' "$@" -0 "$n" "$p"; printf ' "$@"\n'; } >"$stage/bin/$n"
    chmod 755 "$stage/bin/$n"
  else
    ln -s "$p" "$stage/bin/$n"
  fi
done

# The camera's fixed System V keys and named semaphores, as the host holds them.
host_objects() {
  local k
  for k in 0x00004adf 0x000036f9 0x00008a23 0x0000a1bd 0x0000a1be; do
    ipcs -q | awk '{print $1}' | grep -qix "$k" && echo "queue $k"
  done
  for k in 0x000036f9 0x000036fa 0x0000a1bd 0xa1b2c3d4; do
    ipcs -m | awk '{print $1}' | grep -qix "$k" && echo "segment $k"
  done
  ls /dev/shm 2>/dev/null | grep '^sem\.sem_sornet' | sed 's/^/semaphore /'
  return 0
}
before=$(host_objects)

status=0
"$repo/sim/orva-sim" --full --camera-paths --camera-bindir "$stage/bin" --bindir "$runtime" -- \
  "$@" "$program" || status=$?

left=$(comm -13 <(echo "$before" | sort) <(host_objects | sort))
if [ -n "$left" ]; then
  echo "realdev: left behind on the host:" >&2
  echo "$left" >&2
  status=1
fi
exit $status
