# demo: a vegetation-index (NDVI) picture, from two frames taken in each position of the infrared-cut filter
set -euo pipefail
orva-capparam 0 >/dev/null
# The scene's ground truth (this also builds the scene, so the picture's time is the camera's own).
orva-scene
truth=$(orva-scene --vegetation-percent)
# A fresh settle cycle, released at once, as the camera's peers prepare an NDVI picture: the pair is
# taken at an exposure settled with the filter out.
orva-sysinfo set exposure_stable 0 >/dev/null
orva-sysinfo set exposure_done 0 >/dev/null
orva-sysinfo set exposure_go 1 >/dev/null
shot="$ORVA_ROOT/var/www/ndvi.jpg"
snapwright -i -q 90 -f "$shot" -p BOTTOM -b "ORVA demo NDVI $(date -u '+%Y-%m-%d %H:%M UTC')"
keep="${ORVA_SOURCE_DIR:-.}/build/demo"
mkdir -p "$keep"
cp "$shot" "$keep/ndvi.jpg"
printf 'vegetation: published %.1f %%, true share of the scene %.1f %%\n' \
  "$(orva-sysinfo get vegetation_percent)" "$truth"
printf 'mean NDVI: %.3f\n' "$(orva-sysinfo get ndvi_average)"
echo "picture: $keep/ndvi.jpg (false colours: vegetation yellow to red, water and sky blue; legend at the bottom)"
if command -v exiftool >/dev/null; then
  exiftool -S -ImageSize '-MakerNote*' "$keep/ndvi.jpg"
fi
