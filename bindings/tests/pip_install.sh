#!/bin/sh
# SPDX-License-Identifier: MIT
# pip_install.sh PYTHON SOURCE: installs the Python binding at SOURCE with pip, as a user
# would (from a copy, so that the build leaves nothing in the source tree), into a scratch
# directory, and imports it from there; KRT_LIBRARY names the library to load.
set -eu
python=$1
source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/krt-pip-XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -R "$source" "$work/source"
rm -rf "$work/source/tests"
"$python" -m pip install --quiet --no-build-isolation --no-deps --no-index \
  --target "$work/target" "$work/source"
test -f "$work/target/krt/py.typed"
PYTHONPATH="$work/target" "$python" -c '
import sys, krt
assert krt.__file__.startswith(sys.argv[1]), krt.__file__
assert krt.error_text(2) == "There is no finger on the sensor"
print("krt", krt.__version__, "from", krt.__file__)
' "$work/target"
