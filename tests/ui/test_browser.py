# SPDX-License-Identifier: MIT
"""The console's page in headless Chromium: it loads, shows the simulator's image, enrols,
identifies, deletes, backs up, restores and cancels, as a user clicking would."""
import json
import os
import subprocess
import tempfile
import time

import pytest

from conftest import (KRT, WINE, Console, Simulator, artifacts_dir, command, host_path,
                      wait_for)

By = pytest.importorskip("selenium.webdriver.common.by").By
Select = pytest.importorskip("selenium.webdriver.support.select").Select
# A test of the page alone (layout, language, accessibility) is skipped where the console is
# krt.exe under wine: the page is the same whichever system serves it.
page_only = pytest.mark.skipif(bool(WINE), reason="the page is the same whichever system serves it")


def text_of(browser, element_id):
    return browser.find_element(By.ID, element_id).text


def wait_text(browser, element_id, fragment, seconds=15.0):
    return wait_for(lambda: fragment in text_of(browser, element_id), seconds,
                    "%r in #%s (it says %r)" % (fragment, element_id, text_of(browser, element_id)))


def click(browser, element_id):
    wait_for(lambda: browser.find_element(By.ID, element_id).is_enabled(), what=element_id)
    browser.find_element(By.ID, element_id).click()


def set_page(browser, page):
    field = browser.find_element(By.ID, "page")
    field.clear()
    field.send_keys(str(page))


def used_cells(browser):
    return [int(c.get_attribute("data-page"))
            for c in browser.find_elements(By.CSS_SELECTOR, "#grid .cell.used")]


def enrol_page_4(browser, simulator):
    """Enrols the simulator's finger 1 on page 4 from the page: lifted, then placed again."""
    set_page(browser, 4)
    click(browser, "enroll")
    wait_text(browser, "stage", "Lift your finger.")
    simulator.control("finger 0")
    time.sleep(0.3)
    simulator.control("finger 1")
    wait_text(browser, "result", "Enrolled page 4.")


def answer(browser, question, accept):
    """Answers the page's confirmation dialog, which must ask `question`."""
    alert = wait_for(lambda: alert_of(browser), what="the question %r" % question)
    assert question in alert.text, alert.text
    if accept:
        alert.accept()
    else:
        alert.dismiss()


def alert_of(browser):
    try:
        alert = browser.switch_to.alert
        alert.text  # raises when there is none
        return alert
    except Exception:  # selenium's NoAlertPresentException
        return None


def reference_image(directory):
    """The simulator's image of finger 1 as `krt capture` saves it, from a simulator of its
    own, as grey values row by row."""
    Image = pytest.importorskip("PIL.Image")
    sim = Simulator(tempfile.mkdtemp(dir=directory))
    try:
        path = os.path.join(directory, "reference.png")
        subprocess.run(command(KRT, "capture", "--port", sim.link, host_path(path)), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        with Image.open(path) as image:
            return image.width, image.height, list(image.convert("L").getdata())
    finally:
        sim.stop()


SHOWN_PIXELS = """
const img = document.getElementById('image');
const canvas = document.createElement('canvas');
canvas.width = img.naturalWidth; canvas.height = img.naturalHeight;
const context = canvas.getContext('2d');
context.drawImage(img, 0, 0);
const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
const grey = [];
for (let i = 0; i < data.length; i += 4) grey.push(data[i]);
return [canvas.width, canvas.height, grey];
"""


def test_capture_shows_the_simulators_image(browser, console, workdir):
    width, height, expected = reference_image(workdir)
    browser.get(console.url)
    wait_text(browser, "status-templates", "0 of")
    assert text_of(browser, "capture") == "Capture"
    click(browser, "capture")
    wait_text(browser, "result", "Image captured.")
    wait_for(lambda: browser.execute_script(
        "const i = document.getElementById('image'); return i.complete && i.naturalWidth > 0;"),
        what="the image to load")
    shown_width, shown_height, shown = browser.execute_script(SHOWN_PIXELS)
    assert (shown_width, shown_height) == (width, height)
    assert shown == expected
    with artifacts_dir() as directory:
        if directory:
            browser.save_screenshot(os.path.join(directory, "ui-after-capture.png"))


def test_enrol_identify_delete_backup_and_restore(browser, console, simulator):
    browser.get(console.url)
    wait_text(browser, "status-templates", "0 of")
    enrol_page_4(browser, simulator)
    wait_for(lambda: used_cells(browser) == [4], what="page 4 shown as used")
    wait_text(browser, "status-templates", "1 of")

    click(browser, "identify")
    wait_text(browser, "result", "Match: page 4, score")

    # The backup downloads as a file.
    click(browser, "backup")
    archive = os.path.join(browser.downloads, "krt-backup.tar")
    wait_for(lambda: os.path.exists(archive) and os.path.getsize(archive) > 1024,
             what="the downloaded backup")

    set_page(browser, 4)
    click(browser, "delete")
    answer(browser, "Delete the template on page 4?", accept=True)
    wait_text(browser, "result", "Deleted page 4.")
    wait_for(lambda: used_cells(browser) == [], what="page 4 shown as empty")

    browser.find_element(By.ID, "restore-file").send_keys(archive)
    click(browser, "restore")
    wait_text(browser, "result", "Restored 1 template.")
    wait_for(lambda: used_cells(browser) == [4], what="page 4 back after the restore")


def test_cancel_stops_a_waiting_capture(browser, console, simulator):
    simulator.control("finger 0")
    browser.get(console.url)
    wait_text(browser, "status-templates", "0 of")
    click(browser, "capture")
    wait_text(browser, "stage", "Place your finger on the sensor.")
    started = time.monotonic()
    click(browser, "cancel")
    wait_text(browser, "result", "Cancelled.", seconds=5)
    assert time.monotonic() - started < 2.0
    assert browser.find_element(By.ID, "capture").is_enabled()


# The first of the browser's languages that the page has decides, not any of them.
@page_only
@pytest.mark.parametrize("languages,capture,enroll", [
    (["zh-CN"], "采集", "录入"),
    (["fr-FR", "zh-CN", "en"], "采集", "录入"),
    (["en-US", "zh-CN"], "Capture", "Enrol"),
])
def test_page_follows_the_browsers_language(browser, console, languages, capture, enroll):
    browser.execute_cdp_cmd("Emulation.setLocaleOverride", {"locale": languages[0]})
    browser.execute_cdp_cmd("Network.setUserAgentOverride", {
        "userAgent": browser.execute_script("return navigator.userAgent"),
        "acceptLanguage": ",".join(languages)})
    browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {
        "source": "Object.defineProperty(navigator, 'languages', {get: () => %s});"
                  % json.dumps(languages)})
    browser.get(console.url)
    wait_text(browser, "capture", capture)
    assert text_of(browser, "enroll") == enroll



def axe_violations(browser):
    """axe-core's findings of impact "serious" or "critical" on the page as it is now."""
    path = os.path.join(subprocess.run(["npm", "root", "-g"], capture_output=True, text=True,
                                       check=False).stdout.strip(), "axe-core", "axe.min.js")
    if not os.path.exists(path):
        pytest.skip("axe-core is not installed (npm install -g axe-core)")
    with open(path, encoding="utf-8") as source:
        browser.execute_script(source.read())
    found = browser.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "axe.run(document, {resultTypes: ['violations']}).then(r => done(r.violations.map("
        "v => [v.id, v.impact, v.nodes.map(n => n.target.join(' ')).slice(0, 3)])));")
    return [v for v in found if v[1] in ("serious", "critical")]


@page_only
def test_accessibility_and_keyboard(browser, console, simulator):
    browser.get(console.url)
    wait_text(browser, "status-templates", "0 of")
    assert axe_violations(browser) == []
    # The grid's pages are buttons: reachable by keyboard and selected with Enter.
    cell = browser.find_element(By.CSS_SELECTOR, '#grid .cell[data-page="3"]')
    assert cell.tag_name == "button"
    browser.execute_script("arguments[0].focus()", cell)
    cell.send_keys("\n")
    assert browser.find_element(By.ID, "page").get_attribute("value") == "3"
    assert cell.get_attribute("aria-pressed") == "true"
    # After a capture (an image shown, a result said) as well.
    click(browser, "capture")
    wait_text(browser, "result", "Image captured.")
    assert axe_violations(browser) == []


@page_only
@pytest.mark.parametrize("width", [360, 390])
def test_fits_a_phone_and_keeps_the_prompt_in_view(browser, console, simulator, width):
    browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": 740, "deviceScaleFactor": 3, "mobile": True})
    browser.get(console.url)
    wait_text(browser, "status-templates", "0 of")
    assert browser.execute_script(
        "return document.documentElement.scrollWidth <= window.innerWidth"), "sideways scroll"
    browser.find_element(By.ID, "zoom").click()
    assert browser.execute_script(
        "return document.documentElement.scrollWidth <= window.innerWidth"), "sideways at 2x"
    simulator.control("finger 0")
    click(browser, "capture")
    wait_text(browser, "stage", "Place your finger on the sensor.")
    browser.execute_script("document.getElementById('image').scrollIntoView({block: 'end'})")
    assert browser.execute_script(
        "const r = document.getElementById('stage').getBoundingClientRect();"
        "return r.top >= 0 && r.bottom <= window.innerHeight;"), "the prompt scrolled away"
    click(browser, "cancel")
    wait_text(browser, "result", "Cancelled.")


def test_settings_show_the_modules_values_and_ask_before_a_new_rate(browser, console):
    browser.get(console.url)
    wait_text(browser, "status-baud", "57600")
    value = lambda element_id: browser.find_element(By.ID, element_id).get_attribute("value")
    wait_for(lambda: value("baud") == "6", what="the module's rate in the Baud list")
    assert value("packet-size") == "2" and value("security") == ""
    # Only the security level changes: the rate stays.
    Select(browser.find_element(By.ID, "security")).select_by_value("4")
    click(browser, "apply-settings")
    wait_text(browser, "result", "Settings applied.")
    assert text_of(browser, "status-baud") == "57600"
    # A new rate is asked about; declined, nothing is sent.
    Select(browser.find_element(By.ID, "baud")).select_by_value("12")
    click(browser, "apply-settings")
    answer(browser, "115200 baud", accept=False)
    wait_text(browser, "result", "Nothing was changed.")
    assert value("baud") == "6" and text_of(browser, "status-baud") == "57600"


def test_enrol_and_delete_ask_before_they_replace_or_remove(browser, console, simulator):
    browser.get(console.url)
    wait_text(browser, "status-templates", "0 of")
    enrol_page_4(browser, simulator)
    wait_for(lambda: used_cells(browser) == [4], what="page 4 shown as used")
    simulator.control("clear-records")
    click(browser, "enroll")
    answer(browser, "Page 4 holds a template", accept=False)
    wait_text(browser, "result", "Nothing was changed.")
    click(browser, "delete")
    answer(browser, "Delete the template on page 4?", accept=False)
    wait_text(browser, "result", "Nothing was changed.")
    assert simulator.control("raw") == "ok"  # the module was asked nothing
    assert used_cells(browser) == [4]
    # Identify selects the page it found.
    set_page(browser, 0)
    click(browser, "identify")
    wait_text(browser, "result", "Match: page 4")
    assert browser.find_element(By.ID, "page").get_attribute("value") == "4"


# The next read of the library answered "busy" (409), as it is when it meets the end of an
# operation or the console's check of a quiet module.
REFUSE_NEXT_LIBRARY_READ = """
const original = window.fetch;
window.fetch = (path, options) => {
  if (path === "/api/library" && !window.krtRefused) {
    window.krtRefused = true;
    return Promise.resolve(new Response('{"ok":false,"error":{"code":"busy"}}', {status: 409}));
  }
  return original(path, options);
};
"""


def test_a_library_read_refused_as_busy_is_asked_again(browser, console, simulator):
    browser.get(console.url)
    wait_text(browser, "status-templates", "0 of")
    browser.execute_script(REFUSE_NEXT_LIBRARY_READ)
    enrol_page_4(browser, simulator)
    wait_for(lambda: browser.execute_script("return window.krtRefused === true"),
             what="the refused library read")
    wait_for(lambda: used_cells(browser) == [4], what="page 4 shown as used")


def test_a_reload_and_a_second_tab_show_the_operation_in_progress(browser, console, simulator):
    simulator.control("finger 0")
    browser.get(console.url)
    wait_text(browser, "status-templates", "0 of")
    click(browser, "capture")
    wait_text(browser, "stage", "Place your finger on the sensor.")
    browser.refresh()
    wait_text(browser, "stage", "Place your finger on the sensor.")
    browser.switch_to.new_window("tab")
    browser.get(console.url)
    wait_text(browser, "stage", "Place your finger on the sensor.")
    assert not browser.find_element(By.ID, "capture").is_enabled()
    click(browser, "cancel")
    wait_text(browser, "result", "Cancelled.")
    browser.switch_to.window(browser.window_handles[0])
    wait_text(browser, "result", "Cancelled.")
    assert browser.find_element(By.ID, "capture").is_enabled()


@page_only
def test_errors_are_said_in_the_pages_language_with_the_detail(browser, console):
    browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {
        "source": "Object.defineProperty(navigator, 'languages', {get: () => ['zh-CN']});"})
    browser.get(console.url)
    wait_text(browser, "capture", "采集")
    set_page(browser, 3)
    click(browser, "verify")
    wait_text(browser, "result", "该页没有模板")
    assert "the page holds no template" in text_of(browser, "detail")


def test_the_header_says_when_the_module_is_gone_and_when_it_is_back(browser, simulator, workdir):
    if WINE:
        pytest.skip("a simulator served again on the same port needs its pseudo-terminal link")
    ui = Console(simulator, "--check", "1")
    try:
        browser.get(ui.url)
        wait_text(browser, "status-templates", "0 of")
        simulator.stop()
        wait_text(browser, "status-module", "The module does not answer")
        assert not browser.find_element(By.ID, "capture").is_enabled()
        back = Simulator(workdir)
        try:
            wait_for(lambda: text_of(browser, "status-module") == "", 15, "the module back")
            back.control("finger 1")
            click(browser, "capture")
            wait_text(browser, "result", "Image captured.")
        finally:
            back.stop()
    finally:
        assert ui.stop() == 130
