# SPDX-License-Identifier: MIT
"""The console's page in headless Chromium: it loads, shows the simulator's image, enrols,
identifies, deletes, backs up, restores and cancels, as a user clicking would."""
import json
import os
import subprocess
import tempfile
import time

import pytest

from conftest import KRT, Simulator, artifacts_dir, command, host_path, wait_for

By = pytest.importorskip("selenium.webdriver.common.by").By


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
    set_page(browser, 4)
    click(browser, "enroll")
    wait_text(browser, "stage", "Lift your finger.")
    simulator.control("finger 0")
    time.sleep(0.3)
    simulator.control("finger 1")
    wait_text(browser, "result", "Enrolled page 4.")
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
