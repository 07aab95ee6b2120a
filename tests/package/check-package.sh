#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# check-package.sh BUILD_DIR SOURCE_DIR SCRATCH_DIR CXX [QVSIM]
# Installs the build into a scratch prefix, then uses it as an outside project would:
#  - the programs' component holds the udev rules and the probe they run, the library's the ID list;
#  - every installed header compiles on its own, and no header meant only for the library is installed;
#  - only the face is installed (include/qvsensor/*.h), every installed header compiles on its own and
#    includes no header that is not installed; a shared library exports the face alone;
#  - the consumer builds through find_package(qvsensor), with qvsensor::qvsensor and qvsensor::qvsensor_static;
#  - it builds through pkg-config, whose flags force no language standard;
#  - the examples build against the package, replay-points plays the demo recording, and the others run
#    against a simulated sensor when QVSIM is given.
set -euo pipefail
build=$1 source=$2 scratch=$3 cxx=$4 qvsim=${5:-}
consumer=$source/tests/package/consumer
rm -rf "$scratch"
mkdir -p "$scratch"
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name qvsensor.pc -print -quit)")/..

fail() { echo "package: $*" >&2; exit 1; }

# The udev rules and the probe they run belong to the programs' package, the ID list to the library's;
# the rules run the probe where it is installed, and tag what it or the ID list finds for uaccess.
programs=$scratch/programs
cmake --install "$build" --prefix "$programs" --component programs >/dev/null
probe=$(find "$programs" -name qvsensor-probe -print -quit)
rules=$(find "$programs" -name 70-qvsensor.rules -print -quit)
[ -n "$probe" ] && [ -x "$probe" ] || fail "the programs' package has no qvsensor-probe"
case "$probe" in */lib/udev/qvsensor-probe) ;; *) fail "the probe is not under lib/udev: $probe" ;; esac
[ -n "$rules" ] || fail "the programs' package has no 70-qvsensor.rules"
active=$(grep -v '^#' "$rules")
grep -Eq 'IMPORT\{program\}="(/.*/)?qvsensor-probe %S%p"' <<<"$active" || fail "the rules do not run the probe: $(cat "$rules")"
grep -q 'ENV{ID_QVSENSOR}=="1", TAG+="uaccess"' <<<"$active" || fail "the rules tag nothing for uaccess"
# qvbridge's service, where it is built: its unit runs it as its own user, in the group the rules give sensors to.
if [ -n "$(find "$programs" -name qvbridge -type f -print -quit)" ]; then
    unit=$(find "$programs" -name qvbridge.service -print -quit)
    [ -n "$unit" ] || fail "the programs' package has qvbridge but no qvbridge.service"
    grep -q '^User=qvbridge' "$unit" && grep -q '^SupplementaryGroups=qvsensor' "$unit" || fail "qvbridge.service: not its own user in group qvsensor"
    grep -q 'GROUP="qvsensor"' <<<"$active" || fail "the rules give the sensors to no group a service can be in"
fi
grep -q 'ID_QVSENSOR=1' <<<"$("$probe" --help)" || fail "qvsensor-probe --help does not say what it prints"
"$probe" "$scratch/no-such-device" 2>/dev/null && fail "qvsensor-probe took a directory that is no device"
cmake --install "$build" --prefix "$scratch/lib-only" --component lib >/dev/null
[ -n "$(find "$scratch/lib-only" -path '*/qvsensor/usb-ids' -print -quit)" ] || fail "the library's package has no usb-ids"

# Headers: the face alone, each compiling on its own, none reaching a header that is not installed.
extra=$(find "$prefix/include/qvsensor" -mindepth 1 \( -type d -o ! -name '*.h' \) -print)
[ -z "$extra" ] || fail "more than the face is installed: $extra"
cmake -DROOT="$prefix/include" -P "$source/tests/api/CheckIncludes.cmake" >/dev/null || fail "an installed header includes one that is not installed"
(cd "$prefix/include" && find qvsensor -name '*.h') |
    xargs -P 2 -I{} sh -c 'echo "#include <{}>" | "$1" -std=c++20 -fsyntax-only -I"$2/include" -x c++ - ||
                           { echo "package: {} does not compile on its own" >&2; exit 255; }' _ "$cxx" "$prefix"

# A shared library exports the face (namespace qv, lower-case names) and nothing of the engine beneath.
shared=$(find "$prefix" -name 'libqvsensor.so.*' -type f -print -quit)
if [ -n "$shared" ]; then
    readelf -d "$shared" | grep -q 'SONAME.*libqvsensor\.so\.[0-9]' || fail "$shared has no versioned SONAME"
    leaked=$(nm -D --defined-only -C "$shared" | grep -E ' qv::(detail::|[A-Z])' | head -5 || true)
    [ -z "$leaked" ] || fail "the shared library exports the engine: $leaked"
fi

# CMake package, both flavours of the library.
for flavour in qvsensor qvsensor_static; do
    cmake -S "$consumer" -B "$scratch/cmake-$flavour" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
          -DCMAKE_CXX_COMPILER="$cxx" -DQV_LIBRARY=qvsensor::$flavour >/dev/null
    cmake --build "$scratch/cmake-$flavour" >/dev/null
    "$scratch/cmake-$flavour/consumer"
done

# pkg-config: the standard is the user's choice (the headers need C++20, which the file says).
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cflags=$(pkg-config --cflags qvsensor)
case "$cflags" in *-std=*) fail "pkg-config forces a language standard: $cflags" ;; esac
[ "$(pkg-config --variable=cxx_standard qvsensor)" = 20 ] || fail "pkg-config does not say which standard the headers need"
# shellcheck disable=SC2046
"$cxx" -std=c++20 -o "$scratch/consumer-pc" "$consumer/main.cpp" $(pkg-config --cflags --libs qvsensor) \
      -Wl,-rpath,"$(pkg-config --variable=libdir qvsensor)"
"$scratch/consumer-pc"
static_libs=$(pkg-config --static --libs qvsensor | sed 's/-lqvsensor\b/-l:libqvsensor.a/')
# shellcheck disable=SC2086
"$cxx" -std=c++20 -o "$scratch/consumer-pc-static" "$consumer/main.cpp" $cflags $static_libs
"$scratch/consumer-pc-static"
if ldd "$scratch/consumer-pc-static" | grep -q libqvsensor; then fail "the static consumer loads the shared library"; fi

# The examples, as an outside project.
cmake -S "$source/examples" -B "$scratch/examples" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$scratch/examples" >/dev/null
# A recording plays as a sensor without any device.
(cd "$scratch" && examples/replay-points "$source/samples/demo-stream.bin" 0 | sed -n 2p | grep -Eq '^[0-9]+,[0-9]+,') ||
    fail "replay-points did not play the demo recording"
if [ -n "$qvsim" ]; then
    export QV_DEVICE_DIR=$scratch/devices
    "$qvsim" run >"$scratch/qvsim.log" 2>&1 &
    sim=$!
    trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null || true' EXIT
    for _ in $(seq 100); do grep -q 'present at' "$scratch/qvsim.log" && break; sleep 0.1; done
    grep -q 'present at' "$scratch/qvsim.log" || fail "qvsim did not present a sensor: $(cat "$scratch/qvsim.log")"
    (cd "$scratch" &&
     examples/list-sensors | grep -q 'serial' &&
     examples/points-csv 20 | sed -n 2p | grep -Eq '^[0-9]+,[0-9]+,' &&
     examples/save-pictures 2 "$scratch/picture" >/dev/null && head -c 2 "$scratch/picture-1.pgm" | grep -q P5 &&
     examples/set-setting 120 | grep -q 'has 120' &&
     serial=$(examples/list-sensors | sed -n 's/.* serial \([^ ]*\) .*/\1/p' | head -n 1) &&
     examples/aim-by-serial "$serial" 5 | grep -q ' mm') || fail "an example failed against the simulated sensor"
    (cd "$scratch" && examples/set-setting x 2>/dev/null; [ $? -eq 2 ]) || fail "set-setting took a bad value"
fi
echo "package: udev rules and probe, headers, find_package (shared and static), pkg-config and examples built and ran"
