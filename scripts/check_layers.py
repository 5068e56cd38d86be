#!/usr/bin/env python3
"""Checks that the core's folders include each other one way only.

    scripts/check_layers.py

The layers, from the top: src/module -> src/io -> src/data -> src/signal ->
include/tarvik. A source may include its own layer and the layers below it,
never one above; a header named *_internal.hpp belongs to its own folder; and
HDF5's headers are included by src/io alone. Prints every include that breaks
a rule and exits 1 when there is one.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
LAYERS = ["src/module", "src/io", "src/data", "src/signal", "include/tarvik"]  # top first
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)


def layer_of(path):
    """The index in LAYERS of a path relative to ROOT, or None."""
    for i, layer in enumerate(LAYERS):
        if path.startswith(layer + "/"):
            return i
    return None


def target_of(name):
    """The file an include names, relative to ROOT, when it is one of the core's."""
    for base in ("src", "include"):
        if (ROOT / base / name).is_file():
            return f"{base}/{name}"
    return None


def main():
    broken = []
    for layer in LAYERS:
        for source in sorted((ROOT / layer).rglob("*")):
            if source.suffix not in (".cpp", ".hpp", ".h"):
                continue
            here = str(source.relative_to(ROOT))
            level = layer_of(here)
            for name in INCLUDE.findall(source.read_text()):
                if name.startswith("H5") and not here.startswith("src/io/"):
                    broken.append(f"{here}: includes HDF5 ({name}) outside src/io")
                target = target_of(name)
                if target is None:
                    continue
                there = layer_of(target)
                if there is not None and there < level:
                    broken.append(f"{here}: includes {target}, a layer above it")
                if target.endswith("_internal.hpp") and pathlib.PurePath(target).parent != source.parent.relative_to(ROOT):
                    broken.append(f"{here}: includes {target}, internal to another folder")
    for line in broken:
        print(line)
    print(f"layers: {len(broken)} include(s) against the one-way order" if broken else
          "layers: every include follows " + " -> ".join(LAYERS))
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
