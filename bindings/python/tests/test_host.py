# SPDX-License-Identifier: MIT
"""The host utilities of the binding: no module needed."""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

import krt


@pytest.mark.parametrize("data, text", [
    (b"", ""),
    (b"f", "Zg=="),
    (b"fo", "Zm8="),
    (b"foo", "Zm9v"),
    (bytes(range(256)) * 3, None),
])
def test_base64_both_ways(data: bytes, text) -> None:
    encoded = krt.to_base64(data)
    if text is not None:
        assert encoded == text
    assert krt.from_base64(encoded) == data


@pytest.mark.parametrize("text, data", [
    ("Zm9v\0Zm9v", b"foo"),   # nothing past the NUL is read, nor sized for
    ("Zg", b"f"),             # an incomplete last group
    (b"Zm8=", b"fo"),
])
def test_base64_decoding_edges(text, data: bytes) -> None:
    assert krt.from_base64(text) == data


@pytest.mark.parametrize("data, text", [
    (b"", ""),
    (b"\x00\x7f\x80\xff", "007F80FF"),
])
def test_hex_both_ways(data: bytes, text: str) -> None:
    assert krt.to_hex(data) == text
    assert krt.from_hex(text) == data
    assert krt.from_hex(text.lower()) == data


def test_hex_of_odd_length_ends_with_the_nul_pair() -> None:
    assert krt.from_hex("ABC") == b"\xab\xd0"


class TestTexts:
    @pytest.mark.parametrize("code, text", [
        (0, "Execute success"),
        (2, "There is no finger on the sensor"),
        (-1, "Send package error"),
        (12345, "Unknown error"),
    ])
    def test_english_texts(self, code: int, text: str) -> None:
        assert krt.error_text(code) == text
        assert krt.KrtError(code).text == text

    def test_chinese_text(self) -> None:
        assert krt.error_text(2, "zh") == "\u4f20\u611f\u5668\u4e0a\u6ca1\u6709\u624b\u6307"

    def test_a_chinese_locale_still_gives_english_by_default(self) -> None:
        # In a process of its own: the library reads the locale variables at every call.
        script = ("import krt; print(krt.error_text(2)); print(krt.error_text(2, None)"
                  " == krt.error_text(2, 'zh')); import os; print(os.environ['LC_ALL'])")
        environment = dict(os.environ, LC_ALL="zh_CN.UTF-8")
        environment["PYTHONPATH"] = str(Path(krt.__file__).resolve().parents[1])
        output = subprocess.run([sys.executable, "-c", script], env=environment, check=True,
                                capture_output=True, text=True).stdout.split("\n")
        assert output[:3] == ["There is no finger on the sensor", "True", "zh_CN.UTF-8"]

    def test_an_unknown_language(self) -> None:
        with pytest.raises(ValueError):
            krt.error_text(0, "fr")


class TestBmp:
    def test_a_grey_bmp_round_trip_keeps_row_0_on_top(self, tmp_path: Path) -> None:
        width, height = 4, 3
        pixels = bytes(range(12))
        path = tmp_path / "small.bmp"
        before = krt.image_size()
        krt.write_bmp(path, pixels, width, height)
        assert krt.image_size() == before  # the geometry of the call is given back
        data = path.read_bytes()
        assert len(data) == 1078 + 12 and data[:2] == b"BM"
        assert data[1078:1082] == bytes([8, 9, 10, 11])  # the last row first, as BMP has it
        krt.set_image_size(width, height)
        try:
            assert krt.read_bmp(path) == pixels
        finally:
            krt.set_image_size(*before)

    def test_pseudo_colour(self, tmp_path: Path) -> None:
        grey = tmp_path / "grey.bmp"
        width, height = krt.image_size()
        krt.write_bmp(grey, bytes(width * height))
        krt.color_bmp(tmp_path / "colour.bmp", grey, 1)
        assert (tmp_path / "colour.bmp").read_bytes()[:2] == b"BM"

    @pytest.mark.parametrize("content, code", [(None, 1), (b"no bitmap", 2)])
    def test_pseudo_colour_failures(self, tmp_path: Path, content, code: int) -> None:
        source = tmp_path / "input.bmp"
        if content is not None:
            source.write_bytes(content)
        with pytest.raises(krt.ColorBmpError) as raised:
            krt.color_bmp(tmp_path / "out.bmp", source)
        assert raised.value.code == code
        assert not (tmp_path / "out.bmp").exists()

    def test_wrong_pixel_counts(self, tmp_path: Path) -> None:
        with pytest.raises(ValueError):
            krt.write_bmp(tmp_path / "x.bmp", b"\0" * 5, 2, 2)
        with pytest.raises(ValueError):
            krt.write_bmp(tmp_path / "x.bmp", b"\0" * 4, 2)

    def test_a_missing_bmp(self, tmp_path: Path) -> None:
        with pytest.raises(krt.KrtError) as raised:
            krt.read_bmp(tmp_path / "missing.bmp")
        assert raised.value.code == -6


class TestFilesAndSettings:
    def test_whole_files(self, tmp_path: Path) -> None:
        path = tmp_path / "data.bin"
        krt.write_file(path, b"abcdef")
        assert krt.read_file(path, 4) == b"abcd"
        with pytest.raises(krt.KrtError) as raised:
            krt.read_file(path, 7)
        assert raised.value.code == -8
        with pytest.raises(krt.KrtError) as raised:
            krt.read_file(tmp_path / "missing", 1)
        assert raised.value.code == -7

    def test_template_length_and_geometry(self) -> None:
        length, size = krt.template_length(), krt.image_size()
        try:
            krt.set_template_length(256)
            krt.set_image_size(128, 144)
            assert krt.template_length() == 256 and krt.image_size() == (128, 144)
        finally:
            krt.set_template_length(length)
            krt.set_image_size(*size)
        with pytest.raises(ValueError):
            krt.set_image_size(0, 10)

    @pytest.mark.parametrize("port", [0, 17, "COM17", True])
    def test_ports_outside_the_com_numbers(self, port) -> None:
        with pytest.raises((ValueError, TypeError)):
            krt.open(port)

    def test_library_version(self) -> None:
        major, minor, patch = krt.library_version()
        assert major >= 1 and 0 <= minor < 100 and 0 <= patch < 100

    def test_no_udisk_modules_here(self) -> None:
        assert krt.udisk_letters() == []


def test_the_package_version_is_the_projects() -> None:
    version = os.environ.get("KRT_VERSION")
    if version is None:
        pytest.skip("KRT_VERSION (the build's project version) is not set")
    assert krt.__version__ == version


def test_a_function_the_library_lacks_fails_only_when_called(monkeypatch) -> None:
    from krt import _native
    monkeypatch.setitem(_native.PROTOTYPES, "KRTNoSuchFunction", (None, ()))
    monkeypatch.setattr(_native, "MISSING", set())
    library = _native.load()
    assert _native.MISSING == {"KRTNoSuchFunction"}
    assert library.KRTGetVersion() == _native.lib.KRTGetVersion()
    with pytest.raises(NotImplementedError, match="KRTNoSuchFunction"):
        library.KRTNoSuchFunction()
