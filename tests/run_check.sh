#!/usr/bin/env bash
# The README's run command on the tree that scripts/test has just built: `scripts/run --no-browser`
# sets up, starts the program, prints the pages' address, serves the first page there, and ends at
# a stop signal as a quit does. The program runs as a user of its own (HOME, caches and data in a
# fresh folder), so a Kestrova already running on the machine is not the one asked.
# Usage: tests/run_check.sh JUNIT_FILE; exits non-zero when the check failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
junit=$1
work=$(mktemp -d)
out="$work/run.out"
name="RunCommand.StartsAndServesItsFirstPage"
reason=

finish() {
  local status=run body=
  if [ -n "$reason" ]; then
    status=fail
    body="<failure message=\"$(printf '%s' "$reason" | sed 's/&/\&amp;/g; s/</\&lt;/g; s/"/\&quot;/g')\"/>"
  fi
  printf '<?xml version="1.0"?>\n<testsuite name="run"><testcase name="%s" classname="run" status="%s">%s<system-out><![CDATA[%s]]></system-out></testcase></testsuite>\n' \
    "$name" "$status" "$body" "$(tail -n 40 "$out" 2>/dev/null | tr -d '\000' | sed 's/]]>/]] >/g')" >"$junit"
  rm -rf "$work"
  [ -z "$reason" ]
}

mkdir -p "$work/home"
HOME="$work/home" XDG_CACHE_HOME= XDG_CONFIG_HOME= XDG_DATA_HOME= \
  setsid bash "$root/scripts/run" --no-browser --data "$work/data" >"$out" 2>&1 </dev/null &
pid=$!

# The address line comes once the server listens: setup and an up-to-date build come first. It
# names a page only this user may read, which sends the browser on to the pages' address: the
# token is in that file, never in the output.
where=
for _ in $(seq 1 3000); do
  where=$(sed -n 's/^Địa chỉ giao diện: //p' "$out" | head -n 1)
  [ -n "$where" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$where" ]; then
  reason="no address printed within 300 s"
  kill -TERM -- -"$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  finish
  exit
fi
file=$(printf '%b' "$(printf '%s' "${where#file://}" | sed 's/%/\\x/g')")
url=$(sed -n 's/.*location\.replace("\([^"]*\)").*/\1/p' "$file" 2>/dev/null | head -n 1)
if [ -z "$url" ]; then
  reason="the printed address ($where) leads to no page"
  kill -TERM -- -"$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  finish
  exit
fi
token=${url#*#t=}
if [ -n "$token" ] && grep -qF -- "$token" "$out"; then reason="the output shows the token"; fi

# The pages' address carries the token after "#": the browser asks for the page without it.
page=$(curl -sS --max-time 30 -w '\n%{http_code}' "${url%%#*}" 2>&1)
code=${page##*$'\n'}
if [ "$code" != 200 ] || ! grep -q "<html" <<<"$page"; then
  reason=${reason:-"the first page was not served (HTTP $code)"}
fi

kill -TERM "$pid" 2>/dev/null
for _ in $(seq 1 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  reason=${reason:-"the program was still running 30 s after its stop signal"}
  kill -KILL -- -"$pid" 2>/dev/null
fi
wait "$pid"
rc=$?
if [ -z "$reason" ] && [ "$rc" != 0 ]; then reason="the program ended with code $rc after its stop signal"; fi
finish
