# demo: a picture travels to the datalogger: taken with a banner, requested by system_server, sent by sornet, checked on both sides, clock synchronised
set -euo pipefail
src=${ORVA_SOURCE_DIR:-.}
name=p000001.jpg
shot="$ORVA_ROOT/var/www/$name"
snapwright -q 90 -f "$shot" -p BOTTOM -b "Mast 3 south - on its way to the datalogger"
echo "picture: $shot ($(stat -c %s "$shot") bytes)"

# A fresh datalogger on the line (the one of the link step is done), its clock an hour ahead of
# the camera's so that the synchronisation after the transfer shows; its progress line on our output.
old="$ORVA_ROOT/run/datalogger.pid"
[ -f "$old" ] && kill "$(cat "$old")" 2>/dev/null || true
ORVA_DATALOGGER_ARGS="--progress --clock-offset 3600" ORVA_DATALOGGER_OUTPUT=/dev/stdout \
  "$src/sim/peers/datalogger/start"
sornet &
sornet_pid=$!
trap 'kill "$sornet_pid" 2>/dev/null || true' EXIT

echo "system_server requests the transfer of $name:"
status=0
system_server --request-transfer "$shot" "$name" --timeout 600 || status=$?
stored="$ORVA_ROOT/var/datalogger/0002_$name"
echo "checksums, camera side and datalogger side:"
sha256sum "$shot" "$stored"
echo "link log file (/var/www/sornet.log):"
sed 's/^/  /' "$ORVA_ROOT/var/www/sornet.log"
echo "camera clock after the synchronisation: $(cat "$ORVA_ROOT/var/clock" 2>/dev/null || echo 'not set')"
echo "datalogger clock:                       $(date -u -d '+1 hour' '+%Y-%m-%d %H:%M:%S') (UTC)"
[ "$status" -eq 0 ] && cmp -s "$shot" "$stored"
