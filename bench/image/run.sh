#!/usr/bin/env bash
# Images to PDF on a 24-megapixel JPEG (kept and re-encoded), and the scaler beside ImageMagick's
# -filter Catrom -resize on the same picture.
#   bench/image/run.sh [build-dir]     (default build/linux)
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_prepare bench_image image "${1:-}"
"$build/bench/image/bench_image" "$out"

if command -v convert >/dev/null; then
  echo "ImageMagick, same input (decode, Catmull-Rom to 2480x1653, encode q85), 3 runs:"
  for i in 1 2 3; do
    /usr/bin/time -f "  convert: %e s, peak %M KiB" convert "$out/photo-24mp.jpg" -filter Catrom -resize 2480x1653! \
      -quality 85 "$out/im-2480.jpg"
  done
fi
