#!/usr/bin/env bash
# Installs the packages that are missing, builds the library, the example
# programs and a stand-in instrument server (build/main, CMakePresets.json),
# shows the record probe at work, then runs both examples against the
# stand-in, so the library can be seen doing its main job (capture, decode,
# read the rows) without hardware. Exits with the first failing example's
# status, 0 when both ran to the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/main

say() { printf '\n=== %s\n' "$*"; }

say "packages"
bash tools/install_packages.sh
echo "all there: $(grep -v '^#' tools/packages.txt | xargs)"

say "build ($build)"
if [[ ! -f $build/build.ninja ]]; then
  echo "The first build compiles the whole library, with ${KV_JOBS:-$(nproc)} jobs at once"
  echo "(KV_JOBS=N sets them); later runs rebuild only what changed."
fi
cmake --preset main >/dev/null
cmake --build --preset main -j"${KV_JOBS:-$(nproc)}"

say "the record probe: reads a ChannelDesc from text and writes it back"
probe=$build/tools/kvprobe
probe_show() {
  echo "input:  $2"
  local out status=0
  out=$(printf '%s\n' "$2" | "$probe" read ChannelDesc text 2>&1) || status=$?
  echo "output: $out (exit status $status)"
  echo "        $1"
}
probe_show "a good record: unknown keys are skipped, the keys come out in their order" \
  '{"ch_label":"SDA", "color":"#ff0000", "name":"D0", "extra":[1]}'
probe_show "a bad record on purpose: this refusal, with its place, is the expected output" \
  '{"name":"D0","color":1}'

say "the stand-in server"
url_file=$(mktemp)
stand_in=
cleanup() {
  if [[ -n $stand_in ]]; then
    kill "$stand_in" 2>/dev/null || true
    wait "$stand_in" 2>/dev/null || true
  fi
  rm -f "$url_file"
}
trap cleanup EXIT
# The stand-in picks a free port, prints its URL, and serves until stopped.
"$build/examples/fake_instrument" >"$url_file" &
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
echo "stand-in server: $url (pid $stand_in)"

status=0
say "examples/list_server: the greeting, the devices, the workspaces"
"$build/examples/list_server" "$url" || status=$?
if ((status == 0)); then
  say "examples/capture_decode: capture, baud rate, decoder, decoded packets"
  echo "The stand-in's channel 0 carries a UART text at 115200 baud: the example"
  echo "captures it, measures the rate, decodes it and prints the rows and the text."
  "$build/examples/capture_decode" "$url" || status=$?
fi
kill "$stand_in" 2>/dev/null || true
wait "$stand_in" 2>/dev/null || true
stand_in=

say "result"
if ((status == 0)); then
  echo "both examples ran to the end."
else
  echo "an example failed (exit status $status)."
fi
lib=$(cd "$build/ffi-c" && ls libkorvane.so.*.* 2>/dev/null | head -n 1)
echo "The library: $build/ffi-c/$lib, header include/korvane.h."
echo "Against a real server: $build/examples/list_server ws://HOST:PORT/"
echo "The stand-in alone, on the default port: $build/examples/fake_instrument 4911"
echo "To install it (header, library, pkg-config file, CMake package) into a folder PREFIX:"
echo "  cmake --install $build --prefix \"\$PREFIX\" --strip"
echo "README.md, \"Using the library\", shows how to build against it."
exit "$status"
