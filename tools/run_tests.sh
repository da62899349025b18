#!/usr/bin/env bash
# Builds and runs the suite: a normal build with warnings as errors, then an
# AddressSanitizer + UndefinedBehaviorSanitizer build (which also replays the
# JSON corpus through the fuzz targets), then the client and C tests under
# ThreadSanitizer. Each build has its own folder, build/PRESET (see
# CMakePresets.json); the packages must be there (tools/install_packages.sh).
#
#   tools/run_tests.sh [PRESET...]     default: release asan tsan
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KV_JOBS:-$(nproc)}
presets=("$@")
((${#presets[@]})) || presets=(release asan tsan)

for preset in "${presets[@]}"; do
  start=$SECONDS
  echo "=== $preset: configure"
  cmake --preset "$preset" >/dev/null
  echo "=== $preset: build"
  cmake --build --preset "$preset" -j"$jobs"
  echo "=== $preset: test"
  ctest --preset "$preset" -j"$jobs"
  echo "=== $preset: passed in $((SECONDS - start)) s"
done
