#!/usr/bin/env bash
# Builds the library, the example program and a stand-in instrument server,
# then runs the example against the stand-in, so it can be seen at work
# without hardware. First shows the record probe on a good and a bad text.
# Exits with the example's status.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target korvane list_server fake_instrument kvprobe

echo '--- the record probe'
probe=$build/tools/kvprobe
echo '{"ch_label":"SDA", "color":"#ff0000", "name":"D0", "extra":[1]}' | tee /dev/stderr | "$probe" read ChannelDesc text
echo '{"name":"D0","color":1}' | tee /dev/stderr | "$probe" read ChannelDesc text || true

echo '--- examples/list_server against the stand-in server'
url_file=$(mktemp)
stand_in=
cleanup() {
  rm -f "$url_file"
  if [[ -n $stand_in ]]; then kill "$stand_in" 2>/dev/null || true; fi
}
trap cleanup EXIT
# The stand-in picks a free port, prints its URL, and leaves by itself once
# the example has disconnected (or after 60 s at most).
"$build/examples/fake_instrument" 0 60 >"$url_file" &
stand_in=$!
for _ in $(seq 200); do
  [[ -s $url_file ]] && break
  kill -0 "$stand_in" 2>/dev/null || break
  sleep 0.05
done
url=$(head -n 1 "$url_file")
if [[ -z $url ]]; then
  echo "the stand-in server did not start" >&2
  exit 1
fi

status=0
"$build/examples/list_server" "$url" || status=$?
# It leaves by itself after a clean run; an example that failed early must
# not keep the script waiting.
kill "$stand_in" 2>/dev/null || true
wait "$stand_in" 2>/dev/null || true
stand_in=
exit "$status"
