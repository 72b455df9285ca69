#!/usr/bin/env python3
"""Independent peer for the product tests: python's plistlib.

  productpeer.py write settings|playlist DIR
      writes the fixture as DIR/python.xml and DIR/python.binary
  productpeer.py check settings|playlist FILE...
      reads each FILE (written by the product code) and compares it, type by
      type, with what the product must make of the fixture: the settings
      without the pruned keys, the playlist without "description"; exit 1
      on a difference
"""
import datetime
import plistlib
import sys
import os
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../..", "tests", "support"))
from plistcompare import same  # noqa: E402

PRUNED = ["BBNetUpdateLastCheck", "QMCrashReporter_Reports", "RecentFiles", "RecentFolders"]


def settings():
    return {
        "BBNetUpdateLastCheck": datetime.datetime(2024, 3, 1, 10, 0, 0),
        "QMCrashReporter_Reports": ["a", "b"],
        "RecentFiles": ["/Users/x/a"],
        "RecentFolders": [],
        "log_level": 2,
        "AllowSystemFiles": False,
        "monitorInterval": 3600.5,
        "cfgData": b"\x00\x01\xff",
        "NSWindow Frame main": "10 10 500 400",
        "caf\u00e9 \u2713": "unicode key",
        "nested": {"limits": [1, -1, 2**40], "when": datetime.datetime(2001, 1, 1)},
    }


def playlist():
    return {
        "description": "Defragment the startup volume after the restart.",
        "pid": "F3123E33-FD3C-4232-8E22-D67A9E507E05",
        "actions": [
            "E1DF596A-21AC-4692-B800-E3CDC9BDE195",
            {"action": "941F318E-6045-418C-835D-8D17040C12DC", "dev": "sda2",
             "options": {"verify": True, "passes": 3}},
        ],
    }


def main():
    cmd, what = sys.argv[1:3]
    fixture = settings() if what == "settings" else playlist()
    if cmd == "write":
        for name, fmt in (("xml", plistlib.FMT_XML), ("binary", plistlib.FMT_BINARY)):
            with open(f"{sys.argv[3]}/python.{name}", "wb") as f:
                plistlib.dump(fixture, f, fmt=fmt)
        return 0
    if what == "settings":
        expected = {k: v for k, v in fixture.items() if k not in PRUNED}
    else:
        expected = {k: v for k, v in fixture.items() if k != "description"}
    status = 0
    for path in sys.argv[3:]:
        with open(path, "rb") as f:
            got = plistlib.load(f)
        diff = same(expected, got)
        if diff:
            print(f"{path}: {diff}")
            status = 1
    return status


sys.exit(main())
