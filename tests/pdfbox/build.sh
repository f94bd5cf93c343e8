#!/bin/sh
# Compiles PdfboxTool.java into the folder $1 (once: a complete folder is kept), against Debian's
# PDFBox 2.0 and BouncyCastle jars. Built in a temporary folder and renamed, so parallel test
# programs never see half of it. Prints the class path that runs it.
set -e
src=$(cd "$(dirname "$0")" && pwd)
jars=/usr/share/java
cp="$jars/pdfbox2.jar:$jars/fontbox2.jar:$jars/commons-logging.jar:$jars/bcprov.jar:$jars/bcpkix.jar:$jars/bcutil.jar"
mkdir -p "$(dirname "$1")"
out=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
if [ ! -f "$out/done" ]; then
  tmp=$out.tmp.$$
  rm -rf "$tmp"
  mkdir -p "$tmp"
  javac -nowarn -encoding UTF-8 -cp "$cp" -d "$tmp" "$src/PdfboxTool.java"
  touch "$tmp/done"
  mv -T "$tmp" "$out" 2>/dev/null || rm -rf "$tmp"
fi
[ -f "$out/done" ]
echo "$out:$cp"
