# demo: a banner above the picture and one written over it, drawn with the camera's bitmap fonts
set -euo pipefail

# Width x height from the first start-of-frame marker, walking the JPEG's segments.
jpeg_size() {
  local f=$1 pos=2 marker len
  while :; do
    marker=$(od -An -tx1 -j "$pos" -N 2 "$f" | tr -d ' \n')
    len=$(( $(od -An -tu1 -j $((pos + 2)) -N 1 "$f") * 256 + $(od -An -tu1 -j $((pos + 3)) -N 1 "$f") ))
    case "$marker" in
      ffc0|ffc1|ffc2)
        local h=$(( $(od -An -tu1 -j $((pos + 5)) -N 1 "$f") * 256 + $(od -An -tu1 -j $((pos + 6)) -N 1 "$f") ))
        local w=$(( $(od -An -tu1 -j $((pos + 7)) -N 1 "$f") * 256 + $(od -An -tu1 -j $((pos + 8)) -N 1 "$f") ))
        echo "${w} x ${h}"
        return ;;
      ff*) pos=$((pos + 2 + len)) ;;
      *) echo "unknown"; return ;;
    esac
  done
}

orva-capparam 0 >/dev/null
keep="${ORVA_SOURCE_DIR:-.}/build/demo"
mkdir -p "$keep"
for placement in TOP ITOP; do
  shot="$ORVA_ROOT/var/www/banner_${placement}.jpg"
  snapwright -q 90 -f "$shot" -p "$placement" -b "Station 12 - North gate: 'dry' & calm! ($placement)"
  cp "$shot" "$keep/banner_${placement}.jpg"
  echo "-p $placement: $(jpeg_size "$shot") pixels, picture: $keep/banner_${placement}.jpg"
done
echo "(TOP adds a black band of 40 rows above the 2592 x 1944 picture; ITOP writes over its top rows)"
