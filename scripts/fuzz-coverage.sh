#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Line coverage per fuzz target: builds the targets with clang's source-based coverage (in
# build-fuzz-coverage), fuzzes each for a bounded time (scripts/fuzz.sh), replays each corpus once with
# profiling on, and prints per target the executions of the fuzz run and the line coverage of the files
# that target aims at (llvm-profdata and llvm-cov of clang 14).
#   scripts/fuzz-coverage.sh [SECONDS_PER_TARGET [TARGET...]]     (default 60 s, every target)
set -euo pipefail
seconds=${1:-60}
shift || true
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build_dir="$root/build-fuzz-coverage"
profdata=$(command -v llvm-profdata-14 || command -v llvm-profdata)
cov=$(command -v llvm-cov-14 || command -v llvm-cov)

# The files each target aims at (paths from the source root).
declare -A aims=(
    [stream]="qvsensor/sensor/OrlixUsbQVStream.cpp qvsensor/sensor/OrlixUsbQVImage.cpp qvsensor/sensor/OrlixUsbQVPoints.cpp qvsensor/support/ByteFifo.cpp qvsensor/sensor/VendorRequest.cpp"
    [record]="qvsensor/core/RecordFile.cpp qvsensor/sensor/OrlixUsbQV.cpp"
    [protocol]="qvsensor/transport/DeviceProtocol.cpp qvsensor/transport/DeviceFile.cpp qvsensor/devicehost/DeviceHost.cpp"
    [answers]="qvsensor/sensor/OrlixUsbQVIdentity.cpp qvsensor/sensor/CommonOrlixUsbDevice.cpp qvsensor/sensor/CommonOrlixUsbDeviceControl.cpp qvsensor/sensor/OrlixUsbQVFlash.cpp qvsensor/sensor/OrlixUsbQVModel.cpp qvsensor/usb/WinUsb.cpp qvsensor/transport/UsbDescriptors.cpp"
    [sim]="sim/SimConfig.cpp sim/SimControl.cpp sim/SimPlayback.cpp"
    [text]="tools/SettingsTable.cpp tools/TemplateDescription.cpp qvsensor/sensor/OrlixUsbQVSettings.cpp qvsensor/sensor/OrlixUsbQVTemplates.cpp qvsensor/sensor/VendorRequest.cpp"
)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(stream record protocol answers sim text)

mkdir -p "$build_dir"
log="$build_dir/fuzz-coverage.log"
QV_FUZZ_COVERAGE=1 QV_FUZZ_BUILD_DIR="$build_dir" "$here/fuzz.sh" "$seconds" "${targets[@]}" >"$log" 2>&1 ||
    { echo "the fuzz run failed: see $log" >&2; tail -20 "$log" >&2; exit 1; }

printf '%-10s %12s  %s\n' target executions "line coverage of the files it aims at"
for name in "${targets[@]}"; do
    program="$build_dir/fuzz/qv_fuzz_$name"
    profiles="$build_dir/coverage-$name"
    rm -rf "$profiles" && mkdir -p "$profiles"
    # One run over the corpus, each input once.
    LLVM_PROFILE_FILE="$profiles/%p.profraw" "$program" -runs=0 "$build_dir/fuzz-corpus-$name" >/dev/null 2>&1 || true
    "$profdata" merge -sparse "$profiles"/*.profraw -o "$profiles/merged.profdata"
    files=()
    for f in ${aims[$name]}; do files+=("$root/$f"); done
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build_dir/fuzz-log-$name.txt" | tail -1)
    "$cov" export -summary-only -instr-profile="$profiles/merged.profdata" "$program" "${files[@]}" |
        python3 -c '
import json, os, sys
name, runs, root = sys.argv[1], sys.argv[2], sys.argv[3]
data = json.load(sys.stdin)["data"][0]
total = data["totals"]["lines"]
parts = ", ".join("%s %.0f %%" % (os.path.basename(f["filename"]), f["summary"]["lines"]["percent"])
                  for f in data["files"])
print("%-10s %12s  %5.1f %% (%d of %d lines): %s" % (name, runs or "?", total["percent"], total["covered"],
                                                   total["count"], parts))
' "$name" "$runs" "$root"
done
