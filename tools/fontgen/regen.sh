#!/bin/sh
# Renders the camera's bitmap fonts from the installed Liberation Sans and Liberation Mono.
# usage: regen.sh FONTGEN OUTPUT.cpp
set -eu
sans=$(fc-match -f '%{file}' 'Liberation Sans:style=Regular')
mono=$(fc-match -f '%{file}' 'Liberation Mono:style=Regular')
# fc-match falls back to any font; the widths only hold for these two.
case "$sans" in *LiberationSans-Regular.ttf) ;; *) echo "regen.sh: Liberation Sans not installed (fonts-liberation)" >&2; exit 1 ;; esac
case "$mono" in *LiberationMono-Regular.ttf) ;; *) echo "regen.sh: Liberation Mono not installed (fonts-liberation)" >&2; exit 1 ;; esac
exec "$1" "$sans" "$mono" "$2"
