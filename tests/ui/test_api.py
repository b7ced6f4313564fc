# SPDX-License-Identifier: MIT
"""The console's HTTP rules, spoken to it directly: token, Host, methods, origins, upload
size, one operation at a time, cancel, and the backup archive."""
import http.client
import io
import json
import os
import socket
import subprocess
import tarfile
import threading
import time
import zlib

import pytest

from conftest import KRT, WINE, Console, Simulator, command, wait_for


def request(console, method, path, body=None, headers=None, token=True, host=None):
    connection = http.client.HTTPConnection("127.0.0.1", console.port, timeout=30)
    try:
        all_headers = {"Host": host or "127.0.0.1:%d" % console.port}
        if token:
            all_headers["X-KRT-Token"] = console.token
        if body is not None and not isinstance(body, (bytes, bytearray)):
            body = json.dumps(body).encode()
            all_headers["Content-Type"] = "application/json"
        if method == "POST" and body is None:
            body = b""
        all_headers.update(headers or {})
        connection.request(method, path, body=body, headers=all_headers)
        response = connection.getresponse()
        data = response.read()
        return response.status, response, data
    finally:
        connection.close()


def subset(reply, expected):
    return all(reply.get(k) == v for k, v in expected.items())


def api(console, method, path, body=None):
    status, _, data = request(console, method, path, body)
    assert status == 200, (status, data)
    return json.loads(data)


SECURITY_CASES = [  # method, path, headers, token, host, expected status
    ("GET", "/api/status", {}, False, None, 403),                       # no token
    ("GET", "/api/status", {"X-KRT-Token": "0" * 32}, False, None, 403),  # wrong token
    ("GET", "/api/status", {}, True, "attacker.example:{port}", 403),   # DNS rebinding
    ("GET", "/api/status", {}, True, "localhost:{port}", 200),
    ("GET", "/api/capture", {}, True, None, 405),                       # state change by GET
    ("GET", "/api/delete", {}, True, None, 405),
    ("POST", "/api/identify", {"Origin": "http://attacker.example"}, True, None, 403),
    ("POST", "/api/identify", {"Sec-Fetch-Site": "cross-site"}, True, None, 403),
    # A cookie never authorises: browsers send it to every server on the same host.
    ("POST", "/api/delete", {"Cookie": "krt_token={token}"}, False, None, 403),
    ("GET", "/api/status", {"Cookie": "krt_token={token}"}, False, None, 403),
    # The token in the query opens the page only, never the API.
    ("GET", "/api/status?token={token}", {}, False, None, 403),
    ("GET", "/api/status", {}, True, "127.0.0.1", 403),                 # no port: port 80
    ("GET", "/api/status", {}, True, "127.0.0.1:x{port}", 403),
    ("GET", "/console.js", {}, False, None, 200),                       # the page's own files
    ("GET", "/api/nothing", {}, True, None, 404),
    ("HEAD", "/api/status", {}, True, None, 200),                       # no body follows
    ("HEAD", "/api/status", {}, False, None, 403),
]


def test_security_rules(console):
    # One console for the whole table.
    fill = {"port": console.port, "token": console.token}
    for method, path, headers, token, host, expected in SECURITY_CASES:
        headers = {k: v.format(**fill) for k, v in headers.items()}
        path = path.format(**fill)
        status, _, _ = request(console, method, path,
                               body={"page": 1} if method == "POST" else None,
                               headers=headers, token=token, host=host and host.format(**fill))
        assert status == expected, (method, path, headers, token, host)


def test_status_and_library_give_the_modules_own_size(console):
    # The simulator's library has 1000 pages; its index table counts whole blocks of 256.
    assert api(console, "GET", "/api/status")["capacity"] == 1000
    assert api(console, "GET", "/api/library")["capacity"] == 1000
    status, _, data = request(console, "POST", "/api/enroll", body={"page": 1000})
    assert status == 200 and error_of(data) == ("page_beyond_library", 11)


def error_of(data):
    reply = json.loads(data)
    assert reply["ok"] is False, reply
    return reply["error"]["code"], reply["error"].get("result")


def test_no_response_sets_a_cookie(console):
    # The page carries the token itself; nothing is left in the browser for other local
    # servers to receive.
    paths = [("/?token=" + console.token, False), ("/", False), ("/console.js", False),
             ("/console.css", False), ("/api/state", True), ("/api/status", True),
             ("/api/library", True), ("/api/image/1.png", True), ("/api/template/3", True),
             ("/api/backup", True), ("/api/status", False)]
    for path, token in paths:
        status, response, body = request(console, "GET", path, token=token)
        assert response.getheader("Set-Cookie") is None, (path, status)
    status, response, page = request(console, "GET", "/?token=" + console.token, token=False)
    assert status == 200 and b"<title>krt console</title>" in page
    assert console.token.encode() in page
    assert "script-src 'self';" in response.getheader("Content-Security-Policy")
    # The event stream's first bytes, and an answer to POST.
    stream = socket.create_connection(("127.0.0.1", console.port), timeout=10)
    try:
        stream.sendall(("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                        "X-KRT-Token: %s\r\n\r\n" % (console.port, console.token)).encode())
        head = stream.recv(4096).lower()
        assert head.startswith(b"http/1.1 200 ") and b"set-cookie" not in head
    finally:
        stream.close()
    _, response, _ = request(console, "POST", "/api/cancel")
    assert response.getheader("Set-Cookie") is None


def test_oversize_upload_is_refused_before_it_is_read(console):
    connection = http.client.HTTPConnection("127.0.0.1", console.port, timeout=10)
    connection.putrequest("POST", "/api/restore")
    connection.putheader("Host", "127.0.0.1:%d" % console.port)
    connection.putheader("X-KRT-Token", console.token)
    connection.putheader("Content-Length", str(1 << 30))
    connection.endheaders()
    connection.send(b"\0" * 4096)  # far less than announced: the answer must not wait for it
    response = connection.getresponse()
    assert response.status == 413
    connection.close()


@pytest.mark.parametrize("path", ["/api/restore", "/api/enroll"])
def test_a_chunked_upload_larger_than_any_backup_is_refused(console, path):
    # No Content-Length to refuse it by: the console must stop reading at its limit. The
    # sender gives up at 4 times the limit (about 300 MB), far beyond any backup.
    connection = socket.create_connection(("127.0.0.1", console.port), timeout=30)
    connection.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-KRT-Token: %s\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n"
                        % (path, console.port, console.token)).encode())
    chunk = b"10000\r\n" + b"\0" * 0x10000 + b"\r\n"
    refused = threading.Event()

    def send():
        try:
            for _ in range(4800):
                if refused.is_set():
                    return
                connection.sendall(chunk)
        except OSError:
            pass  # the console closed the connection
    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    try:
        answer = connection.recv(4096)
    finally:
        refused.set()
        sender.join(30)
        connection.close()
    assert answer.startswith(b"HTTP/1.1 413 "), answer[:80]


@pytest.mark.parametrize("body", [b"not json", b'{"page": -1}', b'{"page": 65536}',
                                  b'{"page": "3"}', b"[]"])
def test_malformed_requests_never_reach_the_module(console, simulator, body):
    simulator.control("clear-records")
    status, _, _ = request(console, "POST", "/api/delete", body=body,
                           headers={"Content-Type": "application/json"})
    assert status == 400
    assert simulator.control("raw") == "ok"  # nothing was sent to the module


def test_one_operation_at_a_time_and_cancel(console, simulator):
    simulator.control("finger 0")
    results = {}

    def capture():
        results["capture"] = request(console, "POST", "/api/capture")
    worker = threading.Thread(target=capture)
    worker.start()
    wait_for(lambda: api(console, "GET", "/api/status")["busy"], what="the capture to start")
    status, _, _ = request(console, "POST", "/api/identify")
    assert status == 409
    started = time.monotonic()
    assert api(console, "POST", "/api/cancel") == {"ok": True}
    worker.join(5)
    assert not worker.is_alive()
    assert time.monotonic() - started < 1.0
    status, _, data = results["capture"]
    assert status == 200 and error_of(data) == ("cancelled", -10)
    # The module is usable at once after the cancel.
    simulator.control("finger 1")
    assert api(console, "POST", "/api/capture")["ok"]


def test_enrol_identify_verify_delete_backup_restore(console, simulator):
    lifts = lift_when_asked(console, simulator)
    assert subset(api(console, "POST", "/api/enroll", {"page": 7}), {"ok": True, "page": 7})
    lifts.join()
    found = api(console, "POST", "/api/identify")
    assert found["matched"] and found["page"] == 7 and 20 <= found["score"] <= 100
    assert api(console, "POST", "/api/verify", {"page": 7})["matched"]
    assert api(console, "GET", "/api/library")["used"] == [7]

    status, response, archive = request(console, "GET", "/api/backup")
    assert status == 200 and response.getheader("Content-Type") == "application/x-tar"
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        assert tar.getnames() == ["manifest.txt", "page-00007.tpl"]
        manifest = tar.extractfile("manifest.txt").read().decode()
        template = tar.extractfile("page-00007.tpl").read()
    assert "complete 1" in manifest and len(template) == 512
    status, _, downloaded = request(console, "GET", "/api/template/7")
    assert status == 200 and downloaded == template

    assert api(console, "POST", "/api/delete", {"page": 7})["ok"]
    assert api(console, "GET", "/api/library")["used"] == []
    restored = api(console, "POST", "/api/restore", archive)
    assert subset(restored, {"ok": True, "restored": [7], "skipped": []})
    assert api(console, "GET", "/api/library")["used"] == [7]
    # Restoring over a used page skips it unless asked to replace it.
    assert api(console, "POST", "/api/restore", archive)["skipped"] == [7]
    assert api(console, "POST", "/api/restore?force=1", archive)["restored"] == [7]


def test_restore_refuses_a_damaged_archive_before_touching_the_module(console, simulator):
    lifts = lift_when_asked(console, simulator)
    api(console, "POST", "/api/enroll", {"page": 2})
    lifts.join()
    _, _, archive = request(console, "GET", "/api/backup")
    api(console, "POST", "/api/delete", {"page": 2})
    damaged = bytearray(archive)
    damaged[1024 + 100] ^= 0xFF  # a byte of the template: its checksum no longer matches
    simulator.control("clear-records")
    status, _, data = request(console, "POST", "/api/restore", body=bytes(damaged))
    assert status == 200 and error_of(data) == ("bad_archive", -8)
    assert simulator.control("raw") == "ok"
    status, _, data = request(console, "POST", "/api/restore", body=b"\1" * 1024)
    assert error_of(data) == ("bad_archive", -8)


def lift_when_asked(console, simulator):
    """Plays the user of a guided enrolment: when the console's events ask for it, lifts the
    finger and places it again. Returns the thread, listening before it returns."""
    if simulator.control_path is None:
        pytest.skip("the simulator has no control line here")
    events = http.client.HTTPConnection("127.0.0.1", console.port, timeout=30)
    events.request("GET", "/api/events", headers={"X-KRT-Token": console.token,
                                                  "Host": "127.0.0.1:%d" % console.port})
    stream = events.getresponse()

    def play():
        try:
            while True:
                line = stream.fp.readline().decode()
                if not line or '"stage":"lift"' in line:
                    break
            simulator.control("finger 0")
            time.sleep(0.3)
            simulator.control("finger 1")
        finally:
            events.close()
    thread = threading.Thread(target=play)
    thread.start()
    return thread


def test_a_port_in_use_is_refused_not_shared(console, workdir):
    directory = os.path.join(workdir, "second")
    os.mkdir(directory)
    other = Simulator(directory)
    try:
        second = subprocess.Popen(
            command(KRT, "ui", "--port", other.link, "--listen", "127.0.0.1:%d" % console.port),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            out, err = second.communicate(timeout=10)
        except subprocess.TimeoutExpired:  # it serves: connections would be split between two
            second.kill()
            out, err = second.communicate()
        assert second.returncode == 2 and "cannot listen" in err and out == "", (out, err)
    finally:
        other.stop()


def test_a_template_page_beyond_any_library_is_not_found(console):
    status, _, data = request(console, "GET", "/api/template/99999")
    assert status == 404 and error_of(data) == ("page_beyond_library", 11)


def backup_archive(entries, template_length=512):
    """A backup archive as the console writes one: (page, template bytes) per entry."""
    lines = ["krt-backup 1", "created 2026-12-25T00:00:00Z", "port sim", "baud 6",
             "code-set base", "template-length %d" % template_length, "capacity 1000"]
    files = []
    for page, data in entries:
        name = "page-%05d.tpl" % page
        lines.append("page %d %d %08X 2026-12-25T00:00:00Z %s"
                     % (page, len(data), zlib.crc32(data), name))
        files.append((name, data))
    lines.append("complete %d" % len(entries))
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data in [("manifest.txt", ("\n".join(lines) + "\n").encode())] + files:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def test_restore_checks_every_page_against_the_library_before_storing_any(console):
    template = bytes([3, 1]) + bytes(510)
    archive = backup_archive([(20, template), (5000, template)])  # 5000: beyond 1000 pages
    reply = api(console, "POST", "/api/restore", archive)
    assert reply["error"]["code"] == "page_beyond_library"
    assert api(console, "GET", "/api/library")["used"] == []


def test_a_backup_of_another_template_length_leaves_the_consoles_length(console, simulator):
    short = bytes(range(256))
    reply = api(console, "POST", "/api/restore", backup_archive([(9, short)], 256))
    assert reply["ok"] and reply["restored"] == [9]
    assert api(console, "GET", "/api/status")["templateLength"] == 512
    status, _, archive = request(console, "GET", "/api/backup")
    assert status == 200
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        assert len(tar.extractfile("page-00009.tpl").read()) == 512


def test_many_open_event_streams_leave_room_for_a_capture_and_its_cancel(console, simulator):
    # Each stream holds a server thread while it is open (a browser tab each); streams beyond
    # what the console serves are refused, so that the module's requests are still served.
    streams = []
    try:
        for _ in range(32):
            stream = socket.create_connection(("127.0.0.1", console.port), timeout=10)
            stream.sendall(("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                            "X-KRT-Token: %s\r\n\r\n" % (console.port, console.token)).encode())
            streams.append(stream)
        simulator.control("finger 0")
        results = {}

        def capture():
            results["capture"] = request(console, "POST", "/api/capture")
        worker = threading.Thread(target=capture)
        worker.start()
        wait_for(lambda: api(console, "GET", "/api/status")["busy"], what="the capture to start")
        started = time.monotonic()
        assert api(console, "POST", "/api/cancel") == {"ok": True}
        worker.join(5)
        assert time.monotonic() - started < 2.0
        assert error_of(results["capture"][2]) == ("cancelled", -10)
        refused = [s.recv(64) for s in streams[-1:]]
        assert refused[0].startswith(b"HTTP/1.1 503 ")
    finally:
        for stream in streams:
            stream.close()
    # Closed streams give their places back (each ends at its next write, within a second).

    def served():
        stream = socket.create_connection(("127.0.0.1", console.port), timeout=10)
        try:
            stream.sendall(("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                            "X-KRT-Token: %s\r\n\r\n" % (console.port, console.token)).encode())
            return stream.recv(64).startswith(b"HTTP/1.1 200 ")
        finally:
            stream.close()
    for _ in range(2 * 8):
        wait_for(served, what="an event stream to be served again")


def test_enrol_refuses_an_occupied_page_unless_asked_to_replace_it(console, simulator):
    lifts = lift_when_asked(console, simulator)
    assert api(console, "POST", "/api/enroll", {"page": 4})["ok"]
    lifts.join()
    simulator.control("clear-records")
    status, _, data = request(console, "POST", "/api/enroll", body={"page": 4})
    assert status == 200 and error_of(data) == ("page_occupied", None)
    assert simulator.control("raw") == "ok"  # refused before the module was asked anything
    lifts = lift_when_asked(console, simulator)
    assert api(console, "POST", "/api/enroll", {"page": 4, "replace": True})["ok"]
    lifts.join()
    assert api(console, "GET", "/api/library")["used"] == [4]


def test_settings_show_the_modules_values_and_apply_only_changes(console):
    settings = api(console, "GET", "/api/status")["settings"]
    assert settings == {"baud": 6, "packetSize": 2, "security": None}
    reply = api(console, "POST", "/api/settings", {"security": 4, "packetSize": 2, "baud": 6})
    assert reply["ok"] and reply["changed"] == {"security": 4}
    status = api(console, "GET", "/api/status")
    assert status["baud"] == 57600 and status["settings"]["security"] == 4
    # A new rate only when the request says the user agreed to it.
    code, data, _ = (lambda r: (r[0], r[2], r[1]))(
        request(console, "POST", "/api/settings", body={"baud": 12}))
    assert code == 409 and error_of(data)[0] == "confirm_baud"
    assert api(console, "GET", "/api/status")["baud"] == 57600


def test_the_state_comes_from_the_server(console, simulator):
    simulator.control("finger 0")
    worker = threading.Thread(target=lambda: request(console, "POST", "/api/capture"))
    worker.start()
    state = wait_for(lambda: (lambda s: s if s["busy"] and s["stage"] == "place" else None)(
        api(console, "GET", "/api/state")), what="the capture's prompt")
    assert state["operation"] == "capture"
    api(console, "POST", "/api/cancel")
    worker.join(5)
    state = api(console, "GET", "/api/state")
    assert not state["busy"] and state["result"]["operation"] == "capture"
    assert state["result"]["error"]["code"] == "cancelled"
    assert state["result"]["id"] == state["id"]


def test_the_console_follows_the_module_away_and_back(simulator, workdir):
    if WINE:
        pytest.skip("a simulator served again on the same port needs its pseudo-terminal link")
    ui = Console(simulator, "--check", "1")
    try:
        simulator.stop()
        wait_for(lambda: api(ui, "GET", "/api/status")["module"] == "gone", 10,
                 "the console to see the module gone")
        status, _, data = request(ui, "POST", "/api/identify")
        assert status == 503 and error_of(data)[0] == "no_module"
        back = Simulator(workdir)
        try:
            wait_for(lambda: api(ui, "GET", "/api/status")["module"] == "present", 10,
                     "the console to open the module again")
            back.control("finger 1")
            assert api(ui, "POST", "/api/capture")["ok"]
        finally:
            back.stop()
    finally:
        assert ui.stop() == 130


def test_archive_names_that_leave_the_folder_are_refused(console):
    for name in ["Z:page-00001.tpl", "a\\page-00001.tpl", "../page-00001.tpl"]:
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
            info = tarfile.TarInfo(name)
            info.size = 4
            tar.addfile(info, io.BytesIO(b"abcd"))
        status, _, data = request(console, "POST", "/api/restore", body=out.getvalue())
        assert status == 200 and error_of(data)[0] == "bad_archive", name


def test_a_confirmed_new_rate_is_set_and_the_module_opened_again_at_it(console, simulator):
    reply = api(console, "POST", "/api/settings", {"baud": 12, "confirmBaud": True})
    assert reply["ok"] and reply["changed"] == {"baud": 12}, reply
    status = api(console, "GET", "/api/status")
    assert status["baud"] == 115200 and status["module"] == "present"
    simulator.control("finger 1")
    assert api(console, "POST", "/api/capture")["ok"]  # it answers at the new rate
