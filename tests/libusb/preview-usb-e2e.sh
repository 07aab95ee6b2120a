#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# qvpreview under a virtual X server against emulated USB sensors (qvsim usb):
#   - the caption shows the USB sensor's serial and a picture in the window (the middle of it: true proportions);
#   - a second sensor plugged in meanwhile is left alone (one sensor at a time);
#   - the first one pulled out: the caption returns to "QV Preview"; plugged again: it is taken again;
#   - SIGTERM while the open waits on a USB sensor that never answers ends the program at once.
# Every wait is bounded. Exits 77 (skipped) when Xvfb, xdotool or ImageMagick are missing, unless
# QV_E2E_REQUIRED=1 (CI), where that fails.
#
#   tests/libusb/preview-usb-e2e.sh QVPREVIEW QVSIM
set -uo pipefail

preview=${1:?usage: preview-usb-e2e.sh QVPREVIEW QVSIM}
qvsim=${2:?usage: preview-usb-e2e.sh QVPREVIEW QVSIM}

skip() {
    if [ -n "${QV_E2E_REQUIRED:-}" ]; then echo "FAIL: $* (QV_E2E_REQUIRED is set)"; exit 1; fi
    echo "SKIP: $*"; exit 77
}
fail() {
    echo "FAIL: $*"
    [ -n "${work:-}" ] && [ -f "$work/run.err" ] && { echo "--- qvsim usb and qvpreview:"; tail -n 20 "$work/run.err"; }
    exit 1
}
note() { echo "usb preview e2e: $*"; }

for tool in Xvfb xdotool import convert od awk; do
    command -v "$tool" >/dev/null || skip "$tool is missing (install xvfb, xdotool and imagemagick: scripts/bootstrap.sh)"
done

caption_with_sensor="QV Preview - ZT-01-12345"
first="name=u1,port=1,serial=3930015700000000"
second="name=u2,port=2"

# Short paths: the testbed's sockets live under TMPDIR and must fit 108 bytes.
work=$(mktemp -d /tmp/qvpu.XXXXXX)
export TMPDIR=$work
devices=$work/dev
mkdir -m 700 "$devices"
xvfb_pid= run_pid=

cleanup() {
    [ "$BASHPID" = "$$" ] || return 0
    for pid in $run_pid $xvfb_pid; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT

# wait_for SECONDS COMMAND...: runs the command every 0.1 s until it succeeds; false after SECONDS.
wait_for() {
    local deadline=$((SECONDS + $1)); shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

# ends_within SECONDS PID: true when PID ends (with status 0) within SECONDS of now; killed otherwise.
ends_within() {
    sh -c 'sleep "$1"; kill -KILL "$2" 2>/dev/null' watchdog "$1" "$2" &
    local watchdog=$! status
    wait "$2"; status=$?
    kill "$watchdog" 2>/dev/null; wait "$watchdog" 2>/dev/null
    [ "$status" -eq 0 ]
}

Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.err" &
xvfb_pid=$!
wait_for 10 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.err")"
export DISPLAY=":$(head -n1 "$work/display")"
export QV_DEVICE_DIR=$devices
unset QV_USB_IDS

# qvpreview inside the emulated USB bus; qvsim usb passes SIGTERM on and ends with its status.
"$qvsim" usb -D "$devices" --sensor "$first" -- "$preview" 2>"$work/run.err" &
run_pid=$!

find_window() { window=$(xdotool search --name '^QV Preview' 2>/dev/null | head -n1); [ -n "$window" ]; }
caption_is() { [ "$(xdotool getwindowname "$window" 2>/dev/null)" = "$1" ]; }
caption() { xdotool getwindowname "$window" 2>/dev/null; }
wait_for 20 find_window || fail "no window titled QV Preview"
wait_for 20 caption_is "$caption_with_sensor" || fail "caption is '$(caption)'"
note "caption: $caption_with_sensor"

# The picture: the middle of the window's client area is no longer the plain background (240 grey). At
# row binning 4 the picture in its true proportions is a strip 100 pixels wide there.
background_pixels() {
    import -window "$window" "$work/shot.png" 2>/dev/null || return 1
    convert "$work/shot.png" -crop 100x400+150+0 -depth 8 rgb:- | od -An -v -tu1 -w3 |
        awk '$1 == 240 && $2 == 240 && $3 == 240 { b++ } END { print b + 0 }'
}
picture_shown() { [ "$(background_pixels)" -lt 400 ]; }
wait_for 20 picture_shown || fail "no picture in the window"
note "the picture is in the window"

"$qvsim" plug -D "$devices" "$second" >/dev/null || fail "qvsim plug of the second sensor failed"
sleep 1
caption_is "$caption_with_sensor" || fail "the second sensor took the window: '$(caption)'"
note "second sensor plugged: the window stays with the first"

"$qvsim" unplug -D "$devices" u1 >/dev/null || fail "qvsim unplug failed"
wait_for 10 caption_is "QV Preview" || fail "caption after unplugging is '$(caption)'"
note "first sensor unplugged: caption QV Preview"
"$qvsim" unplug -D "$devices" u2 >/dev/null || fail "qvsim unplug of the second sensor failed"
"$qvsim" plug -D "$devices" "$first" >/dev/null || fail "qvsim plug failed"
wait_for 20 caption_is "$caption_with_sensor" || fail "caption after plugging again is '$(caption)'"
wait_for 20 picture_shown || fail "no picture after plugging again"
note "plugged again: caption and picture"

kill -TERM "$run_pid"
ends_within 10 "$run_pid" || fail "qvpreview did not end cleanly on SIGTERM within 10 s"
run_pid=
note "SIGTERM: clean end"

# A sensor that never answers the first request of the open: SIGTERM ends the wait at once.
log=$work/requests.jsonl
"$qvsim" usb -D "$devices" --sensor "name=stuck,port=1,stall=0x40" --log "$log" -- "$preview" 2>"$work/run.err" &
run_pid=$!
stalled() { grep -q '"outcome":"stalled"' "$log" 2>/dev/null; }
wait_for 20 stalled || fail "qvpreview never reached the stalled request"
kill -TERM "$run_pid"
ends_within 3 "$run_pid" || fail "qvpreview did not end within 3 s of SIGTERM during a stalled USB open"
run_pid=
note "SIGTERM during a stalled USB open: clean end"
note "passed"
