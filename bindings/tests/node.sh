#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# node.sh SOURCE PACKAGES: tests the Node.js binding in SOURCE (bindings/node) as a user gets it:
# a copy of it installs its dependencies with `npm ci` (package-lock.json; koffi from the npm
# registry, or npm's cache), runs `node --test` against the simulator and the library named
# by KRT_SIM and KRT_LIBRARY, and `npm pack` makes the package into PACKAGES, whose contents are
# checked. The source tree is left as it was.
set -euo pipefail
source=$1
packages=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/krt-node-XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$source" && tar --exclude=node_modules -cf - .) | tar -xf - -C "$work"
cd "$work"
npm ci --no-audit --no-fund --ignore-scripts --loglevel=error
node --test test/krt.test.js
mkdir -p "$packages"
tarball=$(npm pack --silent --pack-destination "$packages")
listing=$(tar -tzf "$packages/$tarball" | sort)
expected=$(printf 'package/%s\n' README.md index.d.ts index.js native.js package.json | sort)
if [ "$listing" != "$expected" ]; then
  echo "npm pack made $tarball with:"; echo "$listing"; echo "expected:"; echo "$expected"
  exit 1
fi
echo "packed $packages/$tarball"
