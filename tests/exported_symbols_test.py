#!/usr/bin/env python3
"""Nothing declared in a library's src/ leaves the shared library.

    exported_symbols_test.py <nm> <src dir> <library> [<src dir> <library>...]

The names that are the library's own business are those its src/*.h
define at namespace scope: classes and structs, and functions. A symbol
the library exports (nm -DC --defined-only) fails when its own qualified
name - the class or function it belongs to, not the types it takes or a
template it instantiates - holds one of them. A member of a public class
that takes an internal type by pointer passes: it is the public class's.
"""
import pathlib
import re
import subprocess
import sys

# What the demangler puts before the name a vtable, type information,
# guard variable or thunk belongs to.
_DECORATION = re.compile(
    r"^(typeinfo name for |typeinfo for |vtable for |VTT for |"
    r"construction vtable for |guard variable for |non-virtual thunk to |"
    r"virtual thunk to |covariant return thunk to )+")


def internal_names(src_dir):
    """Classes, structs and functions defined at namespace scope in src/*.h
    (the code is not indented inside namespaces)."""
    names = set()
    for header in sorted(pathlib.Path(src_dir).glob("*.h")):
        for line in header.read_text(errors="replace").splitlines():
            if not line or line[0] in " \t/#}":
                continue
            m = re.match(r"(?:class|struct)\s+(\w+)\b(?!\s*;)", line)
            if m:
                names.add(m.group(1))
                continue
            if re.match(r"(template|typedef|using|namespace|enum|extern)\b",
                        line):
                continue
            m = re.search(r"\b(\w+)\(", line)
            if m:
                names.add(m.group(1))
    return names


def owner(symbol):
    """The components of the qualified name a demangled symbol stands for,
    without template arguments, parameters and return type."""
    name = _DECORATION.sub("", symbol)
    name = re.sub(r"\[abi:\w+\]", "", name)
    previous = None
    while previous != name:
        previous = name
        name = re.sub(r"<[^<>]*>", "", name)
    name = name.split("(")[0].strip()
    return [c.lstrip("~") for c in name.split(" ")[-1].split("::")]


def main(argv):
    if len(argv) < 4 or len(argv) % 2 != 0:
        print("usage: exported_symbols_test.py <nm> <src dir> <library> "
              "[<src dir> <library>...]", file=sys.stderr)
        return 2
    nm = argv[1]
    failures = 0
    for src_dir, library in zip(argv[2::2], argv[3::2]):
        names = internal_names(src_dir)
        if not names:
            print(f"{src_dir}: no class or function found in src/*.h")
            failures += 1
            continue
        listing = subprocess.run([nm, "-DC", "--defined-only", library],
                                 check=True, capture_output=True,
                                 text=True).stdout
        symbols = [l.split(" ", 2)[2] for l in listing.splitlines()
                   if l.count(" ") >= 2]
        leaks = [s for s in symbols if names.intersection(owner(s))]
        print(f"{pathlib.Path(library).name}: {len(symbols)} symbols "
              f"exported, {len(leaks)} of them of src/")
        for s in leaks:
            print(f"  exported: {s}")
        failures += len(leaks)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
