#!/usr/bin/env bash
# Sets everything up (scripts/bootstrap.sh), then decodes the bundled sample stream with qvtool.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
"$here/bootstrap.sh"
exec "$root/build/tools/qvtool" decode "$root/samples/demo-stream.bin"
