#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# qvtool against emulated USB sensors (qvsim usb), end to end: a table of command lines, each run inside
# a fresh testbed, with the exit code and a text its output must (or must not) hold. With PROBE, the
# udev probe too, run on emulated devices with and without the sensor's OS descriptors.
# Usage: usb-e2e.sh QVSIM QVTOOL [PROBE]
set -u
qvsim=$1
qvtool=$2
probe=${3:-}
work=$(mktemp -d /tmp/qvusb.XXXXXX)
trap 'rm -rf "$work"' EXIT
export QV_DEVICE_DIR=$work/dev TMPDIR=$work
unset QV_USB_IDS
other='{11111111-2222-3333-4444-555555555555}'
failures=0

# check NAME EXPECTED-EXIT MUST-HOLD MUST-NOT-HOLD -- qvsim usb arguments...
check() {
    local name=$1 code=$2 want=$3 unwanted=$4
    shift 5
    local out status
    out=$(timeout 120 "$qvsim" usb "$@" 2>&1)
    status=$?
    if [[ $status -ne $code || ( -n $want && $out != *"$want"* ) || ( -n $unwanted && $out == *"$unwanted"* ) ]]; then
        echo "FAIL: $name (exit $status, wanted $code; wanted \"$want\", not \"$unwanted\")"
        echo "$out" | sed 's/^/    /'
        failures=$((failures + 1))
    else
        echo "ok: $name"
    fi
}

check "found by its MS OS 2.0 descriptors" 0 "usb:1-1" "no sensor present" -- \
    --sensor name=u1,port=1 -- "$qvtool" list
check "no OS descriptors, not in the ID list: not taken" 0 "no sensor present" "winusb" -- \
    --sensor name=u1,port=1,msos=0,usbid=1234:5678 -- "$qvtool" list
check "no OS descriptors, in QV_USB_IDS: taken" 0 "usb:1-1" "no sensor present" -- \
    --sensor name=u1,port=1,msos=0,usbid=1234:5678 -- env QV_USB_IDS=1234:5678 "$qvtool" list
check "another interface class: left alone" 0 "no sensor present" "winusb" -- \
    --sensor "name=u1,port=1,guid=$other" -- "$qvtool" list
check "doctor says why another class is not taken" 0 "another interface class" "" -- \
    --sensor "name=u1,port=1,guid=$other" -- "$qvtool" doctor
check "doctor says why a sensor is taken" 0 "taken as a sensor" "" -- \
    --sensor name=u1,port=1 -- "$qvtool" doctor
check "info over USB" 0 "usb:1-1" "" -- \
    --sensor name=u1,port=1 -- "$qvtool" info usb:1-1
check "two USB sensors" 0 "usb:1-2" "" -- \
    --sensor name=u1,port=1 --sensor name=u2,port=2 -- "$qvtool" list
# The command's own options go into a script: qvsim would read them as its own.
printf '#!/bin/sh\nexec "%s" record usb:1-1 "%s" --frames 20\n' "$qvtool" "$work/u1.qvr" > "$work/record.sh"
chmod +x "$work/record.sh"
check "record over USB" 0 "" "error" -- \
    --sensor name=u1,port=1 -- "$work/record.sh"
if [[ ! -s $work/u1.qvr ]]; then
    echo "FAIL: the recording is empty"
    failures=$((failures + 1))
fi
# Pulled out while recording: the recording ends (no hang) and says the sensor is gone.
cat > "$work/unplug.sh" <<SCRIPT
#!/bin/bash
"$qvtool" record usb:1-1 "$work/pulled.qvr" --seconds 60 &
pid=\$!
for i in \$(seq 200); do [[ -s "$work/pulled.qvr" ]] && break; sleep 0.1; done
"$qvsim" unplug -D "$work/ctl" u1
wait \$pid
echo "record ended with \$?"
SCRIPT
chmod +x "$work/unplug.sh"
check "unplugged while recording" 0 "record ended with 1" "" -- \
    -D "$work/ctl" --sensor name=u1,port=1 -- "$work/unplug.sh"
# Held by one recording: every other command is refused as busy, says so, invents no identity; the
# holder's recording ends whole, its stream untouched by the refused stop.
cat > "$work/busy.sh" <<SCRIPT
#!/bin/bash
"$qvtool" record usb:1-1 "$work/held.qvr" --seconds 4 2> "$work/held.err" &
pid=\$!
for i in \$(seq 200); do [[ \$(stat -c %s "$work/held.qvr" 2> /dev/null || echo 0) -gt 2000 ]] && break; sleep 0.1; done
for args in "stop usb:1-1" "info usb:1-1" "get usb:1-1 mode" "set usb:1-1 mode main" "record usb:1-1 $work/second.qvr --seconds 1"; do
    out=\$("$qvtool" \$args 2>&1)
    status=\$?
    if [[ \$status -eq 1 && \$out == *"is in use by another program"* && \$out != *"firmware"* ]]; then
        echo "refused as busy: \${args%% *}"
    else
        echo "FAULT: not refused as busy: \$args (exit \$status): \$out"
    fi
done
"$qvtool" list --json | tr -d ' \n'
echo
wait \$pid
status=\$?
[[ \$status -eq 0 ]] || echo "FAULT: the holder ended with \$status"
grep -q "data came for" "$work/held.err" && echo "FAULT: the holder's stream stopped"
cat "$work/held.err"
SCRIPT
chmod +x "$work/busy.sh"
check "a busy USB sensor is told by every command; its holder records on" 0 '"busy":true,"error":"inuseby' "FAULT" -- \
    --sensor name=u1,port=1 -- "$work/busy.sh"
# A stream that stops in the middle, and one that never comes: told, kept, exit 1. A few packets and a
# long silence, so that a slow machine still sees the stream stop well before the end.
printf '#!/bin/sh\nexec "%s" record usb:1-1 "%s" --seconds 3 --stall-timeout 0.5\n' "$qvtool" "$work/cut.qvr" > "$work/cut.sh"
chmod +x "$work/cut.sh"
check "a USB stream that stops mid-capture" 1 "stream stopped" "" -- \
    --sensor name=u1,port=1,mute=5 -- "$work/cut.sh"
check "a silent USB sensor" 1 "sent nothing" "" -- \
    --sensor name=u1,port=1,mute=0 -- "$work/cut.sh"
# SIGINT while a request waits on a sensor that never answers: the program ends at once, not after the
# request's time-out (10 s) nor at its wind-up alarm.
cat > "$work/interrupt.sh" <<SCRIPT
#!/bin/bash
"\$@" &
pid=\$!
sleep 1.5
start=\$(date +%s%N)
kill -INT \$pid
wait \$pid
status=\$?
elapsed=\$(( (\$(date +%s%N) - start) / 1000000 ))
echo "exit \$status after \$elapsed ms"
(( elapsed < 2000 )) && echo "ended promptly"
SCRIPT
chmod +x "$work/interrupt.sh"
check "SIGINT ends info in a stalled request" 0 "ended promptly" "" -- \
    --sensor name=u1,port=1,stall=0x44 -- "$work/interrupt.sh" "$qvtool" info usb:1-1
# A socket sensor and a USB sensor seen by one process: both listed, each opened by the same Open.
"$qvsim" run --sensor name=s1 > /dev/null 2>&1 &
socketSim=$!
for i in $(seq 100); do [[ -S $work/dev/s1 ]] && break; sleep 0.1; done
check "a socket sensor beside a USB sensor" 0 "$work/dev/s1 " "no sensor present" -- \
    --sensor name=u1,port=1 -- "$qvtool" list
check "the USB one is listed too" 0 "usb:1-1  " "" -- \
    --sensor name=u1,port=1 -- "$qvtool" list
kill $socketSim
wait $socketSim 2> /dev/null
check "a USB path with no device" 1 "" "" -- \
    --sensor name=u1,port=1 -- "$qvtool" info usb:1-9
check "doctor says which udev rule applies" 0 "udev: " "" -- \
    --sensor name=u1,port=1 -- "$qvtool" doctor
check "doctor's JSON names the rule" 0 '"udevRule":' "" -- \
    --sensor name=u1,port=1 -- "$qvtool" doctor --json

# The udev probe, as the rule runs it: the device's sysfs directory.
if [[ -n $probe ]]; then
    check "probe: the sensor's OS descriptors" 0 "ID_QVSENSOR=1" "" -- \
        --sensor name=u1,port=1 -- "$probe" --why /sys/bus/usb/devices/1-1
    check "probe: the sensor's OS descriptors, second port, trailing slash" 0 "ID_QVSENSOR=1" "" -- \
        --sensor name=u1,port=1 --sensor name=u2,port=2 -- "$probe" /sys/bus/usb/devices/1-2/
    check "probe: no OS descriptors (an ID-list sensor): nothing to import" 0 "no MS OS descriptors" "ID_QVSENSOR" -- \
        --sensor name=u1,port=1,msos=0,usbid=1234:5678 -- "$probe" --why /sys/bus/usb/devices/1-1
    check "probe: another interface class: nothing to import" 0 "another interface class" "ID_QVSENSOR" -- \
        --sensor "name=u1,port=1,guid=$other" -- "$probe" --why /sys/bus/usb/devices/1-1
    check "probe: no such device" 1 "cannot be read" "ID_QVSENSOR" -- \
        --sensor name=u1,port=1 -- "$probe" /sys/bus/usb/devices/1-9
    check "probe: a device that was unplugged" 1 "" "ID_QVSENSOR" -- \
        -D "$work/ctl" --sensor name=u1,port=1 -- sh -c "\"$qvsim\" unplug -D \"$work/ctl\" u1 >/dev/null; \"$probe\" /sys/bus/usb/devices/1-1"
    check "probe: a bad option" 2 "" "ID_QVSENSOR" -- \
        --sensor name=u1,port=1 -- "$probe" --bogus /sys/bus/usb/devices/1-1
fi
exit $((failures > 0))
