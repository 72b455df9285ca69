#!/usr/bin/env bash
# Sets up, builds and runs the main job on a demo disk image made here.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
"$top/scripts/setup.sh" "$build"
exec "$top/scripts/demo.sh" "$build"
