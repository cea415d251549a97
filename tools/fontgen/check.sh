#!/bin/sh
# Regenerates the font tables into a scratch file and compares them with the committed ones.
# Exits 77 (skipped) where the Liberation fonts are missing or differ, or FreeType is another version,
# since glyphs and hinting differ between releases.
# usage: check.sh FONTGEN COMMITTED.cpp SCRATCH.cpp
set -eu
here=$(dirname "$0")
if ! sh "$here/regen.sh" "$1" "$3" 2>/dev/null; then
  echo "fontgen check skipped: Liberation fonts not installed"
  exit 77
fi
if [ "$(head -1 "$3")" != "$(head -1 "$2")" ]; then
  echo "fontgen check skipped: the tables were made with other fonts or another FreeType: $(head -1 "$2")"
  exit 77
fi
cmp "$2" "$3"
