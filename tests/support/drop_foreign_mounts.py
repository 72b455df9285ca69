#!/usr/bin/env python3
"""Run first in a mount namespace a test has just made.

The namespace starts with a copy of every mount of the machine's, other
test programs' volumes among them; a copy held here keeps the device busy
for them after they unmount it, until this namespace ends. This lets go of
the copies of mounts below /tmp or of loop devices, except those at or
below the folders named as arguments (the test's own).

    drop_foreign_mounts.py [<folder>...]
"""
import ctypes
import os
import re
import sys

MNT_DETACH = 2


def unescape(field):
    """Undoes the octal escapes of /proc/self/mountinfo (\\040 for a space)."""
    return re.sub(rb"\\([0-3][0-7]{2})", lambda m: bytes([int(m.group(1), 8)]), field)


def main():
    keep = [os.fsencode(folder).rstrip(b"/") for folder in sys.argv[1:]]
    libc = ctypes.CDLL(None, use_errno=True)
    points = []
    with open("/proc/self/mountinfo", "rb") as table:
        for line in table:
            left, _, right = line.partition(b" - ")
            fields = left.split()
            rest = right.split()
            if len(fields) < 5:
                continue
            target = unescape(fields[4])
            source = unescape(rest[1]) if len(rest) > 1 else b""
            if not (target.startswith(b"/tmp/") or source.startswith(b"/dev/loop")):
                continue
            if any(target == k or target.startswith(k + b"/") for k in keep):
                continue
            points.append(target)
    # Innermost first.
    for point in reversed(points):
        libc.umount2(point, MNT_DETACH)


if __name__ == "__main__":
    main()
