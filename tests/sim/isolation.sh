#!/usr/bin/env bash
# Two simulated cameras at once: each sets its own serial number while the other runs, and each
# reads back only its own.
set -euo pipefail
launcher=$1
bindir=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: separate cameras need IPC namespaces (root)"
  exit 77
fi
sync=$(mktemp -d)
trap 'rm -rf "$sync"' EXIT

# camera SERIAL OTHER: both steps wait (bounded) for the other camera to reach the same step.
camera() {
  "$launcher" --full --bindir "$bindir" -- bash -c '
    set -e
    await() { for _ in $(seq 1200); do [ -e "$1" ] && return 0; sleep 0.05; done; echo "timed out on $1" >&2; exit 3; }
    orva-sysinfo set serial_number "$1"
    touch "$3/$1.set"; await "$3/$2.set"
    orva-sysinfo get serial_number
    touch "$3/$1.read"; await "$3/$2.read"
  ' camera "$1" "$2" "$sync"
}

camera 1111 2222 >"$sync/a.out" &
a=$!
camera 2222 1111 >"$sync/b.out" &
b=$!
status=0
wait $a || status=1
wait $b || status=1
echo "camera A read $(cat "$sync/a.out"), camera B read $(cat "$sync/b.out")"
[ $status -eq 0 ] && [ "$(cat "$sync/a.out")" = 1111 ] && [ "$(cat "$sync/b.out")" = 2222 ]
