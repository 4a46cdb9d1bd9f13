#!/usr/bin/env bash
# Draws hoiku-claim.ico: a white 保 on a rounded orange square, at 16, 32, 48
# and 256 pixels (the 256 one stored as PNG, as Windows expects). The build
# uses the committed .ico; run this only to change it. Needs Debian's
# imagemagick and fonts-noto-cjk.
# Usage: packaging/windows/make-icon.sh [OUTPUT]   (default: beside this script)
set -euo pipefail
output=${1:-"$(dirname "$0")/hoiku-claim.ico"}
font=Noto-Sans-CJK-JP-Bold
if ! convert -list font | grep -q "Font: $font\$"; then
  echo "ImageMagick does not know the font $font (Debian package fonts-noto-cjk)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each size is drawn at 256 pixels and scaled down, so that all look alike;
# the small ones get a thicker stroke and a larger character to stay legible.
for size in 16 32 48 256; do
  case $size in
    16) radius=40 point=205 stroke=8 ;;
    32) radius=40 point=210 stroke=6 ;;
    *) radius=36 point=190 stroke=0 ;;
  esac
  convert -size 256x256 xc:none \
    -fill '#E8692A' -draw "roundrectangle 0,0 255,255 $radius,$radius" \
    -font "$font" -pointsize "$point" -fill white -stroke white -strokewidth "$stroke" \
    -gravity center -annotate +0+6 '保' \
    -resize "${size}x${size}" -strip "PNG32:$work/$size.png"
done
convert "$work/16.png" "$work/32.png" "$work/48.png" "$work/256.png" "$output"
echo "wrote $output ($(wc -c <"$output") bytes)"
