#!/usr/bin/env bash
# The main job: a krsh session on a demo disk made here. It builds a GPT disk
# image with an HFS+ volume of fragmented files, attaches it as a loop device,
# and types after each of krsh's prompts: info, list, info -l, repair and
# defrag of the volume, help, quit. Everything the daemon and the shell keep
# (KORVANE_ROOT, settings) lives in a temporary folder; the loop device is
# detached and the daemon ended on every exit. Exits with krsh's status.
#   scripts/demo.sh <build-dir>
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
app=$build/Korvane.app
tools=$app/Contents/SharedSupport
if [ "$(id -u)" -ne 0 ]; then
    echo "demo: run as root (the demo disk is a loop device)" >&2
    exit 1
fi

work=$(mktemp -d /tmp/korvane-demo.XXXXXX)
chmod 755 "$work"
root=$work/root
mkdir -m 755 "$root"
image=$work/demo.img
loop=
daemon_pid() {
    # The daemon krsh started for this session: korvaned with our root.
    local p
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/exe" 2>/dev/null)" = "$toolpath/korvaned" ] || continue
        tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qx "KORVANE_ROOT=$root" || continue
        echo "${p#/proc/}"
    done
}
cleanup() {
    local pid i
    for pid in $(daemon_pid); do
        # It ends by itself once its last client is gone; else it is ended.
        for i in $(seq 1 150); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill "$pid" 2>/dev/null || true
    done
    if [ -n "$loop" ]; then
        partx -d "$loop" 2>/dev/null || true
        losetup -d "$loop" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# Whether root may run programs from a folder: it and every folder above it
# owned by root and writable by nobody else (root-owned sticky folders, such
# as /tmp, allowed on the way). krsh takes a tool folder only on that rule.
trusted() {
    local p
    p=$(readlink -f "$1") || return 1
    local leaf=1
    while :; do
        [ "$(stat -c %u "$p")" = 0 ] || return 1
        local mode
        mode=$((8#$(stat -c %a "$p")))
        if [ $((mode & 8#022)) -ne 0 ] && { [ $leaf = 1 ] || [ $((mode & 8#1000)) -eq 0 ]; }; then
            return 1
        fi
        [ "$p" = / ] && return 0
        leaf=0
        p=$(dirname "$p")
    done
}
toolpath=$tools
if ! trusted "$tools"; then
    # A root-owned copy of the application, krsh beside its tools.
    cp -a "$app" "$work/Korvane.app"
    chown -R root:root "$work/Korvane.app"
    chmod -R go-w "$work/Korvane.app"
    app=$work/Korvane.app
    toolpath=$app/Contents/SharedSupport
fi

echo "== demo disk: $image (256 MiB, GPT, one HFS+ volume of fragmented files)"
truncate -s 256M "$image"
"$tools/krpart" create-gpt "$image" >/dev/null
"$tools/krpart" add "$image" Apple_HFS 40 500000 Demo >/dev/null
cat >"$work/recipe" <<'RECIPE'
volume size=256000000 block-size=4096 name="Demo" journal
generate /Documents count=400 size=192K pieces=8 seed=7 interleave
generate /Pictures count=40 size=2M pieces=24 seed=11 interleave
RECIPE
"$tools/newfs_hfs" --recipe "$work/recipe" --offset $((40 * 512)) --size $((500000 * 512)) "$image"
loop=$(losetup -f --show "$image")
# Partitions a former user of the loop device left behind go first.
partx -d "$loop" 2>/dev/null || true
partx -a "$loop"
disk=$(basename "$loop")
volume=${disk}p1
for i in $(seq 1 100); do
    [ -b "/dev/$volume" ] && break
    sleep 0.05
done

export HOME=$work KORVANE_ROOT=$root
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
status=0
"$build/tests/support/kr-ptydrive" "kr# " \
    info list "info -l $volume" "repair $volume" "defrag $volume" help quit \
    -- "$app/Contents/MacOS/krsh" -tool-path "$toolpath" || status=$?
exit $status
