# SPDX-License-Identifier: Apache-2.0
# Sourced by the benchmark scripts: start_private_sim QVSIM PREFIX COUNT FPS starts `qvsim run` with COUNT
# sensors s0..s(COUNT-1) at FPS packets/s on a device directory of its own (exported as QV_DEVICE_DIR),
# waits until their sockets are there, and ends it and removes the directory when the script exits.
# sim_pid holds its process (empty once stop_private_sim has ended it).
sim_pid=
stop_private_sim() {
    [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    sim_pid=
}
start_private_sim() {
    local qvsim=$1 prefix=$2 count=$3 fps=$4 i specs=()
    export QV_DEVICE_DIR
    QV_DEVICE_DIR=$(mktemp -d "/tmp/$prefix-XXXXXX")
    chmod 700 "$QV_DEVICE_DIR"
    trap 'stop_private_sim; rm -rf "$QV_DEVICE_DIR"' EXIT
    for ((i = 0; i < count; ++i)); do specs+=(--sensor "name=s$i,fps=$fps"); done
    "$qvsim" run "${specs[@]}" >/dev/null 2>&1 &
    sim_pid=$!
    for _ in $(seq 100); do
        [[ $(find "$QV_DEVICE_DIR" -type s | wc -l) -ge $count ]] && break
        sleep 0.1
    done
}
