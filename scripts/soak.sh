#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Soak run: plugs and unplugs simulated sensors hundreds of times (mid-picture and mid-request), kills
# qvsim with SIGKILL now and then and starts it again, while `qvtool record` and the preview (qvpreview
# under a virtual X server) stay attached. Prints the preview's memory (RSS), descriptors and threads at
# the start and at the end, and how many cycles, kills and recordings ran. Not part of CI.
#
#   scripts/soak.sh DURATION [BUILD_DIR]
#     DURATION   seconds (a plain number) or with a unit: 90s, 30m, 2h
#     BUILD_DIR  where qvtool, qvsim and qvpreview were built (default: build)
# Exit status: 0 when the preview survived the run, 1 when it died, 2 on a usage error.
set -uo pipefail

usage() { echo "usage: scripts/soak.sh DURATION [BUILD_DIR]   (DURATION: 120, 90s, 30m, 2h)" >&2; exit 2; }
case "${1:-}" in
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    '') usage ;;
esac
duration=$1
case "$duration" in
    *[!0-9smh]*|'') usage ;;
    *h) duration=$(( ${duration%h} * 3600 )) ;;
    *m) duration=$(( ${duration%m} * 60 )) ;;
    *s) duration=${duration%s} ;;
esac
[[ "$duration" =~ ^[0-9]+$ ]] && [ "$duration" -gt 0 ] || usage

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${2:-$root/build}
qvtool=$build/tools/qvtool
qvsim=$build/sim/qvsim
preview=$build/app/qvpreview
for program in "$qvtool" "$qvsim" "$preview"; do
    [ -x "$program" ] || { echo "soak: $program is not built (cmake --build $build)" >&2; exit 1; }
done
command -v Xvfb >/dev/null || { echo "soak: Xvfb is missing (apt-get install xvfb)" >&2; exit 1; }

work=$(mktemp -d)
devices=$work/devices
mkdir -m 700 "$devices"
export QV_DEVICE_DIR=$devices
xvfb_pid= qvsim_pid= preview_pid= record_pid= request_pid=

cleanup() {
    for pid in $request_pid $record_pid $preview_pid $qvsim_pid $xvfb_pid; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

wait_for() {  # wait_for SECONDS COMMAND...: bounded wait
    local deadline=$((SECONDS + $1)); shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}
pause_ms() { sleep "$(printf '0.%03d' $(( RANDOM % ${1:-300} )))"; }

start_qvsim() {
    "$qvsim" run --max-rate --sensor name=a --sensor name=b,protocol=11 >>"$work/qvsim.out" 2>&1 &
    qvsim_pid=$!
    served() { "$qvsim" list 2>/dev/null | grep -q '^b present'; }
    wait_for 10 served || echo "soak: qvsim slow to start" >&2
}
figures() {  # figures LABEL: the preview's RSS, descriptors and threads
    local status=/proc/$preview_pid/status
    [ -r "$status" ] || { echo "$1: the preview is gone"; return 1; }
    printf '%s: rss %s kB, descriptors %s, threads %s\n' "$1" \
        "$(awk '/^VmRSS/ {print $2}' "$status")" "$(ls "/proc/$preview_pid/fd" | wc -l)" \
        "$(awk '/^Threads/ {print $2}' "$status")"
}

Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.err" &
xvfb_pid=$!
wait_for 10 test -s "$work/display" || { echo "soak: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

start_qvsim
"$preview" 2>"$work/preview.err" >/dev/null &
preview_pid=$!
sleep 3
figures "start"

cycles=0 kills=0 recordings=0 requests=0
end=$((SECONDS + duration))
while [ "$SECONDS" -lt "$end" ]; do
    kill -0 "$preview_pid" 2>/dev/null || break
    # A recording stays attached; it ends when its sensor goes away, and a new one starts.
    if [ -z "$record_pid" ] || ! kill -0 "$record_pid" 2>/dev/null; then
        [ -n "$record_pid" ] && wait "$record_pid" 2>/dev/null
        "$qvtool" record a "$work/soak.qvr" >/dev/null 2>>"$work/record.err" &
        record_pid=$!
        recordings=$((recordings + 1))
    fi
    # A request in flight while the sensor goes.
    if [ -z "$request_pid" ] || ! kill -0 "$request_pid" 2>/dev/null; then
        [ -n "$request_pid" ] && wait "$request_pid" 2>/dev/null
        "$qvtool" info b >/dev/null 2>&1 &
        request_pid=$!
        requests=$((requests + 1))
    fi
    pause_ms 400
    if [ $(( (cycles + 1) % 25 )) -eq 0 ]; then
        kill -9 "$qvsim_pid" 2>/dev/null; wait "$qvsim_pid" 2>/dev/null
        kills=$((kills + 1))
        pause_ms 500
        start_qvsim
    else
        name=$([ $((RANDOM % 2)) -eq 0 ] && echo a || echo b)
        "$qvsim" unplug "$name" >/dev/null 2>&1
        pause_ms 200
        spec="name=$name"; [ "$name" = b ] && spec="$spec,protocol=11"
        "$qvsim" plug "$spec" >/dev/null 2>&1
    fi
    cycles=$((cycles + 1))
done

sleep 2
alive=0
figures "end" || alive=1
echo "cycles $cycles (plug/unplug), qvsim killed $kills times, recordings $recordings, requests $requests"
exit "$alive"
