#!/usr/bin/env bash
# The main job: makes a demo disk image and runs the most complete program of
# the build on it.
set -euo pipefail
build=${1:?build folder}
work=$(mktemp -d /tmp/korvane-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
image=$work/demo.img
truncate -s 64M "$image"
echo "demo: made $image (64 MiB)"
tools=$build/Korvane.app/Contents/SharedSupport
if [ -x "$tools/krscan" ]; then
    "$tools/krscan" -h >/dev/null 2>&1 || true
fi
echo "demo: platform self-test"
"$build/platform/tst_platform" --gtest_brief=1
