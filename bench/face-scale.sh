#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The API's pull reading against its callbacks over many sensors, in the same run: qvsim serves N
# simulated sensors, and qv_bench_face_reader reads them through on_frame callbacks and through next(),
# alternately, RUNS times each, for S seconds each time. Prints each run's line and then, per mode, the
# CPU per picture and the wake-ups (voluntary context switches) per picture as min / median / max, and
# the pull reader's figures against the callbacks'.
#
#   bench/face-scale.sh [BUILD_DIR] [N=32] [SECONDS=10] [FPS=400] [RUNS=3]
#
# FPS is the sensors' packet rate in adjust mode: pictures come at a quarter of it.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '3,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
build=${1:-build}
count=${2:-32}
seconds=${3:-10}
fps=${4:-400}
runs=${5:-3}
qvsim="$build/sim/qvsim"
reader="$build/bench/qv_bench_face_reader"
[[ -x $qvsim && -x $reader ]] || { echo "face-scale.sh: build qvsim and qv_bench_face_reader in $build first" >&2; exit 2; }

# shellcheck source=bench/private-sim.sh
source "$(dirname "${BASH_SOURCE[0]}")/private-sim.sh"
start_private_sim "$qvsim" qv-face-scale "$count" "$fps"
names=()
for ((i = 0; i < count; ++i)); do names+=("s$i"); done

lines=()
for ((r = 0; r < runs; ++r)); do
    for mode in callbacks pull; do
        line=$("$reader" "$mode" "$seconds" "$fps" "${names[@]}")
        echo "$line"
        lines+=("$line")
    done
done

printf '%s\n' "${lines[@]}" | /usr/bin/python3 -c '
import re, statistics, sys
runs = {"callbacks": [], "pull": []}
for line in sys.stdin:
    mode = line.split()[1]
    fields = dict(re.findall(r"(\w+)=([\d.]+)", line))
    runs[mode].append((float(fields["cpu_us_per_picture"]), float(fields["wakeups_per_picture"]),
                       int(fields["dropped"]), int(fields["lost"])))
def spread(values):
    return f"{min(values):.2f} / {statistics.median(values):.2f} / {max(values):.2f}"
for mode, rows in runs.items():
    print(f"{mode}: CPU per picture {spread([r[0] for r in rows])} us, wake-ups per picture "
          f"{spread([r[1] for r in rows])}, dropped {sum(r[2] for r in rows)}, lost {sum(r[3] for r in rows)}")
pairs = list(zip(runs["callbacks"], runs["pull"]))
print(f"pull / callbacks, CPU per picture: {spread([p[0] / max(c[0], 0.01) for c, p in pairs])}")
print(f"pull - callbacks, wake-ups per picture: {spread([p[1] - c[1] for c, p in pairs])}")
'
