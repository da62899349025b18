#!/usr/bin/env bash
# Builds and runs the suite: a normal build with warnings as errors, then an
# AddressSanitizer + UndefinedBehaviorSanitizer build (which also replays the
# JSON corpus through the fuzz targets), then the client and C tests under
# ThreadSanitizer. Each build has its own folder, build/PRESET (see
# CMakePresets.json); the packages must be there (tools/install_packages.sh).
# A preset that fails does not stop the next one; the script fails at the
# end if any did.
#
#   tools/run_tests.sh [PRESET...]     default: release asan tsan
#
# With KV_CI_SUMMARY set to a file, each preset appends one line to it:
# "NAME|passed or failed|tests run|tests failed|seconds".
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${KV_JOBS:-$(nproc)}
presets=("$@")
((${#presets[@]})) || presets=(release asan tsan)
status=0

for preset in "${presets[@]}"; do
  start=$SECONDS
  log=$(mktemp)
  result=failed
  echo "=== $preset: configure"
  if cmake --preset "$preset" >/dev/null; then
    echo "=== $preset: build"
    built=$SECONDS
    if cmake --build --preset "$preset" -j"$jobs"; then
      echo "=== $preset: built in $((SECONDS - built)) s; test"
      tested=$SECONDS
      ctest --preset "$preset" -j"$jobs" 2>&1 | tee "$log"
      ((PIPESTATUS[0] == 0)) && result=passed
      echo "=== $preset: tested in $((SECONDS - tested)) s"
    fi
  fi
  # ctest's own count: "N% tests passed, F tests failed out of T".
  ran=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  bad=$(sed -n 's/.* \([0-9]*\) tests failed out of.*/\1/p' "$log" | tail -n 1)
  rm -f "$log"
  echo "=== $preset: $result in $((SECONDS - start)) s (${ran:-0} tests, ${bad:-0} failed)"
  if [[ -n ${KV_CI_SUMMARY:-} ]]; then
    echo "$preset|$result|${ran:-0}|${bad:-0}|$((SECONDS - start))" >>"$KV_CI_SUMMARY"
  fi
  [[ $result == passed ]] || status=1
done
exit "$status"
