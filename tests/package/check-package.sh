#!/usr/bin/env bash
# check-package.sh BUILD_DIR CONSUMER_DIR SCRATCH_DIR CXX
set -euo pipefail
build=$1 consumer=$2 scratch=$3 cxx=$4
rm -rf "$scratch"
mkdir -p "$scratch"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null

cmake -S "$consumer" -B "$scratch/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" \
      -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$scratch/cmake-build" >/dev/null
"$scratch/cmake-build/consumer"

export PKG_CONFIG_PATH="$scratch/prefix/lib/pkgconfig:$scratch/prefix/lib/x86_64-linux-gnu/pkgconfig"
# shellcheck disable=SC2046
"$cxx" -o "$scratch/consumer-pc" "$consumer/main.cpp" $(pkg-config --cflags --libs qvsensor)
"$scratch/consumer-pc"
echo "package: find_package and pkg-config consumers built and ran"
