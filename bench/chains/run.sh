#!/usr/bin/env bash
# A survey, not a timed test: real-world-like PDFs of this machine, signed by us, then pdfsig, then
# PDFBox (a signature, then a document timestamp), and how many stay valid at each step.
#   bench/chains/run.sh [build-dir] [more files or folders of PDFs...]
# The corpus: the PDFs under /usr/share and /usr/lib (under 5 MB), LibreOffice exports of some
# HTML and text documents (plain, PDF/A-2b, tagged), Ghostscript and cairo rewrites, an image
# made a PDF by ImageMagick, and of a share of them qpdf variants (linearized, object streams) and
# exiftool metadata edits (exiftool writes an incremental update). Everything lands in
# <build>/bench-data/chains/ (corpus/, and one folder per file with the file of every step).
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_prepare bench_chains chains "${1:-}"
shift || true

corpus="$out/corpus"
rm -rf "$corpus" "$out/work"
mkdir -p "$corpus" "$out/work" "$out/lo"
n=0
add() { n=$((n + 1)); cp "$1" "$corpus/$(printf '%02d' "$n")-$2.pdf"; }

# Real files.
while IFS= read -r f; do add "$f" "$(basename "$f" .pdf)"; done < <(find /usr/share /usr/lib -name '*.pdf' -size -5M 2>/dev/null | sort | head -20)
for extra in "$@"; do
  while IFS= read -r f; do add "$f" "$(basename "$f" .pdf)"; done < <(find "$extra" -name '*.pdf' -size -5M | sort)
done

# LibreOffice exports: plain, PDF/A-2b and tagged.
lo() {
  HOME="$out/lo" soffice --headless -env:UserInstallation="file://$out/lo/profile" --convert-to "$2" --outdir "$out/lo" "$1" >/dev/null 2>&1 || true
}
docs=(/usr/share/doc/bc/bc.html /usr/share/doc/fontconfig/fontconfig-user.html /usr/share/doc/base-passwd/users-and-groups.html)
for d in "${docs[@]}"; do
  [ -f "$d" ] || continue
  b=$(basename "$d" .html)
  lo "$d" pdf && [ -f "$out/lo/$b.pdf" ] && add "$out/lo/$b.pdf" "lo-$b" && rm -f "$out/lo/$b.pdf"
done
if [ -f "${docs[0]}" ]; then
  lo "${docs[0]}" 'pdf:writer_web_pdf_Export:{"SelectPdfVersion":{"type":"long","value":"2"}}' &&
    [ -f "$out/lo/bc.pdf" ] && add "$out/lo/bc.pdf" lo-pdfa && rm -f "$out/lo/bc.pdf"
  lo "${docs[0]}" 'pdf:writer_web_pdf_Export:{"UseTaggedPDF":{"type":"boolean","value":"true"}}' &&
    [ -f "$out/lo/bc.pdf" ] && add "$out/lo/bc.pdf" lo-tagged && rm -f "$out/lo/bc.pdf"
fi

# Rewrites by other producers of the first real files.
first=("$corpus"/0[1-3]-*.pdf)
for f in "${first[@]}"; do
  b=$(basename "$f" .pdf)
  gs -q -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -o "$out/lo/gs.pdf" "$f" >/dev/null 2>&1 && add "$out/lo/gs.pdf" "gs-${b#*-}"
  pdftocairo -pdf "$f" "$out/lo/cairo.pdf" >/dev/null 2>&1 && add "$out/lo/cairo.pdf" "cairo-${b#*-}"
done
convert -size 400x300 gradient:blue-white "$out/lo/image.png" && convert "$out/lo/image.png" "$out/lo/image.pdf" &&
  add "$out/lo/image.pdf" imagemagick

# Variants: linearized, object streams, metadata edited by exiftool (an incremental update).
base=("$corpus"/*.pdf)
for f in "${base[@]}"; do
  b=$(basename "$f" .pdf)
  case $((10#${b%%-*} % 3)) in
    0) qpdf --linearize "$f" "$out/lo/v.pdf" >/dev/null 2>&1; [ -s "$out/lo/v.pdf" ] && add "$out/lo/v.pdf" "lin-${b#*-}" ;;
    1) qpdf --object-streams=generate "$f" "$out/lo/v.pdf" >/dev/null 2>&1; [ -s "$out/lo/v.pdf" ] && add "$out/lo/v.pdf" "objstm-${b#*-}" ;;
    2) cp "$f" "$out/lo/v.pdf" && exiftool -q -overwrite_original -Title="Hợp đồng" -Author="Kestrova" "$out/lo/v.pdf" >/dev/null 2>&1 &&
      add "$out/lo/v.pdf" "exif-${b#*-}" ;;
  esac
  rm -f "$out/lo/v.pdf"
done

echo "$n files in $corpus"
"$build/bench/chains/bench_chains" "$out/work" "$corpus"/*.pdf | tee "$out/survey.txt"
