#!/usr/bin/env bash
# The clang job: everything compiled by clang-19 with warnings as errors,
# under AddressSanitizer and UndefinedBehaviorSanitizer, then every fuzz
# target as a coverage-guided libFuzzer target for a fixed time, started from
# the committed seeds and dictionary. A finding fails the job and prints its
# reproducer (hexdump and base64 of the crashing input).
# Of the tests only the fuzz targets' replays of their seeds and of the JSON
# corpus run here: the GCC builds (tools/run_tests.sh) run the whole suite
# under the same sanitizers and under ThreadSanitizer; this job adds the
# other compiler's warnings and the fuzzing.
#
#   FUZZ_SECONDS   time per target (default 60)
#   FUZZ_WORKERS   parallel workers per target (default 1)
#   FUZZ_PARALLEL  targets fuzzed at once (default: JOBS), each for its full
#                  time on its own processor
#   JOBS           build jobs (default: KV_JOBS, else the number of processors)
#   KV_CI_SUMMARY  a file to which the build and test part ("clang") and the
#                  fuzzing ("fuzz") each append a line:
#                  "NAME|passed or failed|tests or targets run|failed|seconds"
set -euo pipefail
cd "$(dirname "$0")/.."

# The summary lines, written however the script ends.
clang_start=$SECONDS
clang_line=""
fuzz_line=""
summarise() {
  [[ -n $clang_line ]] || clang_line="clang|failed|${clang_ran:-0}|${clang_bad:-0}|$((SECONDS - clang_start))"
  IFS='|' read -r _ result ran bad secs <<<"$clang_line"
  echo "=== clang: $result in $secs s ($ran tests, $bad failed)"
  if [[ -n ${KV_CI_SUMMARY:-} ]]; then
    echo "$clang_line" >>"$KV_CI_SUMMARY"
    [[ -z $fuzz_line ]] || echo "$fuzz_line" >>"$KV_CI_SUMMARY"
  fi
}
trap summarise EXIT

bash tools/install_packages.sh clang-19 libfuzzer-19-dev libclang-rt-19-dev

jobs=${JOBS:-${KV_JOBS:-$(nproc)}}
seconds=${FUZZ_SECONDS:-60}
workers=${FUZZ_WORKERS:-1}
build=build/clang
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

# No vptr check: C programs linked by the C driver against the shared object
# would need clang's C++ sanitizer run time for it. Line tables only: a
# finding's stack trace names files and lines, and the build is lighter.
echo "=== clang: configure and build ($build)"
mkdir -p "$build"
printf '[vptr]\nsrc:*\n' >"$build/no_vptr.txt"
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" "${generator[@]}" "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=Debug -DKV_WERROR=ON -DKV_SANITIZE=ON -DKV_BENCH=OFF -DKV_FUZZ=ON \
  -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
  "-DCMAKE_CXX_FLAGS=-fsanitize-ignorelist=$PWD/$build/no_vptr.txt"
built=$SECONDS
cmake --build "$build" -j"$jobs"
echo "=== clang: built in $((SECONDS - built)) s; the fuzz targets' replays"
test_log=$(mktemp)
test_status=0
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$build" --output-on-failure -j"$jobs" -R '^fuzz_' 2>&1 | tee "$test_log" || test_status=$?
clang_ran=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$test_log" | tail -n 1)
clang_bad=$(sed -n 's/.* \([0-9]*\) tests failed out of.*/\1/p' "$test_log" | tail -n 1)
rm -f "$test_log"
((test_status == 0)) || exit "$test_status"
clang_line="clang|passed|${clang_ran:-0}|${clang_bad:-0}|$((SECONDS - clang_start))"
echo "=== clang: fuzzing, ${FUZZ_SECONDS:-60} s per target, ${FUZZ_PARALLEL:-$jobs} at a time"
fuzz_start=$SECONDS
fuzz_ran=0
fuzz_bad=0

# Fuzzing: FUZZ_PARALLEL targets at a time, each from a copy of its seeds
# (new finds stay out of the tree), with its dictionary when there is one.
# Each writes its own log; the reports follow in the targets' order.
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
work=$(mktemp -d)
trap 'rm -rf "$work"; summarise' EXIT
parallel=${FUZZ_PARALLEL:-$jobs}
((parallel >= 1)) || parallel=1

fuzz_one() {
  local exe=$1 name=$2
  # Inputs that run quickly are tried more often, so that a few large ones
  # do not eat the time.
  local args=(-max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048
              -entropic_scale_per_exec_time=1 -print_final_stats=1 -artifact_prefix="$work/$name/crash/")
  if [[ -f tools/fuzz/$name.dict ]]; then args+=(-dict=tools/fuzz/"$name".dict); fi
  if ((workers > 1)); then args+=(-fork="$workers" -ignore_crashes=0); fi
  local failed=0
  "$exe" "${args[@]}" "$work/$name/corpus" >"$work/$name/log" 2>&1 || failed=1
  echo "$failed" >"$work/$name/failed"
}

names=()
running=0
for exe in "$build"/tools/fuzz_*; do
  [[ -x $exe && -f $exe ]] || continue
  name=$(basename "$exe")
  names+=("$name")
  mkdir -p "$work/$name/corpus" "$work/$name/crash"
  if [[ -d tools/fuzz/$name ]]; then cp tools/fuzz/"$name"/* "$work/$name/corpus/"; fi
  if ((running >= parallel)); then
    wait -n || true
    running=$((running - 1))
  fi
  echo "=== fuzz $name: ${seconds} s"
  fuzz_one "$exe" "$name" &
  running=$((running + 1))
done
wait || true

status=0
for name in "${names[@]}"; do
  exe=$build/tools/$name
  fuzz_ran=$((fuzz_ran + 1))
  failed=$(cat "$work/$name/failed" 2>/dev/null || echo 1)
  echo "=== fuzz $name"
  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_executed_units|average_exec_per_sec|new_units_added)' \
    "$work/$name/log" || true
  for crash in "$work/$name/crash"/*; do
    [[ -f $crash ]] || continue
    failed=1
    echo "!! $name found: $(basename "$crash") ($(stat -c %s "$crash") bytes)"
    tail -n 40 "$work/$name/log"
    echo "-- hexdump"
    od -A x -t x1z -v "$crash" | head -n 64
    echo "-- base64 (replay: base64 -d > input; $exe input)"
    base64 -w 76 "$crash"
  done
  if ((failed)) && ! compgen -G "$work/$name/crash/*" >/dev/null; then
    echo "!! $name stopped with an error"; tail -n 40 "$work/$name/log"
  fi
  if ((failed)); then
    status=1
    fuzz_bad=$((fuzz_bad + 1))
    echo "=== fuzz $name: failed"
  else
    echo "=== fuzz $name: passed"
  fi
done
fuzz_result=passed
((status == 0)) || fuzz_result=failed
fuzz_line="fuzz|$fuzz_result|$fuzz_ran|$fuzz_bad|$((SECONDS - fuzz_start))"
exit "$status"
