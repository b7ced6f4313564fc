#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs one test of the Windows network tests under wine in network and mount namespaces of its
# own, where the only name server (127.0.0.1, named in a resolv.conf mounted over the
# system's) takes queries and never answers:
#
#   silent_name_server.sh KRT_WINE TEST_EXE GTEST_FILTER
#
# Needs root for unshare; exits 77 (skipped) without it.
set -eu
wine=$1
exe=$2
filter=$3
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v python3 >/dev/null; then
    echo "needs root, unshare and python3"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'nameserver 127.0.0.1\noptions timeout:10 attempts:2\n' >"$work/resolv.conf"
cat >"$work/inside.sh" <<INSIDE
set -eu
mount --make-rprivate /
ip link set lo up 2>/dev/null || python3 -c 'import fcntl, socket, struct
s = socket.socket(); f = fcntl.ioctl(s, 0x8913, struct.pack("16sh", b"lo", 0))
fl = struct.unpack("16sh", f)[1] | 1
fcntl.ioctl(s, 0x8914, struct.pack("16sh", b"lo", fl))'
mount --bind "$work/resolv.conf" /etc/resolv.conf
# Reads every query over UDP and TCP and answers none.
python3 -c 'import socket, threading
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 53))
t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind(("127.0.0.1", 53)); t.listen(8)
threading.Thread(target=lambda: [t.accept() for _ in iter(int, 1)], daemon=True).start()
while True: u.recvfrom(512)' &
server=\$!
sleep 0.3
status=0
cd "$(dirname "$exe")"
KRT_SILENT_NAME_SERVER=1 "$wine" "$exe" --gtest_filter="$filter" || status=\$?
kill \$server 2>/dev/null || true
exit \$status
INSIDE
if ! unshare -n -m true 2>/dev/null; then
    echo "no private namespaces here"
    exit 77
fi
exec unshare -n -m sh "$work/inside.sh"
