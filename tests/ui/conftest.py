# SPDX-License-Identifier: MIT
"""Fixtures of the web console tests: a simulated module, `krt ui` serving it, and headless
Chromium driven by Selenium. KRT_CLI_PROGRAM and KRT_SIM_PROGRAM name the programs under test;
KRT_UI_ARTIFACTS is where screenshots go. With KRT_UI_WINE (the build's krt-wine) they are
krt.exe and krt-sim.exe, run under wine: the simulator then serves TCP with a finger always
on its sensor, and the tests that steer it over its control line are skipped."""
import contextlib
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

import pytest

KRT = os.environ.get("KRT_CLI_PROGRAM", "krt")
SIM = os.environ.get("KRT_SIM_PROGRAM", "krt-sim")
WINE = os.environ.get("KRT_UI_WINE")


def host_path(path):
    """A path of this machine as the programs under test name it (wine's drive Z:)."""
    return "Z:" + path.replace("/", "\\") if WINE else path


def command(program, *args):
    """The command line that runs one of the programs under test."""
    return ([WINE] if WINE else []) + [program, *args]


def wait_for(condition, seconds=10.0, what="condition"):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Simulator:
    """krt-sim on a pseudo-terminal with its control line."""

    def __init__(self, directory, *args):
        self._control = None
        self._lock = threading.Lock()
        if WINE:
            # No pseudo-terminals on Windows: the port it prints, with a finger on the sensor.
            self.control_path = None
            self.process = subprocess.Popen(
                command(SIM, "--tcp", "127.0.0.1:0", "--finger", "1", *args),
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            self.link = self.process.stdout.readline().strip()
            assert self.link.startswith("tcp://"), self.link
            return
        self.link = os.path.join(directory, "module")
        self.control_path = os.path.join(directory, "control")
        self.process = subprocess.Popen(
            [SIM, "--link", self.link, "--control", self.control_path, *args],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(self.link) and os.path.exists(self.control_path),
                 what="the simulator's links")

    def control(self, command):
        """Sends one control command and returns its answer line."""
        if self.control_path is None:
            pytest.skip("the simulator has no control line here")
        with self._lock:
            if self._control is None:
                fd = os.open(self.control_path, os.O_RDWR | os.O_NOCTTY)
                subprocess.run(["stty", "-F", self.control_path, "raw", "-echo"], check=True)
                self._control = os.fdopen(fd, "r+b", buffering=0)
            self._control.write((command + "\n").encode())
            line = b""
            while not line.endswith(b"\n"):
                chunk = self._control.read(1)
                if not chunk:
                    break
                line += chunk
            answer = line.decode().strip()
            assert answer.startswith("ok"), answer
            return answer

    def stop(self):
        if self._control is not None:
            self._control.close()
        if self.process.poll() is None:
            self.process.send_signal(2) if WINE else self.process.terminate()
        self.process.wait(10)


class Console:
    """`krt ui` on a free loopback port; url is the address with the token."""

    def __init__(self, simulator, *args):
        # Unless a test asks for it, the console does not ask a quiet module whether it is
        # there: tests count what reaches the module.
        if "--check" not in args:
            args = ("--check", "0") + args
        self.process = subprocess.Popen(
            command(KRT, "ui", "--port", simulator.link, "--listen", "127.0.0.1:0", *args),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        match = re.match(r"(http://127\.0\.0\.1:(\d+))/\?token=([0-9a-f]{32})$", line.strip())
        assert match, "krt ui printed %r; stderr: %s" % (line, self.process.stderr.read())
        self.base, self.port, self.token = match.group(1), int(match.group(2)), match.group(3)
        self.url = line.strip()

    def stop(self):
        self.process.send_signal(2)  # Ctrl-C
        try:
            return self.process.wait(10)
        finally:
            if self.process.poll() is None:
                self.process.kill()


@pytest.fixture
def workdir():
    with tempfile.TemporaryDirectory(prefix="krt-ui-test-") as directory:
        yield directory


@pytest.fixture
def simulator(workdir):
    sim = Simulator(workdir)
    yield sim
    sim.stop()


@pytest.fixture
def console(simulator):
    ui = Console(simulator)
    yield ui
    assert ui.stop() == 130


def chromium_path():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        found = shutil.which(name)
        if found:
            return found
    return os.environ.get("KRT_CHROMIUM")


@pytest.fixture
def browser(workdir):
    webdriver = pytest.importorskip("selenium.webdriver")
    binary = chromium_path()
    driver_path = shutil.which("chromedriver")
    if not binary or not driver_path:
        pytest.skip("no chromium and chromedriver")
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    downloads = os.path.join(workdir, "downloads")
    os.makedirs(downloads)
    for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=1280,1000", "--lang=en-US",
                 "--user-data-dir=" + os.path.join(workdir, "profile")):
        options.add_argument(flag)
    # Chromium will not start as root with its sandbox; users are not root.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.add_experimental_option("prefs", {
        "download.default_directory": downloads, "download.prompt_for_download": False,
        "intl.accept_languages": "en-US"})
    service = webdriver.ChromeService(executable_path=driver_path) if hasattr(
        webdriver, "ChromeService") else webdriver.chrome.service.Service(driver_path)
    driver = webdriver.Chrome(options=options, service=service)
    driver.downloads = downloads
    driver.set_script_timeout(30)
    try:
        yield driver
    finally:
        driver.quit()


@contextlib.contextmanager
def artifacts_dir():
    directory = os.environ.get("KRT_UI_ARTIFACTS")
    if directory:
        os.makedirs(directory, exist_ok=True)
    yield directory
