#!/usr/bin/env bash
# The clang job: a clang-19 build with warnings as errors under AddressSanitizer
# and UndefinedBehaviorSanitizer, the whole test suite, then every fuzz target
# as a coverage-guided libFuzzer target for a fixed time, started from the
# committed seeds and dictionary. A finding fails the job and prints its
# reproducer (hexdump and base64 of the crashing input).
#
#   FUZZ_SECONDS   time per target (default 60)
#   FUZZ_WORKERS   parallel workers per target (default 1)
#   JOBS           build jobs (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install_packages.sh clang-19 libfuzzer-19-dev libclang-rt-19-dev

jobs=${JOBS:-$(nproc)}
seconds=${FUZZ_SECONDS:-60}
workers=${FUZZ_WORKERS:-1}
build=build/clang
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

# No vptr check: C programs linked by the C driver against the shared object
# would need clang's C++ sanitizer run time for it.
mkdir -p "$build"
printf '[vptr]\nsrc:*\n' >"$build/no_vptr.txt"
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" "${generator[@]}" "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=Debug -DKV_WERROR=ON -DKV_SANITIZE=ON -DKV_BENCH=OFF -DKV_FUZZ=ON \
  "-DCMAKE_CXX_FLAGS=-fsanitize-ignorelist=$PWD/$build/no_vptr.txt"
cmake --build "$build" -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$build" --output-on-failure -j"$jobs"

# Fuzzing: each target in turn, from a copy of its seeds (new finds stay out
# of the tree), its dictionary when there is one.
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for exe in "$build"/tools/fuzz_*; do
  [[ -x $exe && -f $exe ]] || continue
  name=$(basename "$exe")
  mkdir -p "$work/$name/corpus" "$work/$name/crash"
  if [[ -d tools/fuzz/$name ]]; then cp tools/fuzz/"$name"/* "$work/$name/corpus/"; fi
  # Inputs that run quickly are tried more often, so that a few large ones
  # do not eat the time.
  args=(-max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048
        -entropic_scale_per_exec_time=1 -print_final_stats=1 -artifact_prefix="$work/$name/crash/")
  if [[ -f tools/fuzz/$name.dict ]]; then args+=(-dict=tools/fuzz/"$name".dict); fi
  if ((workers > 1)); then args+=(-fork="$workers" -ignore_crashes=0); fi
  echo "== $name: ${seconds}s"
  failed=0
  "$exe" "${args[@]}" "$work/$name/corpus" >"$work/$name/log" 2>&1 || failed=1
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
  ((failed)) && status=1
done
exit "$status"
