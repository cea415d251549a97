# demo: take a still picture with snapwright
set -euo pipefail
shot="$ORVA_ROOT/var/www/snapshot.jpg"
snapwright -q 90 -f "$shot" -p BOTTOM -b "ORVA demo $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "snapwright exit status: 0"
# The simulation root goes away after the demo: keep the picture in the build folder.
keep="${ORVA_SOURCE_DIR:-.}/build/demo"
mkdir -p "$keep"
cp "$shot" "$keep/snapshot.jpg"
echo "picture: $keep/snapshot.jpg ($(stat -c %s "$keep/snapshot.jpg") bytes)"
if command -v exiftool >/dev/null; then
  exiftool -S -Make -Model -Software -Artist -ImageSize -ExifImageWidth -ExifImageHeight \
    -GPSPosition -DateTimeOriginal '-MakerNote*' "$keep/snapshot.jpg"
fi
echo "last log lines of snapwright:"
grep 'snapwright' "$ORVA_ROOT/var/log/messages" | tail -n 4
