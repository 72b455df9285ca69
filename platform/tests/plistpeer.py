#!/usr/bin/env python3
"""Independent peer for the property-list tests: python's plistlib.

  plistpeer.py write binary|xml FILE   writes the shared fixture
  plistpeer.py check binary|xml FILE   reads FILE and compares it with the
                                       fixture, type by type; exit 1 on a
                                       difference
The fixture must match fixture() in tst_value.cpp.
"""
import datetime
import plistlib
import sys
import os
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../..", "tests", "support"))
from plistcompare import same  # noqa: E402


def fixture(fmt):
    d = {
        "integers": [0, 1, -1, 255, 256, 65535, 2**31, -2**31, 2**32,
                     2**63 - 1, -2**63, 2**63, 2**64 - 1],
        "reals": [0.1, -2.5, 1e300, 3.141592653589793, 5e-324],
        "bools": [True, False],
        "strings": ["", "plain", "h\u00e9llo w\u00f6rld \u2713 \u65e5\u672c\u8a9e \U0001F389",
                    "a<b&c>\"'"],
        "data": [b"", bytes(range(256))],
        "dates": [datetime.datetime(2024, 2, 29, 12, 34, 56),
                  datetime.datetime(1900, 1, 1),
                  datetime.datetime(1970, 1, 1),
                  datetime.datetime(2100, 12, 31, 23, 59, 59)],
        "cl\u00e9 \u2713": "non-ASCII key",
        "nested": {"list": [1, [2, [3, {"deep": "x"}]], {}],
                   "empty_array": [], "empty_dict": {}},
    }
    if fmt == "binary":
        d["dates"].append(datetime.datetime(2020, 5, 6, 7, 8, 9, 500000))
    return d


def main():
    cmd, fmt, path = sys.argv[1:4]
    pfmt = plistlib.FMT_BINARY if fmt == "binary" else plistlib.FMT_XML
    if cmd == "write":
        with open(path, "wb") as f:
            plistlib.dump(fixture(fmt), f, fmt=pfmt)
        return 0
    with open(path, "rb") as f:
        loaded = plistlib.load(f, fmt=pfmt)
    diff = same(fixture(fmt), loaded)
    if diff:
        print(diff)
        return 1
    return 0


sys.exit(main())
