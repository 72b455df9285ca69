"""Type-by-type comparison of property-list values, shared by the tests'
python peers: plistlib loads both integers and reals, both str kinds and so
on, and `==` alone would let 1 equal 1.0 or True."""


def same(a, b, where="root"):
    """None when a and b hold the same values of the same types; otherwise a
    line naming the first difference."""
    if type(a) is not type(b):
        return f"{where}: {type(a).__name__} {a!r} != {type(b).__name__} {b!r}"
    if isinstance(a, dict):
        if sorted(a) != sorted(b):
            return f"{where}: keys {sorted(a)} != {sorted(b)}"
        for k in a:
            r = same(a[k], b[k], f"{where}/{k}")
            if r:
                return r
        return None
    if isinstance(a, list):
        if len(a) != len(b):
            return f"{where}: length {len(a)} != {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            r = same(x, y, f"{where}/{i}")
            if r:
                return r
        return None
    return None if a == b else f"{where}: {a!r} != {b!r}"
