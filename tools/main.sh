#!/usr/bin/env bash
# Installs the packages that are missing, builds the library, the example
# program and a stand-in instrument server (build/main, CMakePresets.json),
# shows the record probe at work, then runs the example against the
# stand-in, so the library can be seen at work without hardware.
# Exits with the example's status.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/main

say() { printf '\n=== %s\n' "$*"; }

say "packages"
bash tools/install_packages.sh
echo "all there: $(grep -v '^#' tools/packages.txt | xargs)"

say "build ($build)"
if [[ ! -f $build/build.ninja ]]; then
  echo "The first build compiles the whole library and takes a few minutes;"
  echo "later runs rebuild only what changed."
fi
cmake --preset main >/dev/null
cmake --build --preset main -j"${KV_JOBS:-$(nproc)}"

say "the record probe: reads a ChannelDesc from text and writes it back"
probe=$build/tools/kvprobe
probe_show() {
  echo "input:  $1"
  local out status=0
  out=$(printf '%s\n' "$1" | "$probe" read ChannelDesc text 2>&1) || status=$?
  echo "output: $out (exit status $status)"
}
probe_show '{"ch_label":"SDA", "color":"#ff0000", "name":"D0", "extra":[1]}'
probe_show '{"name":"D0","color":1}'

say "examples/list_server against the stand-in server"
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
"$build/examples/list_server" "$url" || status=$?
kill "$stand_in" 2>/dev/null || true
wait "$stand_in" 2>/dev/null || true
stand_in=

say "result"
if ((status == 0)); then
  echo "the example ran to the end."
else
  echo "the example failed (exit status $status)."
fi
lib=$(cd "$build/ffi-c" && ls libkorvane.so.*.* 2>/dev/null | head -n 1)
echo "The library: $build/ffi-c/$lib, header include/korvane.h."
echo "Against a real server: $build/examples/list_server ws://HOST:PORT/"
echo "To install it (header, library, pkg-config file, CMake package):"
echo "  cmake --install $build --prefix DIR --strip"
echo "README.md, \"Using the library\", shows how to build against it."
exit "$status"
