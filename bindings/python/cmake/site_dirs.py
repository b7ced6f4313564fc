# SPDX-License-Identifier: MIT
"""Prints where this interpreter looks for packages, for the build's install step: one line
per site directory it searches, in its order, then "prefix-scheme:" and the relative path of
its purelib directory under an arbitrary prefix (for prefixes it does not search)."""
import site
import sys
import sysconfig

for directory in site.getsitepackages():
    print(directory)
scheme = "posix_prefix"
if hasattr(sysconfig, "get_preferred_scheme"):
    scheme = sysconfig.get_preferred_scheme("prefix")
    if scheme == "posix_local":  # Debian's: PREFIX/local/lib/..., meant for /usr only
        scheme = "posix_prefix"
marker = "/@prefix@"
path = sysconfig.get_path("purelib", scheme, vars={"base": marker, "platbase": marker})
print("prefix-scheme:" + path[len(marker) + 1:] if path.startswith(marker + "/") else
      "prefix-scheme:lib/python%d.%d/site-packages" % sys.version_info[:2])
