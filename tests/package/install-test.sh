#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# install-test.sh DEB_DIR SCRATCH_DIR [--dpkg]
# Installs the Debian packages of DEB_DIR (unpacked into SCRATCH_DIR/root, or with --dpkg into the
# system, which needs root) and runs the installed files: qvtool --version, qvsim run with a sensor,
# qvtool list finding it, man qvtool, the udev rules and probe in the programs' package, the Python
# module (when its package was made) imported and listing outside the source tree, and an outside
# project built against the installed package.
set -euo pipefail
debs=$1 scratch=$2 mode=${3:-}
fail() { echo "install-test: $*" >&2; exit 1; }
shopt -s nullglob
packages=("$debs"/*.deb)
[ ${#packages[@]} -ge 3 ] || fail "expected the programs, library and development packages in $debs"
rm -rf "$scratch"
mkdir -p "$scratch"
# Absolute, so that what runs in another folder (the Python module, outside the tree) finds it all.
scratch=$(cd "$scratch" && pwd)
for deb in "${packages[@]}"; do
    echo "install-test: $(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version): depends on $(dpkg-deb -f "$deb" Depends)"
done

if [ "$mode" = --dpkg ]; then
    dpkg -i "${packages[@]}"
    prefix=/usr
else
    for deb in "${packages[@]}"; do dpkg-deb -x "$deb" "$scratch/root"; done
    prefix=$scratch/root/usr
    libdir=$(dirname "$(find "$prefix/lib" -name 'libqvsensor.so.*' -print -quit)")
    export LD_LIBRARY_PATH=$libdir
fi
export PATH=$prefix/bin:$PATH

# The shared library carries a versioned SONAME. The programs still use the engine's classes, which the
# shared library does not export: they link the static archive until they move onto the face.
readelf -d "$(find "$prefix/lib" -name 'libqvsensor.so.*' -type f -print -quit)" | grep -q 'SONAME.*libqvsensor\.so\.[0-9]' ||
    fail "the shared library has no versioned SONAME"
qvtool --version | grep -q . || fail "qvtool --version printed nothing"
[ -f "$prefix/share/man/man1/qvtool.1" ] || [ -f "$prefix/share/man/man1/qvtool.1.gz" ] || fail "no manual page for qvtool"
if command -v man >/dev/null; then MANPATH=$prefix/share/man man -w qvtool >/dev/null || fail "man qvtool finds no page"; fi
[ -f "$prefix/share/bash-completion/completions/qvtool" ] || fail "no bash completion for qvtool"
[ -f "$prefix/share/bash-completion/completions/qvpreview" ] || fail "no bash completion for qvpreview"
# The udev rules and their probe, in the programs' package.
for deb in "${packages[@]}"; do
    [ "$(dpkg-deb -f "$deb" Package)" = qvsensor ] || continue
    contents=$(dpkg-deb -c "$deb")
    grep -q '/lib/udev/rules.d/70-qvsensor.rules$' <<<"$contents" || fail "the qvsensor package has no udev rules"
    grep -q '/lib/udev/qvsensor-probe$' <<<"$contents" || fail "the qvsensor package has no qvsensor-probe"
done
"$prefix/lib/udev/qvsensor-probe" --version | grep -q . || fail "qvsensor-probe --version printed nothing"
# The rules run the probe where the package put it: by its bare name, which udev takes from /usr/lib/udev.
grep -q '^ENV{ID_USB_INTERFACES}==.*IMPORT{program}="qvsensor-probe %S%p"' "$prefix/lib/udev/rules.d/70-qvsensor.rules" ||
    fail "the packaged rules do not run the packaged probe: $(grep 'IMPORT{program}' "$prefix/lib/udev/rules.d/70-qvsensor.rules")"

export QV_DEVICE_DIR=$scratch/devices
qvsim run >"$scratch/qvsim.log" 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q 'present at' "$scratch/qvsim.log" && break; sleep 0.1; done
grep -q 'present at' "$scratch/qvsim.log" || fail "qvsim run presented no sensor: $(cat "$scratch/qvsim.log")"
qvtool list | grep -q qv0 || fail "qvtool list does not find the simulated sensor"

# The Python module, run by the system's Python from a folder outside the tree.
python_deb=("$debs"/python3-qvsensor_*.deb)
if [ ${#python_deb[@]} -gt 0 ]; then
    python=/usr/bin/python3
    [ -x "$python" ] || python=python3
    packages_dir=$prefix/lib/python3/dist-packages
    if [ "$mode" != --dpkg ]; then export PYTHONPATH=$packages_dir; fi
    contents=$(dpkg-deb -c "${python_deb[0]}")
    grep -q '/usr/lib/python3/dist-packages/qvsensor/__init__.py$' <<<"$contents" ||
        fail "python3-qvsensor does not install into /usr/lib/python3/dist-packages"
    imported=$(cd "$scratch" && "$python" -c "import qvsensor; print(qvsensor.__file__)") ||
        fail "python3 -c 'import qvsensor' fails"
    [ "$imported" = "$packages_dir/qvsensor/__init__.py" ] || fail "python3 imports qvsensor from $imported"
    (cd "$scratch" && "$python" -m qvsensor list) | grep -q qv0 || fail "python3 -m qvsensor list does not find the simulated sensor"
fi

# An outside project against the installed development files, shared and static.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for flavour in qvsensor qvsensor_static; do
    cmake -S "$here/consumer" -B "$scratch/consumer-$flavour" -DCMAKE_PREFIX_PATH="$prefix" \
          -DQV_LIBRARY=qvsensor::$flavour >/dev/null
    cmake --build "$scratch/consumer-$flavour" >/dev/null
    "$scratch/consumer-$flavour/consumer" >/dev/null || fail "the $flavour consumer failed"
done
echo "install-test: the installed packages work"
