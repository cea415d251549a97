# demo: lanbeacon announces the camera; a real SSDP client (gssdp-discover) finds it and curl fetches its description
# The camera and the client get network namespaces of their own joined by a veth pair, so the
# advertisements never leave this machine. Without them the step is skipped: lanbeacon on the
# host's own network would announce the camera to the whole LAN.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ "$(id -u)" -ne 0 ] || ! unshare --net true 2>/dev/null; then
  echo "skipped: network namespaces need root and a kernel that allows them here"
  exit 0
fi
for tool in gssdp-discover curl; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (./run deps)"; exit 0; }
done

pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  [ -f "$ORVA_ROOT/run/web.pid" ] && kill "$(cat "$ORVA_ROOT/run/web.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

# Each namespace lives as long as the sleeper that made it.
unshare --net sleep infinity & cam=$!; pids+=("$cam")
unshare --net sleep infinity & cli=$!; pids+=("$cli")
in_cam() { nsenter --net="/proc/$cam/ns/net" "$@"; }
in_cli() { nsenter --net="/proc/$cli/ns/net" "$@"; }
for _ in $(seq 100); do
  [ "$(readlink /proc/$cam/ns/net)" != "$(readlink /proc/$$/ns/net)" ] &&
    [ "$(readlink /proc/$cli/ns/net)" != "$(readlink /proc/$$/ns/net)" ] && break
  sleep 0.05
done

in_cam ip link set lo up
in_cam ip link add cam0 type veth peer name cli0
in_cam ip link set cli0 netns "$cli"
in_cam ip addr add 192.0.2.1/24 dev cam0
in_cam ip link set cam0 up
in_cam ip route add 224.0.0.0/4 dev cam0
in_cli ip link set lo up
in_cli ip addr add 192.0.2.2/24 dev cli0
in_cli ip link set cli0 up
in_cli ip route add 224.0.0.0/4 dev cli0

in_cam "$here/../peers/web/start"
in_cam lanbeacon -i cam0 & pids+=($!)
for _ in $(seq 200); do
  grep -q 'lanbeacon.*UPNP running on' "$ORVA_ROOT/var/log/messages" 2>/dev/null && break
  sleep 0.05
done

echo "gssdp-discover on the client's side (3 s):"
found=$(in_cli gssdp-discover -i cli0 -t upnp:rootdevice -m available -n 3 2>&1 || true)
echo "$found"
location=$(sed -n 's/^ *Location: *//p' <<<"$found" | head -1)
if [ -z "$location" ]; then
  echo "the client did not find the camera"
  exit 1
fi
echo
echo "curl $location:"
in_cli curl -sS --max-time 10 "$location"
echo
echo
echo "lanbeacon log:"
grep 'lanbeacon' "$ORVA_ROOT/var/log/messages"
