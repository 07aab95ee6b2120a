#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer on) and runs the
# stream fuzzer for a bounded time on a copy of the seed corpus. New inputs and findings stay in the
# build directory; nothing is written to fuzz/corpus.
#   scripts/fuzz.sh [SECONDS]        (default 60)
set -euo pipefail
seconds=${1:-60}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build_dir="$root/build-fuzz"

cmake -S "$root" -B "$build_dir" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQV_BUILD_FUZZERS=ON -DQV_SANITIZE=address,undefined \
    -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCHMARKS=OFF -DQV_BUILD_PROGRAMS=OFF >/dev/null
cmake --build "$build_dir" --target qv_fuzz_stream

corpus="$build_dir/fuzz-corpus"
findings="$build_dir/fuzz-findings"
mkdir -p "$corpus" "$findings"
cp -n "$root"/fuzz/corpus/* "$corpus"/ 2>/dev/null || true

echo "== fuzzing for ${seconds} s (corpus $corpus, findings $findings)"
"$build_dir/fuzz/qv_fuzz_stream" -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$corpus"
