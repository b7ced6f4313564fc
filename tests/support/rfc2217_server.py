#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""An RFC 2217 server for one serial port, built on pyserial's PortManager (an implementation
of the protocol independent of the library's): serves SERIALPORT on 127.0.0.1 at a port the
system picks, which it prints on its first line, one client at a time, until killed."""
import socket
import sys
import threading

import serial
import serial.rfc2217


def _modem_line(name):
    def read(self):
        try:
            return getattr(serial.Serial, name).fget(self)
        except OSError:
            return False
    return property(read)


class Line(serial.Serial):
    """A serial port whose modem lines may be missing, as a pseudo-terminal's are: they read
    as off and setting them does nothing, where pyserial would raise."""

    cts = _modem_line("cts")
    dsr = _modem_line("dsr")
    ri = _modem_line("ri")
    cd = _modem_line("cd")

    def _update_dtr_state(self):
        try:
            super()._update_dtr_state()
        except OSError:
            pass

    def _update_rts_state(self):
        try:
            super()._update_rts_state()
        except OSError:
            pass


class Connection:
    """What PortManager writes its answers to: the client's socket, shared with the reader."""

    def __init__(self, client):
        self.client = client
        self.lock = threading.Lock()

    def write(self, data):
        with self.lock:
            self.client.sendall(data)


def serve(port, client):
    connection = Connection(client)
    manager = serial.rfc2217.PortManager(port, connection)
    alive = [True]

    def from_line():
        while alive[0]:
            try:
                data = port.read(port.in_waiting or 1)
                if data:
                    connection.write(b"".join(manager.escape(data)))
            except (OSError, serial.SerialException) as e:
                print("rfc2217_server: line:", e, file=sys.stderr)
                break
        alive[0] = False

    reader = threading.Thread(target=from_line, daemon=True)
    reader.start()
    try:
        while alive[0]:
            data = client.recv(4096)
            if not data:
                break
            port.write(b"".join(manager.filter(data)))
    except OSError:
        pass
    alive[0] = False
    reader.join()
    client.close()


def main():
    port = Line()
    port.port = sys.argv[1]
    port.timeout = 0.05  # so that the reader sees a closed connection soon
    port.open()
    settings = port.get_settings()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        serve(port, client)
        port.apply_settings(settings)


if __name__ == "__main__":
    main()
