#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages (shared libraries, programs, development files) and tests them installed.
#
#   scripts/package.sh [BUILD_DIR [extra cmake arguments]]       (default: build-deb)
#
# It configures BUILD_DIR with BUILD_SHARED_LIBS=ON and without tests and benchmarks, builds, runs
# `cpack -G DEB`, then installs the packages into a scratch root and runs the installed programs
# (tests/package/install-test.sh). The packages are left in BUILD_DIR. Exit status: 0 done, 1 failed.
set -euo pipefail
case "${1:-}" in
    -h|--help) sed -n '2,8p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-deb}
[ $# -gt 0 ] && shift

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_SHARED_LIBS=ON -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCHMARKS=OFF "$@" >/dev/null
cmake --build "$build"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB)
"$root/tests/package/install-test.sh" "$build" "$build/install-test"
