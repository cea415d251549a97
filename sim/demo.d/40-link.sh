# demo: sornet and the field datalogger: hello exchange and table variables set over the serial line
set -euo pipefail
src=${ORVA_SOURCE_DIR:-.}
events="$ORVA_ROOT/var/log/datalogger"
# The datalogger broadcasts until sornet answers with a hello request, then sets two variables.
ORVA_DATALOGGER_ARGS="--broadcast --set ORVAGPSLatitude=f:46.80311 --set ORVAStillBanner1=s:Mast_3_south" \
  "$src/sim/peers/datalogger/start"
sornet &
sornet_pid=$!
for _ in $(seq 200); do
  [ "$(grep -c 'set-variable-response' "$events" 2>/dev/null || true)" -ge 2 ] && break
  grep -q 'no hello request' "$events" 2>/dev/null && break
  sleep 0.1
done
kill "$sornet_pid" 2>/dev/null || true
wait "$sornet_pid" 2>/dev/null || true
echo "datalogger side:"
cat "$events"
echo "sornet log:"
grep ' sornet\[' "$ORVA_ROOT/var/log/messages" |
  grep -E 'Opening sornet port|Port ==|hello response|Set ORVA' || true
grep -q 'Got hello response' "$ORVA_ROOT/var/log/messages" && grep -q 'Set ORVAGPSLatitude' "$ORVA_ROOT/var/log/messages"
