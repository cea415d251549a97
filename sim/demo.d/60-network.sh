# demo: a datalogger network: two cameras and the datalogger on one RS-485 bus, every picture collected, the bus drawn
set -euo pipefail
src=${ORVA_SOURCE_DIR:-.}
keep="$src/build/demo/network"
rm -rf "$keep"
mkdir -p "$keep"
# The network's cameras are cameras of their own, beside this one; the same programs run them.
bindir=$(dirname "$(command -v sornet)")
"$src/sim/orva-net" --cameras 2 --bindir "$bindir" -- bash "$src/sim/network-scenario.sh" "$keep"
echo "kept in $keep: $(cd "$keep" && ls | tr '\n' ' ')"
