# SPDX-License-Identifier: MIT
"""The binding against the simulated module."""
from __future__ import annotations

import errno
import threading
import time
from pathlib import Path

import pytest

import krt


def enrol(module: krt.Module, page: int) -> None:
    for buffer in (1, 2):
        module.capture(timeout=5)
        module.gen_char(buffer)
    module.reg_model()
    module.store(1, page)


class TestEnrolAndIdentify:
    def test_an_enrolled_finger_is_found_in_its_page(self, module: krt.Module) -> None:
        enrol(module, 5)
        assert module.template_count() == 1
        assert module.index_table() == {5}
        module.capture()
        module.gen_char(1)
        page, score = module.search(1, 0, 1000)
        assert page == 5 and 20 <= score <= 100
        assert module.high_speed_search(1, 0, 1000)[0] == 5

    def test_two_captures_of_one_finger_match(self, module: krt.Module) -> None:
        for buffer in (1, 2):
            module.get_image()
            module.gen_char(buffer)
        assert module.match() > 0

    def test_another_finger_neither_matches_nor_is_found(self, sim, module: krt.Module) -> None:
        enrol(module, 0)
        sim.control("finger 2")
        module.get_image()
        module.gen_char(2)
        with pytest.raises(krt.NoMatch) as no_match:
            module.match()
        assert no_match.value.code == 8 and no_match.value.function == "KRTMatch"
        with pytest.raises(krt.NotFound) as not_found:
            module.search(2, 0, 1000)
        assert not_found.value.code == 9

    def test_delete_and_empty_clear_pages(self, module: krt.Module) -> None:
        for page in (1, 2, 3, 300):
            enrol(module, page)
        module.delete(2, 2)
        assert module.index_table() == {1, 300}
        module.empty()
        assert module.index_table() == set() and module.template_count() == 0


class TestTransfers:
    def test_a_template_comes_back_as_it_went(self, module: krt.Module, tmp_path: Path) -> None:
        module.get_image()
        module.gen_char(1)
        template = module.up_char(1)
        assert len(template) == krt.template_length()
        module.empty()
        module.down_char(2, template)
        module.store(2, 7)
        module.load(1, 7)
        assert module.up_char(1) == template
        path = tmp_path / "template.bin"
        module.up_char_to_file(1, path)
        assert path.read_bytes() == template
        module.down_char_from_file(2, path)
        assert module.up_char(2) == template

    def test_an_image_keeps_its_rows_in_order(self, module: krt.Module) -> None:
        width, height = krt.image_size()
        # Every row its own grey (top four bits only: the serial link carries those).
        image = bytes((row * 16 // height) << 4 for row in range(height) for _ in range(width))
        module.down_image(image)
        assert module.up_image() == image

    def test_a_captured_image_is_the_geometry_with_four_bit_pixels(
            self, module: krt.Module, tmp_path: Path) -> None:
        module.get_image()
        image = module.up_image()
        width, height = krt.image_size()
        assert len(image) == width * height
        assert all(pixel & 0x0F == 0 for pixel in image) and len(set(image)) > 2
        path = tmp_path / "finger.bmp"
        krt.write_bmp(path, image)
        assert krt.read_bmp(path) == image

    def test_capture_pil_gives_a_grey_image(self, module: krt.Module) -> None:
        pytest.importorskip("PIL")
        picture = module.capture_pil(timeout=5)
        assert picture.mode == "L" and picture.size == krt.image_size()
        module.down_image(picture)
        assert module.up_image() == picture.tobytes()

    def test_information_notepad_and_random(self, module: krt.Module) -> None:
        assert len(module.read_info_page()) == 512
        note = bytes(range(32))
        module.write_notepad(3, note)
        assert module.read_notepad(3) == note
        assert len(module.random()) == 4


class TestConfiguration:
    @pytest.mark.parametrize("call, register, value", [
        (lambda m: m.set_baud(115200), 4, 12),          # in units of 9600
        (lambda m: m.set_security_level(3), 5, 3),
        (lambda m: m.set_packet_size(256), 6, 3),       # 32 << 3
    ])
    def test_register_writes(self, module: krt.Module, call, register: int, value: int) -> None:
        sent = []
        module.on_trace(lambda direction, data: sent.append(data)
                        if direction == krt.TRACE_SENT else None)
        call(module)
        assert sent[-1][-4:-2] == bytes([register, value])  # the last two before the checksum

    def test_other_commands_are_answered(self, module: krt.Module) -> None:
        module.user_define(3, 1)
        module.clear_flag()
        module.sleep()
        with pytest.raises(ValueError):
            module.set_packet_size(100)


class TestErrors:
    def test_no_finger(self, make_sim) -> None:
        sim = make_sim("--finger", "0")
        with krt.open(sim.link) as module:
            with pytest.raises(krt.NoFinger) as raised:
                module.get_image()
            assert raised.value.code == 2
            assert raised.value.text == "There is no finger on the sensor"
            assert "KRTGetImage" in str(raised.value)
            start = time.monotonic()
            with pytest.raises(krt.NoFinger):
                module.capture(timeout=0.3)
            assert 0.3 <= time.monotonic() - start < 2
            # A cancel between two captures ends the loop too.
            threading.Timer(0.2, module.cancel).start()
            start = time.monotonic()
            with pytest.raises(krt.Cancelled):
                module.capture(timeout=10)
            assert time.monotonic() - start < 3

    @pytest.mark.parametrize("call, code", [
        (lambda m: m.load(1, 9), 12),        # an empty page
        (lambda m: m.store(1, 70000), -4),   # a page the library refuses before sending
        (lambda m: m.gen_char(0), -4),
        (lambda m: m.delete(0, 0), -4),
    ])
    def test_results_raise_with_their_code(self, module: krt.Module, call, code: int) -> None:
        with pytest.raises(krt.KrtError) as raised:
            call(module)
        assert type(raised.value) is krt.KrtError and raised.value.code == code
        assert raised.value.text == krt.error_text(code)

    def test_a_missing_port_is_no_module_with_the_system_reason(self, tmp_path: Path) -> None:
        with pytest.raises(krt.NoModule) as raised:
            krt.open(tmp_path / "no-such-port")
        assert raised.value.code == -1
        assert raised.value.os_error is not None and raised.value.os_error[0] == errno.ENOENT

    def test_a_silent_module_is_no_module(self, make_sim) -> None:
        sim = make_sim("--fault-all", "silence")
        with pytest.raises(krt.NoModule) as raised:
            krt.open(sim.link)
        assert raised.value.code == -2

    def test_a_refused_password_and_the_right_one(self, make_sim) -> None:
        sim = make_sim("--password", "01020304")
        with pytest.raises(krt.WrongPassword):
            krt.open(sim.link)
        with krt.open(sim.link, password=0x01020304) as module:
            assert module.verify_password(b"\x01\x02\x03\x04")
            assert not module.verify_password(0)
            module.set_password(7)
            assert module.code_set == "base"  # verified with the new password
        with krt.open(sim.link, password=7) as module:
            assert module.verify_password(7)

    def test_the_code_set(self, make_sim) -> None:
        sim = make_sim("--code-set", "plus30")
        with krt.open(sim.link) as module:
            assert module.code_set == "plus30"
            module.get_image()
        with pytest.raises(krt.NoModule, match="plus30 code set, not base"):
            krt.open(sim.link, code_set="base")
        with krt.open(sim.link, code_set="plus30") as module:
            assert module.template_count() == 0

    @pytest.mark.parametrize("arguments, message", [
        ({"baud": 1234}, "multiple of 9600"),
        ({"baud": 9600 * 13}, "multiple of 9600"),
        ({"packet_size": 100}, "packet_size"),
        ({"password": b"abc"}, "4 bytes"),
        ({"code_set": "other"}, "code_set"),
    ])
    def test_bad_open_arguments(self, sim, arguments, message: str) -> None:
        with pytest.raises(ValueError, match=message):
            krt.open(sim.link, **arguments)

    def test_bad_buffers_are_refused_before_the_library(self, module: krt.Module) -> None:
        with pytest.raises(ValueError):
            module.down_image(b"\0" * 10)
        with pytest.raises(ValueError):
            module.write_notepad(0, b"short")
        with pytest.raises(ValueError):
            module.down_char(1, b"")

    def test_a_closed_module(self, sim) -> None:
        module = krt.open(sim.link)
        module.close()
        module.close()
        assert module.closed
        with pytest.raises(ValueError, match="closed"):
            module.get_image()


class TestPorts:
    def test_a_com_number_mapped_to_the_path(self, sim) -> None:
        krt.set_com_port_name(5, sim.link)
        try:
            with krt.open("COM5") as module:
                assert module.template_count() == 0
        finally:
            krt.set_com_port_name(5, None)

    def test_a_path_open_leaves_a_mapped_com_number_alone(self, make_sim) -> None:
        mapped, other = make_sim(), make_sim("--finger", "0")
        krt.set_com_port_name(16, mapped.link)  # the first number a path would borrow
        try:
            with krt.open(other.link) as module:
                with pytest.raises(krt.NoFinger):
                    module.get_image()
            with krt.open(16) as module:
                module.get_image()  # the mapped simulator, with its finger
        finally:
            krt.set_com_port_name(16, None)

    def test_modules_on_two_paths_opened_from_two_threads(self, make_sim) -> None:
        sims = [make_sim(), make_sim("--password", "0000000A")]
        counts = {}

        def work(index: int) -> None:
            with krt.open(sims[index].link, password=index * 10) as module:
                enrol(module, index)
                counts[index] = module.index_table()

        threads = [threading.Thread(target=work, args=(i,)) for i in (0, 1)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        assert counts == {0: {0}, 1: {1}}

    def test_threads_sharing_a_module_take_turns(self, module: krt.Module) -> None:
        failures = []

        def work() -> None:
            try:
                for _ in range(15):
                    assert module.template_count() == 0
                    assert len(module.read_notepad(1)) == 32
            except Exception as error:  # reported below
                failures.append(error)

        threads = [threading.Thread(target=work) for _ in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        assert failures == []


class TestCancelAndObservers:
    def test_cancel_from_another_thread_ends_the_wait(self, sim, module: krt.Module) -> None:
        sim.control("fault-all silence")
        outcome = {}

        def wait() -> None:
            start = time.monotonic()
            try:
                module.template_count()  # waits up to 8 s for the silent module
            except krt.KrtError as error:
                outcome["error"] = error
            outcome["seconds"] = time.monotonic() - start

        thread = threading.Thread(target=wait)
        thread.start()
        time.sleep(0.3)
        module.cancel()
        # The silent module's wait is 8 s; a cancel ends it within 100 ms (3 s for a busy
        # machine).
        thread.join(3)
        if thread.is_alive():
            sim.stop()  # a line that is gone ends the wait at once
            thread.join(10)
            pytest.fail("the cancelled wait did not end within 3 s")
        assert isinstance(outcome.get("error"), krt.Cancelled)
        assert outcome["error"].code == -10 and outcome["seconds"] < 3.3
        sim.control("clear-faults")
        assert module.template_count() == 0  # the handle stays usable

    def test_the_call_after_a_cancel_gets_its_own_answer(self, sim, module: krt.Module) -> None:
        # The module goes on with the capture and answers it 0.8 s later, after the cancel:
        # that late answer must not be taken for the template count's.
        sim.control("fault late:800")
        outcome = {}

        def capture() -> None:
            try:
                module.get_image()
            except krt.KrtError as error:
                outcome["error"] = error

        thread = threading.Thread(target=capture)
        thread.start()
        time.sleep(0.2)
        module.cancel()
        thread.join(3)
        assert isinstance(outcome.get("error"), krt.Cancelled)
        start = time.monotonic()
        assert module.template_count() == 0
        assert time.monotonic() - start < 3
        module.get_image()  # and the one after it

    def test_close_ends_a_call_in_progress(self, sim, module: krt.Module) -> None:
        sim.control("fault-all silence")
        thread = threading.Thread(target=lambda: pytest.raises(krt.KrtError,
                                                               module.template_count))
        thread.start()
        time.sleep(0.3)
        start = time.monotonic()
        closer = threading.Thread(target=module.close)
        closer.start()
        closer.join(3)
        if closer.is_alive():
            sim.stop()
            closer.join(10)
            thread.join(10)
            pytest.fail("close() did not end the call in progress within 3 s")
        thread.join(5)
        assert module.closed and time.monotonic() - start < 3

    def test_progress_of_a_template_upload(self, module: krt.Module) -> None:
        calls = []
        module.on_progress(lambda done, expected: calls.append((done, expected)))
        module.get_image()
        module.gen_char(1)
        template = module.up_char(1)
        assert calls, "no progress reported"
        assert all(expected == len(template) for _, expected in calls)
        dones = [done for done, _ in calls]
        assert dones == sorted(dones) and dones[-1] == len(template)
        module.on_progress(None)
        calls.clear()
        module.up_char(1)
        assert calls == []

    def test_an_exception_in_a_callback_is_raised_by_the_call(self, module: krt.Module) -> None:
        seen = []

        def fail(done: int, expected: int) -> None:
            seen.append(done)
            raise KeyError("from the callback")

        module.on_progress(fail)
        module.get_image()
        module.gen_char(1)
        raised = None
        try:
            module.up_char(1)
        except KeyError as error:
            raised = error
        assert seen, "no progress reported"
        assert raised is not None and raised.args == ("from the callback",)
        module.on_progress(None)
        assert len(module.up_char(1)) == krt.template_length()  # raised once only

    def test_a_callback_calling_its_own_module_is_refused(self, module: krt.Module) -> None:
        errors = []

        def nested(done: int, expected: int) -> None:
            try:
                module.template_count()
            except RuntimeError as error:
                errors.append(error)

        module.on_progress(nested)
        module.get_image()
        module.gen_char(1)
        module.up_char(1)
        assert errors, "no progress reported"
        assert "callback" in str(errors[0])

    def test_trace_of_the_frames(self, module: krt.Module) -> None:
        frames = []
        module.on_trace(lambda direction, data: frames.append((direction, data)))
        module.template_count()
        assert frames, "no frames traced"
        assert frames[0][0] == krt.TRACE_SENT and frames[0][1][:2] == b"\xef\x01"
        assert frames[-1][0] == krt.TRACE_RECEIVED and frames[-1][1][:2] == b"\xef\x01"
