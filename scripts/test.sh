#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sets everything up (scripts/bootstrap.sh) and runs every test of the project.
#   scripts/test.sh [--build-dir DIR] [-- extra cmake arguments]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build_dir="$(cd "$here/.." && pwd)/build"
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
    [ "${args[$i]}" = "--build-dir" ] && build_dir="${args[$((i + 1))]}"
done
"$here/bootstrap.sh" "$@"
ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)"
