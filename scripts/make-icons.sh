#!/usr/bin/env bash
# Renders the one source drawing data/icons/source.mvg into every picture the
# program carries, and writes them next to the sources (the outputs are
# committed; run this again only after changing the drawing):
#   data/icons/hicolor/SIZE/apps/com.nurelo.tandrel.png            the desktop icon theme's
#       sizes, each also at scale 2 (SIZE@2) for HiDPI desktops, installed as is
#   data/icons/icon.icns (png2icns) data/icons/icon.ico                macOS / Windows icons
#   data/icons/32x32.rgba                                         window icon, raw RGBA, 4096 bytes
#   ui/public/favicon.ico   page icon: six PNG images, 16 24 32 48 64 256
#   ui/public/logo.jpg      brand picture: square JPEG on the #ffca35 ground
# Needs ImageMagick (/usr/bin/convert; /usr/local/bin/convert may be a stub),
# icnsutils (png2icns) and node (for the few bytes of the .ico directory).
# The outputs are byte-for-byte reproducible: no dates or other metadata.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
convert=/usr/bin/convert
src="$root/data/icons/source.mvg"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# PNG output without time stamps or other text chunks.
png_opts=(-strip -define png:exclude-chunks=date,time,tEXt,zTXt,iTXt -define png:color-type=6 -depth 8)

# 1. Render the drawing once, large (1024 px: viewbox units at 96 dpi).
"$convert" -background none -density 96 "mvg:$src" "${png_opts[@]}" "PNG32:$tmp/master.png"

# 2. Every square size, downscaled from the master.
for s in 16 22 24 32 44 48 64 96 128 256 512; do
  "$convert" "$tmp/master.png" -filter Lanczos -resize "${s}x${s}" "${png_opts[@]}" "PNG32:$tmp/$s.png"
done

# 3. The desktop icon theme: every size of hicolor's application directories
#    that a launcher, panel or task switcher asks for, at scale 1 and 2.
rm -rf "$root/data/icons/hicolor"
for s in 16 22 24 32 48 64 128 256 512; do
  mkdir -p "$root/data/icons/hicolor/${s}x${s}/apps"
  cp "$tmp/$s.png" "$root/data/icons/hicolor/${s}x${s}/apps/com.nurelo.tandrel.png"
  [ "$s" -eq 512 ] && continue
  mkdir -p "$root/data/icons/hicolor/${s}x${s}@2/apps"
  cp "$tmp/$((s * 2)).png" "$root/data/icons/hicolor/${s}x${s}@2/apps/com.nurelo.tandrel.png"
done
png2icns "$root/data/icons/icon.icns" "$tmp/16.png" "$tmp/32.png" "$tmp/48.png" \
  "$tmp/128.png" "$tmp/256.png" "$tmp/512.png" >/dev/null
"$convert" "$tmp/32.png" -depth 8 "RGBA:$root/data/icons/32x32.rgba"

# 4. Icon containers with PNG images inside (ImageMagick would store the sizes
#    under 256 as BMP): header, one 16-byte entry per image, then the PNGs.
write_ico() {
  node - "$1" "${@:2}" <<'JS'
const fs = require('fs');
const [out, ...files] = process.argv.slice(2);
const pngs = files.map((f) => fs.readFileSync(f));
const head = Buffer.alloc(6 + 16 * pngs.length);
head.writeUInt16LE(0, 0);
head.writeUInt16LE(1, 2);
head.writeUInt16LE(pngs.length, 4);
let offset = head.length;
pngs.forEach((png, i) => {
  const size = png.readUInt32BE(16); // IHDR width; the images are square
  const e = 6 + 16 * i;
  head.writeUInt8(size >= 256 ? 0 : size, e);
  head.writeUInt8(size >= 256 ? 0 : size, e + 1);
  head.writeUInt8(0, e + 2); // no palette
  head.writeUInt8(0, e + 3);
  head.writeUInt16LE(1, e + 4); // colour planes
  head.writeUInt16LE(32, e + 6); // bits per pixel
  head.writeUInt32LE(png.length, e + 8);
  head.writeUInt32LE(offset, e + 12);
  offset += png.length;
});
fs.writeFileSync(out, Buffer.concat([head, ...pngs]));
JS
}
six=("$tmp/16.png" "$tmp/24.png" "$tmp/32.png" "$tmp/48.png" "$tmp/64.png" "$tmp/256.png")
write_ico "$root/data/icons/icon.ico" "${six[@]}"
mkdir -p "$root/ui/public"
write_ico "$root/ui/public/favicon.ico" "${six[@]}"

# 5. The brand picture: the drawing on its own yellow ground (the rounded
#    corners filled), square, as a plain baseline JPEG without metadata.
"$convert" "$tmp/256.png" -background '#ffca35' -alpha remove -alpha off -strip \
  -sampling-factor 4:4:4 -quality 92 -interlace none "JPEG:$root/ui/public/logo.jpg"

size=$(stat -c %s "$root/data/icons/32x32.rgba")
[ "$size" -eq 4096 ] || { echo "make-icons: 32x32.rgba is $size bytes, not 4096" >&2; exit 1; }
echo "make-icons: wrote data/icons/ and ui/public/{favicon.ico,logo.jpg}"
