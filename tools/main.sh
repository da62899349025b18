#!/usr/bin/env bash
# Builds the library and its probe, then shows the probe at work on a
# channel record and a malformed text.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j"$(nproc)" --target kvprobe
probe=build/release/tools/kvprobe
echo '{"ch_label":"SDA", "color":"#ff0000", "name":"D0", "extra":[1]}' | tee /dev/stderr | "$probe" read ChannelDesc text
echo '{"name":"D0","color":1}' | tee /dev/stderr | "$probe" read ChannelDesc text || true
