#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the fuzz targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer on) and runs each
# for a bounded time on a copy of its seeds. New inputs and findings stay in the build directory; nothing
# is written to fuzz/corpus or fuzz/seeds.
#   scripts/fuzz.sh [SECONDS_PER_TARGET [TARGET...]]     (default 60 s, every target)
# Targets and their seeds: qv_fuzz_stream (fuzz/corpus), the others fuzz/seeds/<name>. The programs'
# sources are configured too (the simulator's and qvtool's parsers), but only the fuzz targets are built.
# QV_FUZZ_COVERAGE=1 builds with clang's source-based coverage as well (scripts/fuzz-coverage.sh uses it).
# QV_FUZZ_BUILD_DIR=DIR uses that build folder; one already configured with -DQV_BUILD_FUZZERS=ON (CI's
# clang and sanitizer build, with its tests) is built as it is, not configured again.
set -euo pipefail
seconds=${1:-60}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build_dir="${QV_FUZZ_BUILD_DIR:-$root/build-fuzz}"
coverage_flags=()
if [ "${QV_FUZZ_COVERAGE:-0}" = 1 ]; then
    coverage_flags=(-DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping"
                    -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate")
fi

if [ "${QV_FUZZ_COVERAGE:-0}" != 1 ] && grep -qs '^QV_BUILD_FUZZERS:BOOL=ON$' "$build_dir/CMakeCache.txt"; then
    echo "fuzz.sh: the fuzz targets of the build in $build_dir"
else
    cmake -S "$root" -B "$build_dir" -G Ninja \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQV_BUILD_FUZZERS=ON -DQV_SANITIZE=address,undefined \
        -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCHMARKS=OFF -DQV_BUILD_PROGRAMS=ON \
        "${coverage_flags[@]}" >/dev/null
fi

# name:seeds:largest input
all_targets=(stream:fuzz/corpus:16384 record:fuzz/seeds/record:65536 protocol:fuzz/seeds/protocol:8192
             answers:fuzz/seeds/answers:4096 sim:fuzz/seeds/sim:8192 text:fuzz/seeds/text:1024)
targets=()
shift || true
for entry in "${all_targets[@]}"; do
    if [ $# -eq 0 ] || [[ " $* " == *" ${entry%%:*} "* ]]; then targets+=("$entry"); fi
done
cmake --build "$build_dir" --target $(for t in "${targets[@]}"; do printf 'qv_fuzz_%s ' "${t%%:*}"; done)

# A coverage build writes its profile of the fuzz run here, not into the working directory.
export LLVM_PROFILE_FILE="${LLVM_PROFILE_FILE:-$build_dir/fuzz-run-%p.profraw}"
failed=0
for entry in "${targets[@]}"; do
    IFS=: read -r name seeds max_len <<<"$entry"
    corpus="$build_dir/fuzz-corpus-$name"
    findings="$build_dir/fuzz-findings-$name"
    mkdir -p "$corpus" "$findings"
    cp -n "$root/$seeds"/* "$corpus"/ 2>/dev/null || true
    echo "== qv_fuzz_$name for ${seconds} s (corpus $corpus, findings $findings)"
    "$build_dir/fuzz/qv_fuzz_$name" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" 2>&1 |
        tee "$build_dir/fuzz-log-$name.txt" | grep -E '^(==|#[0-9]+ *DONE|stat::number_of_executed_units|stat::peak_rss|INFO: Running with|SUMMARY|ERROR|.*Test unit written)' || true
    if grep -qE 'ERROR: |Test unit written|SUMMARY: ' "$build_dir/fuzz-log-$name.txt"; then
        echo "qv_fuzz_$name found a fault: see $build_dir/fuzz-log-$name.txt and $findings" >&2
        failed=1
    fi
done
exit "$failed"
