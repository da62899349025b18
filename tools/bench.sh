#!/usr/bin/env bash
# Installs what the benchmarks need that is missing (tools/packages.txt and
# tools/bench_packages.txt, with apt-get), builds them with the library's
# shipped optimisation (preset bench) in build/bench and runs them one after
# another. Each ends with a table of ratios against its peers, measured in
# the same run.
#
#   tools/bench.sh [NAME...] [-- BENCHMARK_FLAGS...]
#
# NAME picks benches by the part after "bench_" (json, messages, frames,
# bulk, client_roundtrip, events); default: all. Flags after "--" go to each
# bench, e.g. -- --benchmark_min_time=0.2 or --benchmark_repetitions=3.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
jobs=${KV_JOBS:-$(nproc)}

names=()
flags=()
while (($#)); do
  if [[ $1 == -- ]]; then
    shift
    flags=("$@")
    break
  fi
  names+=("$1")
  shift
done
if ((${#names[@]} == 0)); then
  for src in bench/bench_*.cpp; do
    src=${src##*/bench_}
    names+=("${src%.cpp}")
  done
fi
targets=()
for n in "${names[@]}"; do
  if [[ ! -f bench/bench_$n.cpp ]]; then
    echo "no bench named $n (bench/bench_$n.cpp)" >&2
    exit 2
  fi
  targets+=("bench_$n")
done

echo "=== packages"
mapfile -t extra < <(grep -v -e '^#' -e '^[[:space:]]*$' tools/bench_packages.txt | awk '{print $1}')
bash tools/install_packages.sh "${extra[@]}"

echo "=== build ($build)"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# The preset builds the library as it ships (-O2), so that the figures are the ones users get.
configured=$(cmake --preset bench "${launcher[@]}" 2>&1) || {
  printf '%s\n' "$configured" >&2
  exit 1
}
grep -e 'bench peers' <<<"$configured" || true
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

status=0
for t in "${targets[@]}"; do
  echo
  echo "=== $t"
  "$build/bench/$t" "${flags[@]}" || status=$?
done
exit "$status"
