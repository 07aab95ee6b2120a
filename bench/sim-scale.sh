#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# How many sensors one qvsim serves: for each count, qvsim serves that many simulated sensors and
# `qvtool watch` streams from all of them for S seconds, RUNS times. Printed per count, as
# min / median / max over the runs: the pictures/s of the slowest sensor and of the median sensor (as the
# host received them), qvsim's CPU (from /proc, over the same time), the host's CPU and its lost packets.
#
#   bench/sim-scale.sh [BUILD_DIR] [COUNTS=32,128,256] [RUNS=3] [SECONDS=10] [FPS=400]
#
# FPS is the sensors' packet rate: pictures come at a quarter of it (400 -> 100 pictures/s each).
set -euo pipefail
build=${1:-build}
counts=${2:-32,128,256}
runs=${3:-3}
seconds=${4:-10}
fps=${5:-400}
qvsim="$build/sim/qvsim"
qvtool="$build/tools/qvtool"
python=/usr/bin/python3
[[ -x $qvsim && -x $qvtool ]] || { echo "sim-scale.sh: build qvsim and qvtool in $build first" >&2; exit 2; }
[[ $runs =~ ^[1-9][0-9]*$ && $seconds =~ ^[1-9][0-9]*$ && $fps =~ ^[1-9][0-9]*$ ]] ||
    { echo "sim-scale.sh: RUNS, SECONDS and FPS are positive whole numbers" >&2; exit 2; }
# Each sensor takes a few descriptors on both sides.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

workdir=$(mktemp -d /tmp/qv-sim-scale-XXXXXX)
sim_pid=
cleanup() {
    if [[ -n $sim_pid ]]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$workdir"
}
trap cleanup EXIT

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# One run: COUNT sensors; appends a JSON line to the results.
run_once() {
    local count=$1 devices="$workdir/devices"
    rm -rf "$devices"
    mkdir -m 700 "$devices"
    local specs=()
    for ((i = 0; i < count; ++i)); do specs+=(--sensor "name=s$i,fps=$fps"); done
    "$qvsim" run -D "$devices" "${specs[@]}" >/dev/null 2>"$workdir/qvsim.err" &
    sim_pid=$!
    for _ in $(seq 300); do
        [[ $(find "$devices" -type s ! -name '.*' | wc -l) -ge $count ]] && break
        kill -0 "$sim_pid" 2>/dev/null || { cat "$workdir/qvsim.err" >&2; exit 1; }
        sleep 0.1
    done
    local before after start end report
    before=$(ticks "$sim_pid")
    start=$(date +%s.%N)
    report=$("$qvtool" watch -D "$devices" --seconds "$seconds" --json 2>/dev/null) || true
    end=$(date +%s.%N)
    after=$(ticks "$sim_pid")
    kill "$sim_pid"
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
    REPORT=$report "$python" - "$count" "$before" "$after" "$hz" "$start" "$end" >>"$workdir/results" <<'EOF'
import json, os, statistics, sys
count, before, after, hz, start, end = sys.argv[1:]
try:
    r = json.loads(os.environ["REPORT"])
except ValueError:
    r = {"sensors": []}
s = r.get("sensors", [])
pics = sorted(x["picturesPerSecond"] for x in s) or [0]
print(json.dumps({
    "count": int(count),
    "watched": len(s),
    "slowest": pics[0],
    "median": statistics.median(pics),
    "sim": (float(after) - float(before)) / float(hz) / (float(end) - float(start)) * 100,
    "host": r.get("cpuPercentOfOneCore", 0),
    "lost": sum(x.get("lostPackets", 0) for x in s),
}))
EOF
}

IFS=, read -r -a count_list <<<"$counts"
for count in "${count_list[@]}"; do
    [[ $count =~ ^[1-9][0-9]*$ ]] || { echo "sim-scale.sh: bad count '$count'" >&2; exit 2; }
    for ((run = 0; run < runs; ++run)); do run_once "$count"; done
done

"$python" - "$workdir/results" "$fps" <<'EOF'
import json, statistics, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
fps = int(sys.argv[2])
print(f"{len(rows)} runs, pictures due per sensor: {fps / 4:g}/s; figures are min / median / max over the runs")
def mmm(values, fmt):
    return " / ".join(fmt.format(v) for v in (min(values), statistics.median(values), max(values)))
for count in sorted({r["count"] for r in rows}):
    rs = [r for r in rows if r["count"] == count]
    print(f"{count} sensors ({mmm([r['watched'] for r in rs], '{:g}')} watched):")
    print(f"  pictures/s, slowest sensor  {mmm([r['slowest'] for r in rs], '{:.1f}')}")
    print(f"  pictures/s, median sensor   {mmm([r['median'] for r in rs], '{:.1f}')}")
    print(f"  qvsim, % of one core        {mmm([r['sim'] for r in rs], '{:.1f}')}")
    print(f"  host, % of one core         {mmm([r['host'] for r in rs], '{:.1f}')}")
    print(f"  host, lost packets          {mmm([r['lost'] for r in rs], '{:g}')}")
EOF
