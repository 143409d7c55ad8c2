"""Fails when the includes inside one source folder go round: a file including one that includes
it back, directly or through others. A header and its source file count as one unit, so
tray.cpp including popup.hpp while popup.cpp includes tray.hpp is such a circle."""
import pathlib
import re
import sys


def units(folder, src):
    """Each unit of the folder (its path without the extension) with the units it includes."""
    edges = {}
    for path in sorted(folder.rglob("*.[ch]pp")):
        unit = path.relative_to(src).with_suffix("").as_posix()
        edges.setdefault(unit, set())
        for line in path.read_text(encoding="utf-8").splitlines():
            included = re.match(r'#include "([a-z0-9_/]+)\.hpp"', line)
            if included and (src / (included.group(1) + ".hpp")).is_relative_to(folder):
                if included.group(1) != unit:
                    edges[unit].add(included.group(1))
    return edges


def circles(edges):
    done, circle = set(), []

    def visit(unit, path):
        for nxt in sorted(edges.get(unit, ())):
            if nxt in path:
                circle.append(path[path.index(nxt):] + [nxt])
            elif nxt not in done:
                visit(nxt, path + [nxt])
        done.add(unit)

    for unit in sorted(edges):
        if unit not in done:
            visit(unit, [unit])
    return circle


def main():
    src = pathlib.Path(sys.argv[1]) / "src"
    found = []
    for name in sys.argv[2:]:
        found += circles(units(src / name, src))
    for circle in found:
        print("includes go round: " + " -> ".join(circle))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
