#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sets the project up on a Debian machine: installs the Debian packages it needs (when running as root;
# otherwise prints the command to run and stops), then configures and builds it.
#
#   scripts/bootstrap.sh [--build-dir DIR] [--no-build] [-- extra cmake arguments]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build_dir="$root/build"
do_build=1
cmake_args=()

usage() {
    sed -n '2,6p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
}

while [ $# -gt 0 ]; do
    case "$1" in
        --build-dir) [ $# -ge 2 ] || { echo "bootstrap: --build-dir needs a folder" >&2; exit 2; }
                     build_dir="$2"; shift 2 ;;
        --no-build) do_build=0; shift ;;
        -h|--help) usage; exit 0 ;;
        --) shift; cmake_args=("$@"); break ;;
        *) echo "bootstrap: unknown option '$1' (see --help)" >&2; exit 2 ;;
    esac
done

mapfile -t wanted < <(grep -Ev '^\s*(#|$)' "$here/debian-packages.txt")
missing=()
for pkg in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$pkg")
done

if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then
        echo "bootstrap: installing ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    else
        echo "bootstrap: these Debian packages are missing: ${missing[*]}" >&2
        echo "Install them, then run this script again:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
fi

[ "$do_build" -eq 1 ] || exit 0

# ccache, where installed, keeps rebuilds of other build folders (sanitizers, packages) short.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build_dir" -G Ninja "${launcher[@]}" "${cmake_args[@]}" >/dev/null
cmake --build "$build_dir"
