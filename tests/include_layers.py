"""Fails when a source folder includes a header of a folder above it. The folders are layers, each
built on those before it: support, platform, state, control, api, service, shell."""
import pathlib
import re
import sys

LAYERS = ["support", "platform", "state", "control", "api", "service", "shell"]


def upward_includes(src):
    for path in sorted(src.rglob("*.[ch]pp")):
        layer = path.relative_to(src).parts[0]
        if layer not in LAYERS:
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            included = re.match(r'#include "([a-z_]+)/', line)
            if included and included.group(1) in LAYERS and LAYERS.index(included.group(1)) > LAYERS.index(layer):
                yield f"{path.relative_to(src)}:{number}: {line.strip()}"


def main():
    found = list(upward_includes(pathlib.Path(sys.argv[1]) / "src"))
    for place in found:
        print(f"includes a layer above it: {place}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
