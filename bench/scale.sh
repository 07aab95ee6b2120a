#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Many sensors in one host process: qvsim serves N simulated sensors, `qvtool watch` streams from all of
# them for S seconds and reports pictures/s, lost packets and its own CPU; qvsim's CPU is measured apart
# (from /proc) over the same time. Then the bare epoll reader (qv_bench_bare_reader: nothing of the
# library, aligned with the host's driver-stream transport: one 10240-byte read in flight per stream,
# answered by a paced writer with what it has queued; see its header) runs N streams at the same picture
# rate for as long, and the host's cost is set beside it.
#
#   bench/scale.sh [BUILD_DIR] [N=32] [SECONDS=10] [FPS=400] [PICTURE_BYTES=7072]
#
# FPS is the sensors' packet rate: pictures come at a quarter of it (400 -> 100 pictures/s each).
# PICTURE_BYTES is what the bare reader's writer sends per picture: what a default simulated sensor sends
# per picture in the driver stream (an 80 x 80 picture: its start payload and 102 continuations, framed).
set -euo pipefail
build=${1:-build}
count=${2:-32}
seconds=${3:-10}
fps=${4:-400}
picture_bytes=${5:-7072}
qvsim="$build/sim/qvsim"
qvtool="$build/tools/qvtool"
bare="$build/bench/qv_bench_bare_reader"
[[ -x $qvsim && -x $qvtool ]] || { echo "scale.sh: build qvsim and qvtool in $build first" >&2; exit 2; }

# shellcheck source=bench/private-sim.sh
source "$(dirname "${BASH_SOURCE[0]}")/private-sim.sh"
start_private_sim "$qvsim" qv-scale "$count" "$fps"

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks "$sim_pid")
start=$(date +%s.%N)
report=$("$qvtool" watch --seconds "$seconds" --json 2>/dev/null) || true
end=$(date +%s.%N)
after=$(ticks "$sim_pid")

echo "$report" | python3 -c '
import json, sys
r = json.load(sys.stdin)
s = r["sensors"]
pics = [x["picturesPerSecond"] for x in s]
lost = sum(x["lostPackets"] for x in s)
cpu, per = r["cpuPercentOfOneCore"], r["cpuMicrosecondsPerPicture"]
print(f"sensors {len(s)}, pictures/s per sensor min {min(pics)} max {max(pics)}, lost packets {lost}")
print(f"host: {cpu} % of one core, {per} us per picture")
'
python3 -c "print(f'qvsim: {($after - $before) / $hz / ($end - $start) * 100:.1f} % of one core')"
stop_private_sim

if [[ -x $bare ]]; then
    bare_report=$("$bare" "$count" "$seconds" "$((fps / 4 > 0 ? fps / 4 : 1))" "$picture_bytes")
    echo "$bare_report"
    host_cpu=$(echo "$report" | python3 -c 'import json, sys; print(json.load(sys.stdin)["cpuPercentOfOneCore"])')
    host_per=$(echo "$report" | python3 -c 'import json, sys; print(json.load(sys.stdin)["cpuMicrosecondsPerPicture"])')
    bare_cpu=$(echo "$bare_report" | awk '/% of one core/ {print $3}')
    bare_per=$(echo "$bare_report" | awk '/us per picture/ {print $(NF-3)}')
    # Per picture is the fair figure when the simulator, starved on a loaded machine, sends fewer
    # pictures than the bare reader's writer.
    python3 -c "print(f'host / bare reader: {$host_cpu / max($bare_cpu, 0.01):.2f} (share of one core), '
                      f'{$host_per / max($bare_per, 0.01):.2f} (CPU per picture)')"
fi
