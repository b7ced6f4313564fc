#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the Linux build, tests and demo need on a fresh Debian machine (as root).
set -euo pipefail
packages=(cmake ninja-build g++ clang make pkg-config libgtest-dev libgmock-dev
          libbenchmark-dev libclang-rt-14-dev imagemagick libssl-dev doxygen dpkg-dev
          libcli11-dev libpng-dev
          libboost1.81-dev nlohmann-json3-dev  # the web console of `krt ui` (Boost.Beast)
          chromium chromium-driver python3-selenium python3-pytest python3-pil  # its browser tests
          libx11-dev libxcb1-dev xvfb  # X headers (Xlib for the tests and krt-show, XCB for
                                       # the library) and private X servers
          # the bindings' tests: Python with pytest and pip's build of the package, Pillow
          # for its PIL images, C# with mono, Free Pascal
          python3 python3-pip python3-setuptools python3-wheel mono-devel fp-compiler
          ser2net python3-serial  # independent serial device servers for the network link
          libmosquitto-dev libtomlplusplus-dev  # krt bridge: MQTT and its settings file
          mosquitto openssl)  # its tests: a broker of their own, a CA and certificates for TLS
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi
# Node.js and npm: the machine's own where it has them (a Node.js of another source provides
# npm itself, and Debian's npm package would conflict with it), else Debian's.
if ! command -v npm >/dev/null 2>&1; then
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q nodejs npm
fi
# axe-core (npm, MPL-2.0), run in Chromium by the console's browser tests; not linked in.
if [ ! -f "$(npm root -g)/axe-core/axe.min.js" ]; then  # pinned: the check must not move
  npm install -g axe-core@4.14.1
fi
