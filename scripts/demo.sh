#!/usr/bin/env bash
# The main job: makes a demo disk image (a GPT with one journaled HFS+
# volume), checks it, and runs the surface scan over the whole image.
set -euo pipefail
build=${1:?build folder}
tools=$build/Korvane.app/Contents/SharedSupport
work=$(mktemp -d /tmp/korvane-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
image=$work/demo.img

truncate -s 64M "$image"
echo "== demo disk: $image (64 MiB)"
"$tools/krpart" create-gpt "$image"
part=$("$tools/krpart" add "$image" Apple_HFS 40 100000 Demo)
echo "== partition table (start, size in 512-byte units)"
"$tools/krpart" list --free "$image"
offset=$((40 * 512))
size=$((100000 * 512))
echo "== new HFS+ volume in partition $part"
"$tools/newfs_hfs" -J -v Demo --offset "$offset" --size "$size" "$image"
"$build/platform/hfsbuild/hfsverify" --offset "$offset" --size "$size" "$image" \
    && echo "volume structure verified"
command -v blkid >/dev/null && blkid -p -O "$offset" "$image" || true
echo "== surface scan"
"$tools/krscan" "$image" >"$work/scan.txt"
head -n 1 "$work/scan.txt"
echo "... $(grep -c '^PROGRESS,[0-9]' "$work/scan.txt") progress records ..."
tail -n 1 "$work/scan.txt"
