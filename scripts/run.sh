#!/usr/bin/env bash
# Sets up, builds and runs the main job: a krsh session on a demo disk image
# made here (scripts/demo.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
"$top/scripts/setup.sh" "$build"
exec "$top/scripts/demo.sh" "$build"
