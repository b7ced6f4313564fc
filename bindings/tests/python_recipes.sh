#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# python_recipes.sh BUILD: runs the README's two recipes for the Python binding as printed,
# from the top of the source tree, against the release build in BUILD (which the recipes call
# build/linux-release):
#   - the install into /usr/local, in a private mount namespace whose /usr/local is an overlay
#     of the real one (nothing outside changes), then python3 imports the package there and
#     loads the library of that installation, with no PYTHONPATH, LD_LIBRARY_PATH or ldconfig;
#   - the virtual environment, in a copy of the tree (pip builds in the source directory), with
#     no network.
# Debian's interpreter is the one the recipes mean by python3: /usr/bin comes first on PATH.
set -euo pipefail
build=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
export PATH=/usr/bin:/bin:$PATH
unset PYTHONPATH LD_LIBRARY_PATH KRT_LIBRARY VIRTUAL_ENV PYTHONHOME

# recipe MARKER: the first ```sh block after the line of README.md that starts with MARKER.
recipe() {
  awk -v marker="$1" 'index($0, marker) == 1 {f = 1} f && /^```sh$/ {p = 1; next}
                      p && /^```$/ {exit} p' "$top/README.md"
}
work=$(mktemp -d "${TMPDIR:-/tmp}/krt-recipes-XXXXXX")
trap 'rm -rf "$work"' EXIT
# The tree the recipes run in: the README's build directory is this build.
mkdir -p "$work/tree/build" "$work/tree/bindings" "$work/upper" "$work/scratch"
cp "$top/README.md" "$work/tree/"
cp -R "$top/bindings/python" "$work/tree/bindings/python"
ln -s "$build" "$work/tree/build/linux-release"

system=$(recipe "does not search, \`PREFIX/lib/python3.X/site-packages\`")
venv=$(recipe "In a virtual environment, with pip")
[ -n "$system" ] && [ -n "$venv" ] || { echo "the README's Python recipes are not found"; exit 1; }

echo "--- the system recipe:"; echo "$system"
# The install writes into the overlay's upper directory; the check after it reads the package
# from /usr/local as Python finds it, and which library it loaded.
unshare --mount bash -euo pipefail -c '
  mount -t overlay overlay -o "lowerdir=/usr/local,upperdir=$1/upper,workdir=$1/scratch" \
    /usr/local
  cd "$1/tree"
  output=$(bash -euxo pipefail -c "$2")
  echo "$output"
  grep -q "^krt (" <<<"$output"
  python3 - <<"PY"
import krt, krt._native as native, sysconfig
assert krt.__file__.startswith("/usr/local/lib/python3."), krt.__file__
assert krt.__file__.startswith(sysconfig.get_path("purelib")), krt.__file__
krt.library_version()
maps = open("/proc/self/maps").read()
assert "/usr/local/lib/libkrt.so.1" in maps, "the library of the installation is not loaded"
PY
' recipe-system "$work" "$system"
test -f "$work/upper/lib/libkrt.so.1"

echo "--- the virtual environment recipe:"; echo "$venv"
(cd "$work/tree" && bash -euxo pipefail -c "$venv") | tee "$work/venv.out"
grep -q "^krt (" "$work/venv.out"
"$work/tree/build/venv/bin/python" -c '
import sys, krt
assert krt.__file__.startswith(sys.prefix), krt.__file__' 
echo "both recipes work as printed"
