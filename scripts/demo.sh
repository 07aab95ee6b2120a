#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The live preview of one simulated QV sensor: sets everything up (scripts/bootstrap.sh), starts qvsim in
# the background on a private device directory with one healthy sensor, runs qvpreview against it, and
# stops qvsim when the preview window closes (or on Ctrl-C).
#
#   scripts/demo.sh [--help]
#
# The window shows the live target with its exposure settling, and the sensor's serial number in the
# caption; the space key cycles the row binning. While it runs, unplug and plug the sensor from another
# terminal with the commands the demo prints. It needs a display (DISPLAY or WAYLAND_DISPLAY); without
# one, run it under a virtual X server: xvfb-run -a scripts/demo.sh
#
# It builds only qvsim and qvpreview, into build/ (or, when that is not writable, e.g. made by
# root, into ~/.cache/qvsensor/build); QV_DEMO_BUILD_DIR chooses another folder.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)

usage() { sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }

case "${1:-}" in
    -h|--help) usage; exit 0 ;;
    "") ;;
    *) echo "demo: unknown argument '$1' (see --help)" >&2; exit 2 ;;
esac

# Packages only: the build below is the demo's own, of the two programs it runs.
"$here/bootstrap.sh" --no-build

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "demo: no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the preview window cannot open." >&2
    if command -v xvfb-run >/dev/null; then
        echo "Run it under a virtual X server instead (the window is then drawn off screen):" >&2
        echo "  xvfb-run -a scripts/demo.sh" >&2
        echo "To look at it there, give the display a number and an authority file, and take a screenshot" >&2
        echo "from another terminal:" >&2
        echo "  xvfb-run -n 99 -f /tmp/qv-demo.xauth scripts/demo.sh" >&2
        echo "  DISPLAY=:99 XAUTHORITY=/tmp/qv-demo.xauth import -window root shot.png" >&2
    else
        echo "Install Xvfb (scripts/bootstrap.sh installs it with the other packages), then run:" >&2
        echo "  xvfb-run -a scripts/demo.sh" >&2
    fi
    exit 1
fi


if [ -n "${QV_DEMO_BUILD_DIR:-}" ]; then
    build=$QV_DEMO_BUILD_DIR
elif { [ -d "$root/build" ] && [ -w "$root/build" ]; } || { [ ! -e "$root/build" ] && [ -w "$root" ]; }; then
    build="$root/build"
else
    build="${XDG_CACHE_HOME:-$HOME/.cache}/qvsensor/build"
    echo "demo: $root/build is not writable by $(id -un) (built by another user?); building in $build"
fi
mkdir -p "$build" 2>/dev/null || true
if [ ! -w "$build" ]; then
    echo "demo: cannot write the build folder $build; choose one with QV_DEMO_BUILD_DIR=FOLDER scripts/demo.sh" >&2
    exit 1
fi
if [ ! -x "$build/app/qvpreview" ]; then
    echo "demo: building qvsim and qvpreview in $build; the first build takes a few minutes"
    echo "      (about 3 on two cores), later ones only what changed"
fi
started=$SECONDS
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target qvsim qvpreview
[ $((SECONDS - started)) -lt 5 ] || echo "demo: built in $((SECONDS - started)) s"

devices=$(mktemp -d "${TMPDIR:-/tmp}/qv-demo-XXXXXX")
chmod 700 "$devices"
qvsim_pid=
stop_qvsim() {
    if [ -n "$qvsim_pid" ]; then
        kill "$qvsim_pid" 2>/dev/null || true
        wait "$qvsim_pid" 2>/dev/null || true
        qvsim_pid=
    fi
    rm -rf "$devices"
}
trap stop_qvsim EXIT
trap 'exit 130' INT TERM

"$build/sim/qvsim" run --device-dir "$devices" >"$devices/.qvsim-out" 2>&1 &
qvsim_pid=$!
for _ in $(seq 100); do
    grep -q 'present' "$devices/.qvsim-out" 2>/dev/null && break
    kill -0 "$qvsim_pid" 2>/dev/null || { cat "$devices/.qvsim-out" >&2; exit 1; }
    sleep 0.1
done
grep -q 'present' "$devices/.qvsim-out" || { echo "demo: qvsim did not come up" >&2; exit 1; }

cat <<MSG
demo: a simulated sensor is present in $devices.
      Space cycles the row binning. From another terminal:
        $build/sim/qvsim unplug --device-dir $devices qv0
        $build/sim/qvsim plug --device-dir $devices name=qv0
      Close the window (or press Ctrl-C here) to end.
MSG
status=0
QV_DEVICE_DIR="$devices" "$build/app/qvpreview" || status=$?
exit "$status"
