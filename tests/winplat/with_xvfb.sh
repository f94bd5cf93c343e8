#!/bin/sh
# Runs a command with an X server, for the Windows test programs that open windows, the tray or
# dialogs under wine. All programs of one wine prefix must share one display for the prefix's
# whole life (its desktop process keeps the display it was started with), so scripts/test starts
# one for the whole run and exports DISPLAY; without one (a program run by hand), this starts its
# own. Xvfb picks a free display itself (-displayfd), so starts never race for a display number.
set -u
# A crash must print its backtrace, not wait on a dialog nobody sees.
wine reg add "HKCU\\Software\\Wine\\WineDbg" /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
if [ -n "${DISPLAY:-}" ]; then
  exec "$@"
fi
dir=$(mktemp -d)
trap 'kill "$xpid" 2>/dev/null; wait "$xpid" 2>/dev/null; rm -rf "$dir"' EXIT
trap 'exit 143' TERM INT
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/xvfb.log" &
xpid=$!
i=0
while ! grep -q '[0-9]' "$dir/display" 2>/dev/null; do
  if ! kill -0 "$xpid" 2>/dev/null || [ $i -ge 1200 ]; then
    echo "Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
  fi
  i=$((i + 1))
  sleep 0.1
done
DISPLAY=:$(tr -dc '0-9' <"$dir/display")
export DISPLAY
"$@"
