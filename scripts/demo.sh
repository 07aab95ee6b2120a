#!/usr/bin/env bash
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
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build="$root/build"

usage() { sed -n '2,11p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }

case "${1:-}" in
    -h|--help) usage; exit 0 ;;
    "") ;;
    *) echo "demo: unknown argument '$1' (see --help)" >&2; exit 2 ;;
esac

"$here/bootstrap.sh"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "demo: no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the preview window cannot open." >&2
    if command -v xvfb-run >/dev/null; then
        echo "Run it under a virtual X server instead (the window is then drawn off screen):" >&2
        echo "  xvfb-run -a scripts/demo.sh" >&2
        echo "To look at it there, pick the display and take a screenshot from another terminal:" >&2
        echo "  xvfb-run -n 99 scripts/demo.sh    then    DISPLAY=:99 import -window root shot.png" >&2
    else
        echo "Install Xvfb (scripts/bootstrap.sh installs it with the other packages), then run:" >&2
        echo "  xvfb-run -a scripts/demo.sh" >&2
    fi
    exit 1
fi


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

"$build/sim/qvsim" run --dir "$devices" >"$devices/.qvsim-out" 2>&1 &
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
        $build/sim/qvsim unplug --dir $devices qv0
        $build/sim/qvsim plug --dir $devices name=qv0
      Close the window (or press Ctrl-C here) to end.
MSG
status=0
QV_DEVICE_DIR="$devices" "$build/app/qvpreview" || status=$?
exit "$status"
