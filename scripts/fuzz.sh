#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the fuzz targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer on) and runs each
# for a bounded time on a copy of its seeds. New inputs and findings stay in the build directory; nothing
# is written to fuzz/corpus or fuzz/seeds.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]        (default 60)
# Targets and their seeds: qv_fuzz_stream (fuzz/corpus), qv_fuzz_record (fuzz/seeds/record).
set -euo pipefail
seconds=${1:-60}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build_dir="$root/build-fuzz"

cmake -S "$root" -B "$build_dir" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQV_BUILD_FUZZERS=ON -DQV_SANITIZE=address,undefined \
    -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCHMARKS=OFF -DQV_BUILD_PROGRAMS=OFF >/dev/null

targets=(stream:fuzz/corpus:16384 record:fuzz/seeds/record:65536)
cmake --build "$build_dir" --target $(for t in "${targets[@]}"; do printf 'qv_fuzz_%s ' "${t%%:*}"; done)

for entry in "${targets[@]}"; do
    IFS=: read -r name seeds max_len <<<"$entry"
    corpus="$build_dir/fuzz-corpus-$name"
    findings="$build_dir/fuzz-findings-$name"
    mkdir -p "$corpus" "$findings"
    cp -n "$root/$seeds"/* "$corpus"/ 2>/dev/null || true
    echo "== qv_fuzz_$name for ${seconds} s (corpus $corpus, findings $findings)"
    "$build_dir/fuzz/qv_fuzz_$name" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" "$corpus"
done
