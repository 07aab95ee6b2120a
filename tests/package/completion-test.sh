#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# completion-test.sh SOURCE_DIR QVTOOL
# Runs the bash completion of qvtool, qvsim, qvpreview and qvbridge on command lines and checks what they offer. The
# bash-completion helpers are stood in for by minimal ones, so the test needs only bash.
set -uo pipefail
source_dir=$1 qvtool=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/devices"
python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])' "$scratch/devices/qv7"
export QV_DEVICE_DIR=$scratch/devices
ln -s "$qvtool" "$scratch/qvtool"
printf '#!/bin/sh\nexit 0\n' >"$scratch/qvpreview"  # only its name and place matter
chmod +x "$scratch/qvpreview"
cp "$scratch/qvpreview" "$scratch/qvbridge"

_init_completion() {
    words=("${COMP_WORDS[@]}") cword=$COMP_CWORD cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
}
_filedir() { COMPREPLY=(FILE); }
compopt() { :; }
# shellcheck disable=SC1091
source "$source_dir/scripts/completion/qvtool"
# shellcheck disable=SC1091
source "$source_dir/scripts/completion/qvsim"
# shellcheck disable=SC1091
source "$source_dir/scripts/completion/qvpreview"
# shellcheck disable=SC1091
source "$source_dir/scripts/completion/qvbridge"

failures=0
# complete FUNCTION "LINE" EXPECTED...: the words offered for the last word of LINE include EXPECTED
# (a leading ! means: not offered).
check() {
    local function=$1 line=$2
    shift 2
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    "$function"
    local offered=" ${COMPREPLY[*]} " want
    for want in "$@"; do
        if [[ $want == !* ]]; then
            [[ $offered != *" ${want#!} "* ]] && continue
        else
            [[ $offered == *" $want "* ]] && continue
        fi
        echo "completion: '$line' offers [${COMPREPLY[*]}], expected $want" >&2
        failures=$((failures + 1))
    done
}

check _qvtool "$scratch/qvtool " list info get set record decode template plot
check _qvtool "$scratch/qvtool re" record reset '!list'
check _qvtool "$scratch/qvtool s" set snapshot stream '!controls'
check _qvtool "$scratch/qvtool controls " qv7
check _qvtool "$scratch/qvtool stream --count 5 " qv7
check _qvtool "$scratch/qvtool stream --" --count --seconds --json
check _qvtool "$scratch/qvtool snapshot --" --output --count '!--json'
check _qvtool "$scratch/qvtool --" --help --version --device-dir
check _qvtool "$scratch/qvtool info " qv7
check _qvtool "$scratch/qvtool get qv7 shutter" shutter-width
check _qvtool "$scratch/qvtool set qv7 " analog-gain row-bin mode
check _qvtool "$scratch/qvtool set qv7 row-bin " 1 2 4 '!rows' '!0'
check _qvtool "$scratch/qvtool set qv7 mode " adjust main biathlon
check _qvtool "$scratch/qvtool set qv7 adjust-shutter " 0 1
check _qvtool "$scratch/qvtool set qv7 shock-detection-mode " 1 2
check _qvtool "$scratch/qvtool -D $scratch/devices set qv7 row-bin 2" 2
check _qvtool "$scratch/qvtool get qv7 row-bin " '!1' '!2'
check _qvtool "$scratch/qvtool record --" --frames --seconds '!--json'
check _qvtool "$scratch/qvtool decode --transport " driver winusb
check _qvtool "$scratch/qvtool template qv7 " event round archery
check _qvtool "$scratch/qvtool plot --" --output --shot --before --event --radius '!--json'
check _qvtool "$scratch/qvtool plot --format " png svg
check _qvtool "$scratch/qvtool plot --" --report --shots-json --hold
check _qvtool "$scratch/qvtool decode --" --pictures
check _qvtool "$scratch/qvtool decode --pictures " FILE
check _qvtool "$scratch/qvtool plot --event 1 " FILE
check _qvtool "$scratch/qvtool -D $scratch/devices info q" qv7
check _qvpreview "$scratch/qvpreview --" --sensor --device-dir --shape --overlay --stats --help
check _qvpreview "$scratch/qvpreview --shape " true stretch
check _qvpreview "$scratch/qvpreview -s " qv7
check _qvpreview "$scratch/qvpreview -D $scratch/devices --sensor q" qv7
check _qvbridge "$scratch/qvbridge --" --host --lane --sensor --picture-rate --queue-mb --allow-commands --help
check _qvbridge "$scratch/qvbridge --sensor " qv7
check _qvbridge "$scratch/qvbridge -D $scratch/devices --picture-rate q" qv7=
check _qvbridge "$scratch/qvbridge --cafile " FILE
check _qvbridge "$scratch/qvbridge --lane " '!--host'
check _qvsim "qvsim " run plug unplug list record
check _qvsim "qvsim run --" --sensor --device-dir --max-rate '!--main'
check _qvsim "qvsim run --sensor bind" binding=
check _qvsim "qvsim plug name=a,fa" '!fault=' 
check _qvsim "qvsim plug name=a,bin" name=a,binding=
check _qvsim "qvsim unplug " qv7
check _qvsim "qvsim record --" --frames --main --sensor

if [ $failures -ne 0 ]; then exit 1; fi
echo "completion: every case offered what it should"
