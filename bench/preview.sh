#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Painting cost of qvpreview: runs the preview under a virtual X server against a simulated sensor sending
# 100 pictures per second (80 x 80, adjust mode) for 30 seconds, then prints the preview process's
# processor time per picture, its share of one core, and the share of the sensor's pictures painted.
#
#   bench/preview.sh [--build-dir DIR] [--seconds N] [--rate PICTURES_PER_SECOND] [--overlay]
#
# With --overlay the preview runs with its overlay shown (drawn over every picture, its text redrawn
# four times a second).
#
# The sensor numbers its packets; the preview (with --stats) counts the pictures it painted and the
# numbers it saw go by, so a picture lost anywhere on the way shows as painted < sent.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build="$root/build"
seconds=30
rate=100
overlay=

while [ $# -gt 0 ]; do
    case "$1" in
        --build-dir) build=$(cd "$2" && pwd); shift 2 ;;
        --seconds) seconds=$2; shift 2 ;;
        --rate) rate=$2; shift 2 ;;
        --overlay) overlay=--overlay; shift ;;
        -h|--help) sed -n '2,12p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "preview.sh: unknown option '$1'" >&2; exit 2 ;;
    esac
done

preview="$build/app/qvpreview"
qvsim="$build/sim/qvsim"
[ -x "$preview" ] && [ -x "$qvsim" ] || { echo "preview.sh: build qvpreview and qvsim first (in $build)" >&2; exit 1; }
command -v Xvfb >/dev/null || { echo "preview.sh: Xvfb is missing (scripts/bootstrap.sh installs it)" >&2; exit 1; }

work=$(mktemp -d)
devices=$(mktemp -d)
chmod 700 "$devices"
pids=()
cleanup() {
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; wait "${pids[i]}" 2>/dev/null || true; done
    rm -rf "$work" "$devices"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"

# In adjust mode the sensor sends a picture for every four point periods: fps = 4 x pictures per second.
"$qvsim" run --device-dir "$devices" --sensor "name=qv0,fps=$((4 * rate))" --log "$work/requests.jsonl" >"$work/qvsim.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q present "$work/qvsim.out" 2>/dev/null && break; sleep 0.1; done

QV_DEVICE_DIR="$devices" "$preview" --stats $overlay 2>"$work/stats" &
preview_pid=$!
pids+=("$preview_pid")
for _ in $(seq 100); do grep -q '"request":"0x80"' "$work/requests.jsonl" 2>/dev/null && break; sleep 0.1; done
sleep "$seconds"
kill -TERM "$preview_pid"
wait "$preview_pid" || true
unset 'pids[${#pids[@]}-1]'

line=$(grep 'qvpreview stats' "$work/stats") || { cat "$work/stats" >&2; exit 1; }
painted=$(sed -E 's/.*pictures painted ([0-9]+).*/\1/' <<<"$line")
sent=$(sed -E 's/.*pictures sent ([0-9]+).*/\1/' <<<"$line")
streaming=$(sed -E 's/.*cpu from first picture ([0-9.]+) s.*/\1/' <<<"$line")
wall=$(sed -E 's/.*wall from first picture ([0-9.]+) s.*/\1/' <<<"$line")
per_picture=$(sed -E 's/.*cpu per picture ([0-9.]+) us.*/\1/' <<<"$line")
awk -v p="$painted" -v s="$sent" -v c="$streaming" -v u="$per_picture" -v t="$seconds" -v w="$wall" -v r="$rate" -v o="${overlay:+, overlay shown}" 'BEGIN {
    printf "preview at %d pictures per second for %d s under Xvfb%s\n", r, t, o
    printf "  pictures painted      %d of %d sent (%.2f%%)\n", p, s, s ? 100 * p / s : 0
    printf "  cpu per picture       %.1f us\n", u
    printf "  cpu share of one core %.2f%% (%.3f s over %.1f s of streaming)\n", w ? 100 * c / w : 0, c, w
}'
