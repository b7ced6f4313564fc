/* SPDX-License-Identifier: MIT */
// The one page of `krt ui`: plain HTML, CSS and JavaScript, in English or Chinese after the
// browser's language. {{TOKEN}} is replaced by the session's token when the page is served.
#pragma once

namespace krt::cli {

// Draws a fingerprint console and drives it by script against the server's /api paths. Capture,
// enrol, identify, verify, delete and settings go through operation(), which drops the click while
// running is set, locks the buttons, sends the request through call() with the token in a header,
// reports the outcome, then unlocks and calls refresh(). Restore repeats that order itself because
// its body is raw bytes. refresh() reads the library only while nothing runs, and drawGrid()
// rebuilds its cells only when the capacity changes. Stage and progress arrive separately over
// /api/events. The text must not contain )PAGE followed by a double quote, which ends the literal.
inline constexpr const char *kUiPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="krt-token" content="{{TOKEN}}">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>krt console</title>
<style>
  body { font-family: system-ui, sans-serif; margin: 0; background: #f4f5f7; color: #222; }
  header { background: #263238; color: #fff; padding: 0.6em 1em; display: flex; gap: 2em;
           flex-wrap: wrap; align-items: baseline; }
  header h1 { font-size: 1.2em; margin: 0; }
  main { display: grid; grid-template-columns: minmax(280px, 560px) 1fr; gap: 1em; padding: 1em; }
  section { background: #fff; border-radius: 6px; padding: 0.8em 1em; box-shadow: 0 1px 2px #0002; }
  h2 { font-size: 1em; margin: 0 0 0.6em 0; }
  #image { width: 256px; height: 288px; image-rendering: pixelated; image-rendering: crisp-edges;
           background: #ddd; display: block; }
  #image.large { width: 512px; height: 576px; }
  .buttons { display: flex; flex-wrap: wrap; gap: 0.4em; margin: 0.6em 0; }
  button { padding: 0.4em 0.9em; }
  #result { min-height: 1.5em; font-weight: bold; }
  #result.error { color: #b00020; }
  #stage { min-height: 1.3em; color: #555; }
  progress { width: 100%; }
  #grid { display: grid; grid-template-columns: repeat(auto-fill, 2.6em); gap: 3px; max-height: 24em;
          overflow-y: auto; }
  .cell { font-size: 0.7em; text-align: center; padding: 0.3em 0; border-radius: 3px;
          cursor: pointer; background: #e8eaed; color: #777; }
  .cell.used { background: #2e7d32; color: #fff; }
  .cell.selected { outline: 2px solid #ff6f00; }
  label { margin-right: 1em; }
  .warning { color: #b26a00; }
</style>
</head>
<body>
<header>
  <h1>krt</h1>
  <span><span data-t="port">Port</span>: <b id="status-port">-</b></span>
  <span><span data-t="rate">Rate</span>: <b id="status-baud">-</b></span>
  <span><span data-t="codeSet">Code set</span>: <b id="status-code-set">-</b></span>
  <span><span data-t="templates">Templates</span>: <b id="status-templates">-</b></span>
</header>
<main>
  <section>
    <h2 data-t="finger">Finger</h2>
    <img id="image" alt="">
    <div class="buttons">
      <button id="capture" data-t="capture">Capture</button>
      <button id="enroll" data-t="enroll">Enrol</button>
      <button id="identify" data-t="identify">Identify</button>
      <button id="verify" data-t="verify">Verify</button>
      <button id="delete" data-t="delete">Delete</button>
      <button id="cancel" data-t="cancel" disabled>Cancel</button>
    </div>
    <label><span data-t="page">Page</span> <input id="page" type="number" min="0" max="65535" value="0"></label>
    <label><input id="zoom" type="checkbox"> <span data-t="zoom">2 ×</span></label>
    <div id="stage"></div>
    <progress id="progress" max="100" value="0"></progress>
    <div id="result"></div>
  </section>
  <section>
    <h2 data-t="library">Library</h2>
    <div id="grid"></div>
    <div class="buttons">
      <a id="backup" href="/api/backup" download="krt-backup.tar"><button data-t="backup">Back up</button></a>
      <input id="restore-file" type="file" accept=".tar,application/x-tar">
      <button id="restore" data-t="restore">Restore</button>
      <label><input id="restore-force" type="checkbox"> <span data-t="force">replace used pages</span></label>
      <a id="download"><button data-t="download">Download template</button></a>
    </div>
    <h2 data-t="settings">Settings</h2>
    <label><span data-t="security">Security level</span>
      <select id="security"><option>1</option><option>2</option><option selected>3</option><option>4</option><option>5</option></select></label>
    <label><span data-t="packetSize">Packet size</span>
      <select id="packet-size"><option value="0">32</option><option value="1">64</option><option value="2" selected>128</option><option value="3">256</option></select></label>
    <label><span data-t="baud">Baud</span>
      <select id="baud"></select></label>
    <button id="apply-settings" data-t="apply">Apply</button>
    <p class="warning" data-t="baudWarning">A new baud rate changes how the module answers; the console opens it again at the new rate.</p>
  </section>
</main>
<script>
"use strict";
const token = document.querySelector('meta[name="krt-token"]').content;
const texts = {
  en: { port: "Port", rate: "Rate", codeSet: "Code set", templates: "Templates", finger: "Finger",
        capture: "Capture", enroll: "Enrol", identify: "Identify", verify: "Verify", delete: "Delete",
        cancel: "Cancel", page: "Page", zoom: "2 ×", library: "Library", backup: "Back up",
        restore: "Restore", force: "replace used pages", download: "Download template",
        settings: "Settings", security: "Security level", packetSize: "Packet size", baud: "Baud",
        apply: "Apply",
        baudWarning: "A new baud rate changes how the module answers; the console opens it again at the new rate.",
        place: "Place your finger on the sensor.", lift: "Lift your finger.",
        "place-again": "Place the same finger again.", upload: "Reading the image …",
        captured: "Image captured.", enrolled: "Enrolled page {0}.", match: "Match: page {0}, score {1}.",
        noMatch: "No match in the library.", verified: "Page {0} matches, score {1}.",
        notVerified: "Page {0} does not match (score {1}).", deleted: "Deleted page {0}.",
        restored: "Restored {0} templates.", restoredOne: "Restored 1 template.", skipped: "skipped (used): {0}", applied: "Settings applied.",
        busy: "Another operation is running.", cancelled: "Cancelled.", of: "{0} of {1}",
        failed: "Failed: {0}", chooseFile: "Choose a backup file first." },
  zh: { port: "端口", rate: "速率", codeSet: "指令集", templates: "模板", finger: "手指",
        capture: "采集", enroll: "录入", identify: "识别", verify: "验证", delete: "删除",
        cancel: "取消", page: "页", zoom: "2 倍", library: "指纹库", backup: "备份",
        restore: "恢复", force: "覆盖已用页", download: "下载模板",
        settings: "设置", security: "安全等级", packetSize: "数据包大小", baud: "波特率",
        apply: "应用",
        baudWarning: "更改波特率会改变模块的应答速率；控制台会以新速率重新打开模块。",
        place: "请将手指放在传感器上。", lift: "请抬起手指。",
        "place-again": "请再次放上同一手指。", upload: "正在读取图像……",
        captured: "已采集图像。", enrolled: "已录入页 {0}。", match: "匹配：页 {0}，得分 {1}。",
        noMatch: "指纹库中没有匹配的指纹。", verified: "页 {0} 匹配，得分 {1}。",
        notVerified: "页 {0} 不匹配（得分 {1}）。", deleted: "已删除页 {0}。",
        restored: "已恢复 {0} 个模板。", restoredOne: "已恢复 1 个模板。", skipped: "已跳过（已用）：{0}", applied: "设置已应用。",
        busy: "另一个操作正在进行。", cancelled: "已取消。", of: "{0} / {1}",
        failed: "失败：{0}", chooseFile: "请先选择备份文件。" }
};
// The first of the browser's languages that the page has, in the user's order.
const lang = /^zh/i.test((navigator.languages || [navigator.language || "en"]).find(l => /^(zh|en)\b/i.test(l)) || "en") ? "zh" : "en";
document.documentElement.lang = lang === "zh" ? "zh-CN" : "en";
const t = (key, ...args) => (texts[lang][key] || texts.en[key] || key).replace(/\{(\d)\}/g, (_, i) => args[i]);
document.querySelectorAll("[data-t]").forEach(e => { e.textContent = t(e.dataset.t); });
const $ = id => document.getElementById(id);
for (let m = 1; m <= 12; ++m) {
  const o = document.createElement("option");
  o.value = m; o.textContent = String(9600 * m);
  $("baud").appendChild(o);
}

function say(text, error) {
  $("result").textContent = text;
  $("result").className = error ? "error" : "";
}

async function call(method, path, body, raw) {
  const headers = { "X-KRT-Token": token };
  if (body !== undefined && !raw) headers["Content-Type"] = "application/json";
  const response = await fetch(path, { method, headers, credentials: "same-origin",
    body: body === undefined ? undefined : (raw ? body : JSON.stringify(body)) });
  let data = {};
  try { data = await response.json(); } catch (e) { data = {}; }
  data.httpStatus = response.status;
  return data;
}

function failure(data) {
  if (data.httpStatus === 409) return t("busy");
  if (data.result === -10) return t("cancelled");
  return t("failed", data.text || data.error || ("HTTP " + data.httpStatus));
}

let running = false;
function setRunning(on) {
  running = on;
  for (const id of ["capture", "enroll", "identify", "verify", "delete", "restore", "apply-settings"])
    $(id).disabled = on;
  $("cancel").disabled = !on;
  if (!on) { $("stage").textContent = ""; $("progress").value = 0; }
}

async function operation(path, body, done) {
  if (running) return;
  setRunning(true);
  say("");
  try {
    const data = await call("POST", path, body);
    if (data.httpStatus === 200 && (data.result === 0 || data.matched === false || data.result === 8))
      done(data);
    else
      say(failure(data), true);
  } catch (e) {
    say(t("failed", e.message), true);
  } finally {
    setRunning(false);
    refresh();
  }
}

const page = () => Number($("page").value);
$("capture").onclick = () => operation("/api/capture", undefined, d => {
  $("image").src = d.image;
  say(t("captured"));
});
$("enroll").onclick = () => operation("/api/enroll", { page: page() }, d => say(t("enrolled", d.page)));
$("identify").onclick = () => operation("/api/identify", undefined, d =>
  say(d.matched ? t("match", d.page, d.score) : t("noMatch"), !d.matched));
$("verify").onclick = () => operation("/api/verify", { page: page() }, d =>
  say(d.matched ? t("verified", d.page, d.score) : t("notVerified", d.page, d.score), !d.matched));
$("delete").onclick = () => operation("/api/delete", { page: page() }, d => say(t("deleted", d.page)));
$("cancel").onclick = () => call("POST", "/api/cancel", {});
$("zoom").onchange = () => $("image").classList.toggle("large", $("zoom").checked);
$("apply-settings").onclick = () => operation("/api/settings", {
  security: Number($("security").value), packetSize: Number($("packet-size").value),
  baud: Number($("baud").value) }, () => say(t("applied")));
$("restore").onclick = async () => {
  const file = $("restore-file").files[0];
  if (!file) { say(t("chooseFile"), true); return; }
  if (running) return;
  setRunning(true);
  try {
    const path = "/api/restore" + ($("restore-force").checked ? "?force=1" : "");
    const data = await call("POST", path, await file.arrayBuffer(), true);
    if (data.httpStatus === 200 && data.result === 0) {
      const n = data.restored.length;
      let text = n === 1 ? t("restoredOne") : t("restored", n);
      if (data.skipped.length) text += " " + t("skipped", data.skipped.join(", "));
      say(text);
    } else {
      say(failure(data), true);
    }
  } finally {
    setRunning(false);
    refresh();
  }
};

function select(p) {
  $("page").value = p;
  document.querySelectorAll(".cell.selected").forEach(c => c.classList.remove("selected"));
  const cell = document.querySelector('.cell[data-page="' + p + '"]');
  if (cell) cell.classList.add("selected");
  $("download").href = "/api/template/" + p;
  $("download").download = "page-" + String(p).padStart(5, "0") + ".tpl";
}

function drawGrid(capacity, used) {
  const grid = $("grid");
  const set = new Set(used);
  if (grid.childElementCount !== capacity) {
    grid.textContent = "";
    for (let p = 0; p < capacity; ++p) {
      const cell = document.createElement("div");
      cell.className = "cell";
      cell.dataset.page = p;
      cell.textContent = p;
      cell.onclick = () => select(p);
      grid.appendChild(cell);
    }
  }
  grid.querySelectorAll(".cell").forEach(c => c.classList.toggle("used", set.has(Number(c.dataset.page))));
  select(page());
}

async function refresh() {
  const status = await call("GET", "/api/status");
  $("status-port").textContent = status.port;
  $("status-baud").textContent = status.baud;
  $("status-code-set").textContent = status.codeSet;
  $("status-templates").textContent = t("of", status.templates, status.capacity);
  if (!running) {
    const library = await call("GET", "/api/library");
    if (library.httpStatus === 200 && library.result === 0) drawGrid(library.capacity, library.used);
  }
}

const events = new EventSource("/api/events");
events.onmessage = e => {
  const event = JSON.parse(e.data);
  if (event.type === "stage") $("stage").textContent = t(event.stage);
  if (event.type === "progress" && event.expected > 0)
    $("progress").value = Math.round(100 * event.done / event.expected);
};
$("page").onchange = () => select(page());
refresh();
</script>
</body>
</html>
)PAGE";

}  // namespace krt::cli
