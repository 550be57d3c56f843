#!/usr/bin/env python3
"""Checks that includes point one way: down the layers below.

Each source file belongs to the deepest folder of LAYERS that holds it, a
module's test/ and test_kit/ folders to that module. A file may include
files of its own layer and of the layers listed after it, never of one listed
before it; and code that is not test code never includes test code. Prints
every include that breaks a rule and exits 1 if there is one.

    scripts/check_includes.py [root]
"""
import os
import re
import sys

# From the top down. The programs (the entry point, fuzz targets,
# benchmarks, the demo child) sit above everything.
LAYERS = [
    "",  # main.cpp, and any folder not named below
    "service/windows",
    "service/hub/control",
    "service/hub/process",
    "service/hub",
    "http",
    "json",
    "media_type",
    "win",
    "utf8",
    "text",
    "base",
]
PROGRAMS = ("bench", "demo", "fuzz")
SOURCE = re.compile(r"\.(h|cpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SKIP = {"build", ".deps", ".git"}

# Upward includes known and being removed; each is still reported.
KNOWN = set()


def layer_of(path):
    if path.split("/")[0] in PROGRAMS:
        return 0
    best = 0
    for rank, folder in enumerate(LAYERS):
        if folder and (path == folder or path.startswith(folder + "/")):
            if len(folder) > len(LAYERS[best]):
                best = rank
    return best


def is_test_code(path):
    parts = path.split("/")
    return parts[0] == "fuzz" or any(p in ("test", "test_kit") for p in parts[:-1])


def sources(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP)
        for name in sorted(files):
            if SOURCE.search(name):
                yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    broken = []
    known = []
    for path in sources(root):
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = f.read()
        for included in INCLUDE.findall(text):
            # A name without a folder is beside the file (or generated).
            if "/" not in included:
                continue
            if layer_of(included) < layer_of(path):
                edge = f"{path} -> {included}"
                (known if edge in KNOWN else broken).append(f"{edge}: includes a layer above its own")
            elif is_test_code(included) and not is_test_code(path):
                broken.append(f"{path} -> {included}: production code includes test code")
    for line in known:
        print(f"known: {line}")
    for line in broken:
        print(line)
    print(f"check_includes: {len(broken) + len(known)} upward or test includes ({len(known)} known)")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
