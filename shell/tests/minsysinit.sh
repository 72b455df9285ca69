#!/bin/sh
# The first process of a new PID and mount namespace for the shell's
# minimal-environment tests: mounts a test's ext4 device as the startup
# volume of a chroot (/usr, /dev and /sys bound in, /etc read-only, a fresh
# /proc of this namespace, the given folders at their own paths) and runs
# the program in it as its child, so that a restart ends this namespace only.
#
#   minsysinit.sh <root> <device> <mount options> [<folder>...] -- <program> [<arg>...]
#
# With MINSYS_BUSY set, a file on the startup volume stays open for writing,
# so that it cannot be remounted read-only.
set -e
if [ "$$" != 1 ]; then
    echo "minsysinit: not the first process of its own PID namespace" >&2
    exit 97
fi
root=$1
device=$2
options=$3
shift 3
folders=""
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
    folders="$folders $1"
    shift
done
shift
mount --make-rprivate /
python3 "$(dirname "$0")/../../tests/support/drop_foreign_mounts.py" "$root" $folders
mount -o "rw" "$device" "$root"
for link in bin sbin lib lib64; do
    [ -e "$root/$link" ] || [ -L "$root/$link" ] || ln -s "usr/$link" "$root/$link"
done
mkdir -p "$root/proc" "$root/tmp"
chmod 1777 "$root/tmp"
for folder in /usr /dev /sys /etc $folders; do
    mkdir -p "$root$folder"
    mount --rbind "$folder" "$root$folder"
done
mount -o remount,bind,ro "$root/etc"
mount -t proc proc "$root/proc"
if [ "$options" != "rw" ]; then
    mount -o "remount,$options" "$root"
fi
if [ -n "$MINSYS_BUSY" ]; then
    exec 3>"$root/busy"
fi
set +e
chroot "$root" "$@"
exit $?
