#!/bin/sh
# Redraws the icon files under icons/ from the mark painter. They are build
# inputs for packaging only: the program itself carries its window icon.
#   tools/make_icons.sh BUILD_DIR     (talvo_icon_gen must be built there)
set -eu
build=${1:?usage: tools/make_icons.sh BUILD_DIR}
gen="$build/tools/talvo_icon_gen"
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/icons"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
for size in 16 32 48 64 128 256; do
  "$gen" pam "$size" "$tmp/$size.pam"
  convert "$tmp/$size.pam" -strip "PNG32:$tmp/$size.png"
done
cp "$tmp/32.png" "$out/32x32.png"
cp "$tmp/128.png" "$out/128x128.png"
cp "$tmp/256.png" "$out/128x128@2x.png"
convert "$tmp/16.png" "$tmp/32.png" "$tmp/48.png" "$tmp/64.png" "$tmp/128.png" "$tmp/256.png" "$out/icon.ico"
"$gen" icns "$out/icon.icns" "icp4=$tmp/16.png" "icp5=$tmp/32.png" "icp6=$tmp/64.png" "ic07=$tmp/128.png" "ic08=$tmp/256.png"
