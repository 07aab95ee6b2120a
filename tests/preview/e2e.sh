#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# End-to-end test of the real qvpreview under a virtual X server, against `qvsim run`:
#   - the caption (read with xdotool) shows the sensor's serial number;
#   - a screenshot shows the target (dark mark, light surround) in its true proportions at row binning 4
#     (a strip in the middle of the 400 x 400 window), and the a key stretches it over the window and back;
#   - the exposure settles (the simulator's request log shows the shutter width converging, then quiet);
#   - a space key press changes the row binning (log);
#   - the o key shows the overlay (its box in a screenshot) and hides it again (the picture back);
#   - the s key saves a PNG file that matches the window's picture, and says where on stdout;
#   - --sensor takes the second of two sensors (by serial); a sensor named but absent is waited for,
#     and the window and stderr say so;
#   - unplugging returns the caption to "QV Preview"; plugging again opens and starts the sensor anew;
#   - the program ends cleanly on SIGTERM (also while an open waits on a sensor that never answers),
#     and on Esc and on Ctrl-Q.
# Every wait is bounded. Exits 77 (skipped) when Xvfb, xdotool or ImageMagick are missing. With
# QV_E2E_SCREENSHOT=FILE the screenshot is kept there; with QV_E2E_REQUIRED=1 (CI) missing tools fail.
#
#   tests/preview/e2e.sh QVPREVIEW QVSIM
set -uo pipefail

preview=$(realpath "${1:?usage: e2e.sh QVPREVIEW QVSIM}")
qvsim=$(realpath "${2:?usage: e2e.sh QVPREVIEW QVSIM}")

skip() {
    if [ -n "${QV_E2E_REQUIRED:-}" ]; then echo "FAIL: $* (QV_E2E_REQUIRED is set)"; exit 1; fi
    echo "SKIP: $*"; exit 77
}
fail() {
    echo "FAIL: $*"
    [ -n "${log:-}" ] && [ -f "$log" ] && { echo "--- last requests:"; tail -n 15 "$log"; }
    [ -n "${work:-}" ] && [ -f "$work/preview.err" ] && { echo "--- qvpreview:"; tail -n 20 "$work/preview.err"; }
    exit 1
}
note() { echo "e2e: $*"; }

for tool in Xvfb xdotool import convert compare od awk; do
    command -v "$tool" >/dev/null || skip "$tool is missing (install xvfb, xdotool and imagemagick: scripts/bootstrap.sh)"
done

serial_spec=3930015700000000   # the scheme form: ZT-01-12345
caption_with_sensor="QV Preview - ZT-01-12345"
sensor_spec="name=qv0,serial=$serial_spec"

work=$(mktemp -d)
devices=$(mktemp -d)
chmod 700 "$devices"
log="$work/requests.jsonl"
xvfb_pid= qvsim_pid= preview_pid=

cleanup() {
    [ "$BASHPID" = "$$" ] || return 0  # a forked child killed before its exec runs no cleanup
    for pid in $preview_pid $qvsim_pid $xvfb_pid; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
    rm -rf "$work" "$devices"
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

# --- a virtual X server on a free display
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.err" &
xvfb_pid=$!
wait_for 10 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.err")"
export DISPLAY=":$(head -n1 "$work/display")"
note "Xvfb on $DISPLAY"

# --- the simulated sensor, logging every request
"$qvsim" run --device-dir "$devices" --sensor "$sensor_spec" --log "$log" >"$work/qvsim.out" 2>&1 &
qvsim_pid=$!
wait_for 10 grep -q 'qv0 present' "$work/qvsim.out" || fail "qvsim did not start: $(cat "$work/qvsim.out")"

# --- the program, exactly as a user starts it (the device directory comes from the environment). Under
# LeakSanitizer, what the system's D-Bus library keeps is not ours.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
mkdir "$work/shots"
(cd "$work/shots" && QV_DEVICE_DIR="$devices" exec "$preview" >"$work/preview.out" 2>"$work/preview.err") &
preview_pid=$!

find_window() { window=$(xdotool search --name '^QV Preview' 2>/dev/null | head -n1); [ -n "$window" ]; }
# A closed window can outlive its program for a moment in the server: the next search must not find it.
no_window() { ! xdotool search --name '^QV Preview' >/dev/null 2>&1; }
caption_is() { [ "$(xdotool getwindowname "$window" 2>/dev/null)" = "$1" ]; }
wait_for 15 find_window || fail "no window titled QV Preview"
wait_for 15 caption_is "$caption_with_sensor" || fail "caption is '$(xdotool getwindowname "$window")'"
note "caption: $caption_with_sensor"

# requests CODE: the wValue of each logged control request with that code, one a line
requests() { grep -o "\"kind\":\"control\",\"request\":\"$1\",\"wValue\":[0-9]*" "$log" | sed 's/.*://'; }
count() { requests "$1" | wc -l; }

# The start follows the caption at once; the bound is generous for a machine loaded by other tests (a run
# of the sanitizer build once saw it come 10 s after the caption).
wait_for 30 test "$(count 0x80)" -ge 1 || fail "no start request"

# --- exposure: the width moves away from 100, then no width is sent for 3 s (the dead band holds)
widths_moved() { requests 0x82 | grep -qv '^100$'; }
wait_for 20 widths_moved || fail "the shutter width never moved"
settled() {
    local now; now=$(count 0x82)
    if [ "$now" != "${last_count:-}" ]; then last_count=$now; last_change=$SECONDS; fi
    [ $((SECONDS - last_change)) -ge 3 ]
}
last_count= last_change=$SECONDS
wait_for 30 settled || fail "the shutter width did not settle: $(requests 0x82 | tr '\n' ' ')"
note "shutter widths sent: $(requests 0x82 | tr '\n' ' ')"

# --- the screenshot: at row binning 4 the 80 x 80 picture stands for 80 x 320 chip pixels, so in its
# true proportions (the default) it is a strip 100 x 400 in the middle, the window's colour (240 grey)
# on either side; dark mark on a light target
import -window "$window" "$work/shot.png" 2>/dev/null || fail "no screenshot"
[ -n "${QV_E2E_SCREENSHOT:-}" ] && cp "$work/shot.png" "$QV_E2E_SCREENSHOT"
read -r width height < <(convert "$work/shot.png" -format '%w %h\n' info:)
[ "$width" = 400 ] && [ "$height" = 400 ] || fail "window is ${width}x${height}, not 400x400"
# grey_counts FILE [CROP]: counts of dark (< 60), light (> 100) and window-background (240 grey) pixels, and
# the mean grey
grey_counts() {
    convert "$1" ${2:+-crop "$2"} -depth 8 rgb:- | od -An -v -tu1 -w3 |
        awk '{ g = ($1 + $2 + $3) / 3; s += g; n++
               if (g < 60) d++; if (g > 100) l++; if ($1 == 240 && $2 == 240 && $3 == 240) b++ }
             END { printf "%d %d %d %d\n", d, l, b, s / n }'
}
read -r dark light background mean < <(grey_counts "$work/shot.png" 100x400+150+0)
read -r _ _ margins _ < <(grey_counts "$work/shot.png")
note "screenshot: strip mean grey $mean, dark pixels $dark, light pixels $light; background pixels $margins in all"
[ "$background" -lt 400 ] || fail "the picture does not fill its strip ($background background pixels)"
[ "$margins" -ge 110000 ] || fail "no margins beside the picture in its true proportions ($margins background pixels)"
[ "$dark" -ge 100 ] || fail "no dark mark in the picture ($dark dark pixels)"
[ "$light" -ge 20000 ] || fail "no light surround ($light light pixels)"
[ "$mean" -ge 100 ] && [ "$mean" -le 160 ] || fail "the settled picture is not mid-grey (mean $mean)"

# --- the a key: the picture stretched over the whole window, and back
xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
xdotool key a
sleep 0.6
import -window "$window" "$work/stretched.png" 2>/dev/null || fail "no screenshot after a"
read -r _ light background _ < <(grey_counts "$work/stretched.png")
[ "$background" -lt 1600 ] || fail "a: the picture does not fill the window ($background background pixels)"
[ "$light" -ge 80000 ] || fail "a: no light surround over the window ($light light pixels)"
xdotool key a
sleep 0.6
import -window "$window" "$work/true-again.png" 2>/dev/null || fail "no screenshot after a again"
read -r _ _ margins _ < <(grey_counts "$work/true-again.png")
[ "$margins" -ge 110000 ] || fail "a again: no margins ($margins background pixels)"
note "a: stretched over the window, then true proportions again"

# --- the space key: row binning 4 becomes 1 (working parameter 3)
rowbin_requests() { grep -c '"request":"0xBA","wValue":1,"wIndex":3' "$log"; }
before=$(rowbin_requests)
xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
xdotool key space
wait_for 10 test "$(rowbin_requests)" -gt "$before" || fail "space did not change the row binning"
note "space: row binning 1 sent"

# --- the overlay: its box (background 0x202830) in the top left corner while shown, gone when hidden
# box_pixels FILE: pixels of the box's background colour in the corner
box_pixels() {
    convert "$1" -crop 200x120+0+0 -depth 8 rgb:- | od -An -v -tu1 -w3 |
        awk '$1 == 32 && $2 == 40 && $3 == 48 { n++ } END { print n + 0 }'
}
shot() { import -window "$window" "$1" 2>/dev/null || fail "no screenshot $1"; }
# the new row binning moves the exposure again: wait until it has settled, for pictures that hold still
last_count= last_change=$SECONDS
wait_for 30 settled || fail "the shutter width did not settle after the space key"
shot "$work/before.png"
xdotool key o
sleep 0.6
shot "$work/overlay.png"
shown=$(box_pixels "$work/overlay.png")
[ "$shown" -ge 3000 ] || fail "no overlay box in the corner after o ($shown pixels of its colour)"
xdotool key o
sleep 0.6
shot "$work/hidden.png"
hidden=$(box_pixels "$work/hidden.png")
[ "$hidden" -eq 0 ] || fail "the overlay box stays after o again ($hidden pixels of its colour)"
# the corner shows the picture again: as before the overlay, within the picture's own change
for f in before hidden; do convert "$work/$f.png" -crop 200x120+0+0 +repage "$work/$f-corner.png"; done
corner_diff=$(compare -metric MAE "$work/before-corner.png" "$work/hidden-corner.png" null: 2>&1 | sed -E 's/.*\(([0-9.e-]+)\).*/\1/')
awk -v d="$corner_diff" 'BEGIN { exit !(d < 0.08) }' || fail "the corner is not the picture after hiding the overlay (MAE $corner_diff)"
note "o: overlay shown ($shown box pixels), hidden again (corner MAE $corner_diff)"

# --- the s key: a PNG of the picture on show, at the sensor's size, in the current directory
xdotool key s
wait_for 10 grep -q 'saved the picture' "$work/preview.out" || fail "s saved nothing: $(cat "$work/preview.out")"
shot "$work/saved-shot.png"
saved=$(sed -nE 's/.* to (.*)$/\1/p' "$work/preview.out" | head -n1)
case "$saved" in "$work/shots/qv-ZT-01-12345-"*-1.png) ;; *) fail "saved as '$saved'" ;; esac
[ -s "$saved" ] || fail "no file at $saved"
convert "$saved" -filter point -resize '400x400!' "$work/saved-400.png" || fail "$saved is no picture"
saved_diff=$(compare -metric MAE "$work/saved-400.png" "$work/saved-shot.png" null: 2>&1 | sed -E 's/.*\(([0-9.e-]+)\).*/\1/')
awk -v d="$saved_diff" 'BEGIN { exit !(d < 0.05) }' || fail "the saved picture does not match the window (MAE $saved_diff)"
note "s: saved $(basename "$saved") ($(convert "$saved" -format '%wx%h' info:)), matches the window (MAE $saved_diff)"

# --- unplug and plug again
"$qvsim" unplug --device-dir "$devices" qv0 >/dev/null || fail "qvsim unplug failed"
wait_for 10 caption_is "QV Preview" || fail "caption after unplugging is '$(xdotool getwindowname "$window")'"
note "unplugged: caption QV Preview"
starts=$(count 0x80)
"$qvsim" plug --device-dir "$devices" "$sensor_spec" >/dev/null || fail "qvsim plug failed"
wait_for 10 caption_is "$caption_with_sensor" || fail "caption after plugging is '$(xdotool getwindowname "$window")'"
wait_for 10 test "$(count 0x80)" -gt "$starts" || fail "the sensor plugged again was not started"
note "plugged again: caption and start"

# end_within SECONDS: waits for qvpreview to end, killing it after SECONDS; its exit status in $status
end_within() {
    sh -c 'sleep "$2"; kill -KILL "$1" 2>/dev/null' watchdog "$preview_pid" "$1" &  # not a subshell: no EXIT trap
    local watchdog=$!
    wait "$preview_pid"; status=$?
    kill "$watchdog" 2>/dev/null; wait "$watchdog" 2>/dev/null
    preview_pid=
}
# close_with KEY: the key closes the window and the program ends with status 0 within 10 s
close_with() {
    xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
    xdotool key "$1"
    end_within 10
    [ "$status" -eq 0 ] || fail "qvpreview exited with $status after $1 (137: the key did not close it within 10 s)"
    wait_for 10 no_window || fail "the window stayed after qvpreview ended ($1)"
}

# --- the program ends on SIGTERM, within a bounded time
kill -TERM "$preview_pid"
end_within 10
[ "$status" -eq 0 ] || fail "qvpreview exited with $status on SIGTERM (137: it did not end within 10 s)"
note "SIGTERM: clean end"

# --- Esc and Ctrl-Q close the window as closing it does: the program ends with status 0
for key in Escape ctrl+q; do
    QV_DEVICE_DIR="$devices" "$preview" 2>"$work/preview.err" &
    preview_pid=$!
    wait_for 15 find_window || fail "no window titled QV Preview (before $key): $(cat "$work/preview.err")"
    wait_for 15 caption_is "$caption_with_sensor" || fail "no sensor in the caption (before $key)"
    close_with "$key"
    note "$key: window closed, clean end"
done

# --- --sensor takes the second of two sensors, by its serial
"$qvsim" plug --device-dir "$devices" "name=qv1,serial=3A30015700000000" >/dev/null || fail "qvsim plug of qv1 failed"
QV_DEVICE_DIR="$devices" "$preview" --sensor zt-01-12346 --shape stretch 2>"$work/preview.err" &
preview_pid=$!
wait_for 15 find_window || fail "no window titled QV Preview (--sensor): $(cat "$work/preview.err")"
wait_for 15 caption_is "QV Preview - ZT-01-12346" || fail "--sensor: caption is '$(xdotool getwindowname "$window")'"
# --shape stretch: the picture at row binning 4 over the whole window from the start
stretched_from_start() {
    import -window "$window" "$work/stretch-option.png" 2>/dev/null || return 1
    read -r _ _ background _ < <(grey_counts "$work/stretch-option.png")
    [ "$background" -lt 1600 ]
}
wait_for 10 stretched_from_start || fail "--shape stretch: the picture does not fill the window"
close_with Escape
"$qvsim" unplug --device-dir "$devices" qv1 >/dev/null || fail "qvsim unplug of qv1 failed"
note "--sensor: the second sensor taken by its serial, stretched by --shape stretch"

# --- a sensor named but absent: waited for, said on stderr and in the window; taken when it comes
QV_DEVICE_DIR="$devices" "$preview" --sensor late 2>"$work/preview.err" &
preview_pid=$!
wait_for 15 find_window || fail "no window titled QV Preview (absent sensor): $(cat "$work/preview.err")"
wait_for 10 grep -q "sensor late not present: looked in the device directory $devices and on USB" "$work/preview.err" ||
    fail "stderr does not say what it waits for: $(cat "$work/preview.err")"
grep -q 'qvtool doctor' "$work/preview.err" || fail "stderr does not point to qvtool doctor"
# the message: dark text in the middle of the window's background
message_pixels() {
    convert "$1" -crop 400x160+0+120 -depth 8 rgb:- | od -An -v -tu1 -w3 | awk '$1 < 100 { n++ } END { print n + 0 }'
}
waiting_shown() { shot "$work/waiting.png"; [ "$(message_pixels "$work/waiting.png")" -ge 200 ]; }
wait_for 10 waiting_shown || fail "the window does not say that it waits ($(message_pixels "$work/waiting.png") text pixels)"
caption_is "QV Preview" || fail "caption while waiting is '$(xdotool getwindowname "$window")'"
"$qvsim" plug --device-dir "$devices" "name=late,serial=3B30015700000000" >/dev/null || fail "qvsim plug of late failed"
wait_for 15 caption_is "QV Preview - ZT-01-12347" || fail "the sensor waited for was not taken"
close_with ctrl+q
"$qvsim" unplug --device-dir "$devices" late >/dev/null || fail "qvsim unplug of late failed"
note "absent sensor: waited for, said, taken when plugged"

# --- SIGTERM while the program waits on a sensor that never answers its open: it ends at once
"$qvsim" unplug --device-dir "$devices" qv0 >/dev/null || fail "qvsim unplug failed"
"$qvsim" plug --device-dir "$devices" "name=stuck,stall=0x40" >/dev/null || fail "qvsim plug of the stalled sensor failed"
stalled() { grep -c '"outcome":"stalled"' "$log"; }
stalled_before=$(stalled)
QV_DEVICE_DIR="$devices" "$preview" 2>"$work/preview.err" &
preview_pid=$!
stalled_more() { [ "$(stalled)" -gt "$stalled_before" ]; }
wait_for 15 stalled_more ||
    fail "qvpreview never reached the stalled request"
kill -TERM "$preview_pid"
end_within 3  # far below the request's own 10 s time-out
[ "$status" -eq 0 ] || fail "qvpreview exited with $status on SIGTERM during an open (137: not within 3 s)"
note "SIGTERM during a stalled open: clean end"
note "passed"
