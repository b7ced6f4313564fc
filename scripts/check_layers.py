#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every #include "..." of the library and of the krt tool points down its layers.

Each tree is a list of layers, the highest first; a layer is a list of paths (a folder or a
file) relative to the tree. The library's (src/) are the folders the README's Layout section
lists, in its order; the tool's (tools/krt) are below. A file may include a file of its own
layer or of one below it, never one above. A quoted include is looked up beside the including file first, then from the
tree's root (the include paths of the build); one found in neither is outside the tree (krt.h,
the build's generated headers) and not checked.

Run from anywhere: check_layers.py [SOURCE-ROOT]; exits 1 and names every include that points
up, or the folders of src/ the README does not list.
"""
import os
import re
import sys

# The library's layers are the README's: its Layout section lists src/'s folders from the
# top down, one a line.
LIBRARY_FOLDER = re.compile(r"^src/(\w+)/\s")

# The tool's, from the top down.
TREES = {
    "tools/krt": [
        ["main.cpp", "man_page.cpp", "man_page.h"],
        ["commands.h", "commands", "console", "bridge"],
        ["session"],
        ["system"],
    ],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = (".c", ".cpp", ".h", ".hpp")


def layer_of(relative, layers):
    """The index of the layer holding `relative` (a path within the tree), or None."""
    for index, members in enumerate(layers):
        for member in members:
            if relative == member or relative.startswith(member + "/"):
                return index
    return None


def check_tree(root, tree, layers):
    base = os.path.join(root, tree)
    faults = []
    for folder, _, files in os.walk(base):
        for name in sorted(files):
            if not name.endswith(SOURCES):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, base).replace(os.sep, "/")
            own = layer_of(relative, layers)
            if own is None:
                faults.append(f"{tree}/{relative}: in no layer")
                continue
            with open(path, encoding="utf-8") as source:
                for number, line in enumerate(source, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = None
                    for candidate in (os.path.join(folder, match.group(1)),
                                      os.path.join(base, match.group(1))):
                        if os.path.isfile(candidate):
                            target = os.path.relpath(os.path.normpath(candidate), base)
                            break
                    if target is None or target.startswith(".."):
                        continue
                    target = target.replace(os.sep, "/")
                    theirs = layer_of(target, layers)
                    if theirs is not None and theirs < own:
                        faults.append(f"{tree}/{relative}:{number}: includes {target}, "
                                      f"a layer above its own")
    return faults


def library_layers(root):
    """src/'s folders in the order the README's Layout section lists them, one a layer."""
    layers, inside = [], False
    with open(os.path.join(root, "README.md"), encoding="utf-8") as readme:
        for line in readme:
            if line.startswith("## "):
                inside = line.strip() == "## Layout"
                continue
            match = LIBRARY_FOLDER.match(line) if inside else None
            if match:
                layers.append([match.group(1)])
    return layers


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    layers = library_layers(root)
    listed = {members[0] for members in layers}
    folders = {name for name in os.listdir(os.path.join(root, "src"))
               if os.path.isdir(os.path.join(root, "src", name))}
    if listed != folders:
        print("README.md's Layout lists src/ folders %s; src/ has %s"
              % (sorted(listed), sorted(folders)))
        return 1
    faults = check_tree(root, "src", layers)
    for tree, tree_layers in TREES.items():
        faults += check_tree(root, tree, tree_layers)
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print("every include points down its layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
