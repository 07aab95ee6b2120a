#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Host CPU per picture on the USB path, beside the bare libusb reader, in one emulated-USB run.
# The host side is `qvtool record` of a USB sensor (libusb provider, pipe reader, stream layer, file);
# the baseline is qv_bench_usb_bare (16 bulk reads resubmitted from their callbacks, nothing on top).
# Both read the same emulated sensor at 100 pictures/s, in turns, RUNS times each; the figures are
# min / median / max of the runs. The machine is shared: compare the two rows of one run only.
# Usage: usb-host-cpu.sh QVSIM QVTOOL QV_BENCH_USB_BARE [SECONDS] [RUNS]
set -eu
qvsim=$1 qvtool=$2 bare=$3 seconds=${4:-3} runs=${5:-3}
work=$(mktemp -d /tmp/qvbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
export QV_DEVICE_DIR=$work/dev TMPDIR=$work
cat > "$work/inside.sh" <<SCRIPT
#!/bin/bash
set -u
stats() { sort -n | awk '{ v[NR] = \$1 } END { printf "min %9.1f  median %9.1f  max %9.1f\\n", v[1], v[int((NR + 1) / 2)], v[NR] }'; }
for run in \$(seq $runs); do
    TIMEFORMAT='%U %S'
    { time "$qvtool" record usb:1-1 "$work/out.qvr" --seconds $seconds --progress 2> "$work/summary"; } 2> "$work/time"
    pictures=\$(grep -o '[0-9]* pictures' "$work/summary" | tail -1 | cut -d' ' -f1)
    awk -v p="\$pictures" '{ if (p > 0) printf "%.1f\\n", (\$1 + \$2) * 1e6 / p }' "$work/time" >> "$work/host"
    "$bare" --seconds $seconds --runs 1 | awk '/CPU us per picture/ { print \$6 }' >> "$work/bare"
done
printf "host (qvtool record)   us/picture  "; stats < "$work/host"
printf "bare libusb reader     us/picture  "; stats < "$work/bare"
SCRIPT
chmod +x "$work/inside.sh"
"$qvsim" usb --sensor name=b,port=1,fps=100 -- "$work/inside.sh"
