#!/bin/sh
# kestrova.exe --background on a fresh wine prefix of its own: it starts, serves and quits from
# the tray menu (the program test's case of that name), and no process of the program is left.
# Usage: fresh_prefix.sh <winapp_program_test.exe>
set -u
here=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX="$(pwd)/fresh-prefix"
wineserver -k >/dev/null 2>&1
rm -rf "$WINEPREFIX"
wineboot -i >/dev/null 2>&1
sh "$here/../winplat/with_xvfb.sh" wine "$1" --gtest_filter=Program.BackgroundServesAndQuitsFromTheTrayMenu
rc=$?
# Any program of this prefix still running, found by its environment.
left=
for env in /proc/[0-9]*/environ; do
  pid=${env#/proc/}
  pid=${pid%/environ}
  tr '\0' '\n' 2>/dev/null <"$env" | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
  if tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -qi 'kestrova\.exe'; then left="$left $pid"; fi
done
if [ -n "$left" ]; then
  echo "kestrova.exe still running after its quit:$left"
  rc=1
fi
wineserver -k >/dev/null 2>&1
wineserver -w >/dev/null 2>&1
rm -rf "$WINEPREFIX"
exit $rc
