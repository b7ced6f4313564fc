// SPDX-License-Identifier: MIT
// The console's page: it shows the state the server keeps (its event stream) and calls the
// JSON API with the session's token in a header. Every failure is said in the page's language
// with the module's own text and code as detail.
"use strict";
const token = document.querySelector('meta[name="krt-token"]').content;
const texts = {
  en: { port: "Port", rate: "Rate", codeSet: "Code set", templates: "Templates", finger: "Finger",
        capture: "Capture", enroll: "Enrol", identify: "Identify", verify: "Verify", delete: "Delete",
        cancel: "Cancel", page: "Page", zoom: "2 ×", library: "Library", backup: "Back up",
        restore: "Restore", force: "replace used pages", download: "Download template",
        backupFile: "Backup file", settings: "Settings", security: "Security level",
        packetSize: "Packet size", baud: "Baud", apply: "Apply", unknown: "not known",
        baudWarning: "A new baud rate changes how the module answers; the console asks first, then opens it again at the new rate.",
        progress: "Progress", noImage: "No image captured yet", imageAlt: "Fingerprint image {0}",
        pageButton: "Page {0}, {1}", free: "free", used: "used",
        place: "Place your finger on the sensor.", lift: "Lift your finger.",
        "place-again": "Place the same finger again.", upload: "Reading the image …",
        captured: "Image captured.", enrolled: "Enrolled page {0}.", match: "Match: page {0}, score {1}.",
        noMatch: "No match in the library.", verified: "Page {0} matches, score {1}.",
        notVerified: "Page {0} does not match (score {1}).", deleted: "Deleted page {0}.",
        restored: "Restored {0} templates.", restoredOne: "Restored 1 template.", skipped: "Skipped (used): {0}.",
        applied: "Settings applied.", nothingChanged: "Nothing to change.", backedUp: "Backup saved.",
        of: "{0} of {1}", running: "Working: {0} …", chooseFile: "Choose a backup file first.",
        moduleGone: "The module does not answer; the console opens it again when it is back.",
        modulePresent: "Module connected.", consoleGone: "The console does not answer; trying again …",
        confirmReplace: "Page {0} holds a template. Replace it with the new finger?",
        confirmDelete: "Delete the template on page {0}? This cannot be undone.",
        confirmBaud: "Set the module to {0} baud? It answers only at the new rate from then on; the console opens it again at that rate.",
        declined: "Nothing was changed.", detail: "Detail: {0}",
        "error.busy": "Another operation is running; wait for it to end or cancel it.",
        "error.no_module": "The module does not answer. Check its cable and power; the console reconnects by itself.",
        "error.cancelled": "Cancelled.",
        "error.no_finger": "No finger was placed in time. Try again.",
        "error.poor_image": "The image was not clear enough. Press the finger flat and try again.",
        "error.no_match": "The finger does not match.",
        "error.not_found": "Not found.",
        "error.page_beyond_library": "That page is beyond the module's library. Choose a lower page number.",
        "error.page_empty": "That page holds no template. Choose a green page.",
        "error.page_occupied": "That page holds a template already.",
        "error.library_empty": "The library is empty: enrol a finger first.",
        "error.packet": "The module did not understand a packet. Try again; if it keeps failing, check the rate.",
        "error.module_refused": "The module refused the command.",
        "error.file": "A file could not be made or read.",
        "error.bad_archive": "That file is not a usable backup.",
        "error.too_large": "That file is larger than any backup.",
        "error.bad_token": "This page's session has ended: open the URL that krt ui printed.",
        "error.confirm_baud": "A new rate needs your confirmation.",
        "error.other": "The request failed." },
  zh: { port: "端口", rate: "速率", codeSet: "指令集", templates: "模板", finger: "手指",
        capture: "采集", enroll: "录入", identify: "识别", verify: "验证", delete: "删除",
        cancel: "取消", page: "页", zoom: "2 倍", library: "指纹库", backup: "备份",
        restore: "恢复", force: "覆盖已用页", download: "下载模板",
        backupFile: "备份文件", settings: "设置", security: "安全等级",
        packetSize: "数据包大小", baud: "波特率", apply: "应用", unknown: "未知",
        baudWarning: "更改波特率会改变模块的应答速率；控制台会先询问，再以新速率重新打开模块。",
        progress: "进度", noImage: "尚未采集图像", imageAlt: "指纹图像 {0}",
        pageButton: "页 {0}，{1}", free: "空闲", used: "已用",
        place: "请将手指放在传感器上。", lift: "请抬起手指。",
        "place-again": "请再次放上同一手指。", upload: "正在读取图像……",
        captured: "已采集图像。", enrolled: "已录入页 {0}。", match: "匹配：页 {0}，得分 {1}。",
        noMatch: "指纹库中没有匹配的指纹。", verified: "页 {0} 匹配，得分 {1}。",
        notVerified: "页 {0} 不匹配（得分 {1}）。", deleted: "已删除页 {0}。",
        restored: "已恢复 {0} 个模板。", restoredOne: "已恢复 1 个模板。", skipped: "已跳过（已用）：{0}。",
        applied: "设置已应用。", nothingChanged: "没有需要更改的设置。", backedUp: "备份已保存。",
        of: "{0} / {1}", running: "正在进行：{0}……", chooseFile: "请先选择备份文件。",
        moduleGone: "模块没有应答；模块恢复后控制台会自动重新打开。",
        modulePresent: "模块已连接。", consoleGone: "控制台没有应答；正在重试……",
        confirmReplace: "页 {0} 已有模板。用新手指替换吗？",
        confirmDelete: "删除页 {0} 的模板吗？此操作无法撤销。",
        confirmBaud: "将模块设为 {0} 波特吗？此后模块只以新速率应答；控制台会以该速率重新打开模块。",
        declined: "未做任何更改。", detail: "详情：{0}",
        "error.busy": "另一个操作正在进行；请等待其结束或取消。",
        "error.no_module": "模块没有应答。请检查连线和电源；控制台会自动重新连接。",
        "error.cancelled": "已取消。",
        "error.no_finger": "没有及时放上手指。请重试。",
        "error.poor_image": "图像不够清晰。请将手指平放后重试。",
        "error.no_match": "手指不匹配。",
        "error.not_found": "未找到。",
        "error.page_beyond_library": "该页超出模块的指纹库。请选择更小的页号。",
        "error.page_empty": "该页没有模板。请选择绿色的页。",
        "error.page_occupied": "该页已有模板。",
        "error.library_empty": "指纹库为空：请先录入手指。",
        "error.packet": "模块无法识别数据包。请重试；若一直失败，请检查速率。",
        "error.module_refused": "模块拒绝了该指令。",
        "error.file": "无法创建或读取文件。",
        "error.bad_archive": "该文件不是可用的备份。",
        "error.too_large": "该文件比任何备份都大。",
        "error.bad_token": "此页面的会话已结束：请打开 krt ui 打印的网址。",
        "error.confirm_baud": "更改速率需要您确认。",
        "error.other": "请求失败。" }
};
// The first of the browser's languages that the page has, in the user's order.
const lang = /^zh/i.test((navigator.languages || [navigator.language || "en"]).find(l => /^(zh|en)\b/i.test(l)) || "en") ? "zh" : "en";
document.documentElement.lang = lang === "zh" ? "zh-CN" : "en";
const t = (key, ...args) => (texts[lang][key] || texts.en[key] || key).replace(/\{(\d)\}/g, (_, i) => args[i]);
document.querySelectorAll("[data-t]").forEach(e => { e.textContent = t(e.dataset.t); });
const $ = id => document.getElementById(id);
$("progress").setAttribute("aria-label", t("progress"));
$("image").alt = t("noImage");
for (let m = 1; m <= 12; ++m) {
  const o = document.createElement("option");
  o.value = m; o.textContent = String(9600 * m);
  $("baud").appendChild(o);
}

function say(text, error, detail) {
  $("result").textContent = text;
  $("result").className = error ? "error" : "";
  $("detail").textContent = detail ? t("detail", detail) : "";
}

async function call(method, path, body, raw) {
  const headers = { "X-KRT-Token": token };
  if (body !== undefined && !raw) headers["Content-Type"] = "application/json";
  const response = await fetch(path, { method, headers, credentials: "omit",
    body: body === undefined ? undefined : (raw ? body : JSON.stringify(body)) });
  let data = {};
  try { data = await response.json(); } catch (e) { data = {}; }
  data.httpStatus = response.status;
  return data;
}

// A failure in words: the page's own text for its code, the module's text and code as detail.
function sayFailure(data) {
  const error = data.error || {};
  const code = error.code || "other";
  const text = texts[lang]["error." + code] || texts.en["error." + code] || t("error.other");
  const parts = [];
  if (error.text) parts.push(error.text + " (" + error.result + ")");
  else if (error.message) parts.push(error.message);
  if (!error.code && data.httpStatus) parts.push("HTTP " + data.httpStatus);
  say(text, code !== "cancelled", parts.join("; "));
}

// ---- the state the server keeps ----
let state = { busy: false, status: null };
let shownResult = 0;
let libraryTemplates = -1;
let settingsShown = null;
const actions = ["capture", "enroll", "identify", "verify", "delete", "restore", "apply-settings",
                 "backup", "download"];

function applyState(next) {
  state = next;
  const status = next.status || {};
  $("status-port").textContent = status.port || "-";
  $("status-baud").textContent = status.baud || "-";
  $("status-code-set").textContent = status.codeSet || "-";
  $("status-templates").textContent = status.capacity !== undefined ? t("of", status.templates, status.capacity) : "-";
  const gone = status.module === "gone";
  $("status-module").textContent = gone ? t("moduleGone") : "";
  $("status-module").className = gone ? "gone" : "";
  for (const id of actions) $(id).disabled = next.busy || gone;
  $("cancel").disabled = !next.busy;
  $("stage").textContent = next.busy ? (next.stage ? t(next.stage) : t("running", t(next.operation))) : "";
  const p = next.progress;
  $("progress").value = next.busy && p && p.expected > 0 ? Math.round(100 * p.done / p.expected) : 0;
  if (status.settings && JSON.stringify(status.settings) !== JSON.stringify(settingsShown)) {
    settingsShown = status.settings;
    $("security").value = status.settings.security === null ? "" : String(status.settings.security);
    $("packet-size").value = String(status.settings.packetSize);
    $("baud").value = String(status.settings.baud);
  }
  if (!next.busy && next.result && next.result.id !== shownResult) showResult(next.result);
  if (!next.busy && !gone && status.templates !== libraryTemplates) loadLibrary();
}

function showResult(r) {
  shownResult = r.id;
  if (r.ok === false) { sayFailure({ error: r.error }); return; }
  switch (r.operation) {
    case "capture": showImage(r.image); say(t("captured")); break;
    case "enroll": select(r.page); say(t("enrolled", r.page)); break;
    case "identify":
      if (r.matched) { select(r.page); say(t("match", r.page, r.score)); }
      else say(t("noMatch"), true);
      break;
    case "verify":
      say(r.matched ? t("verified", r.page, r.score) : t("notVerified", r.page, r.score), !r.matched);
      break;
    case "delete": say(t("deleted", r.page)); break;
    case "restore": {
      const n = r.restored.length;
      let text = n === 1 ? t("restoredOne") : t("restored", n);
      if (r.skipped.length) text += " " + t("skipped", r.skipped.join(", "));
      say(text);
      break;
    }
    case "settings": say(Object.keys(r.changed).length ? t("applied") : t("nothingChanged")); break;
    case "backup": say(t("backedUp")); break;
    default: break;
  }
}

async function showImage(path) {
  const response = await fetch(path, { headers: { "X-KRT-Token": token }, credentials: "omit" });
  if (!response.ok) return;
  const old = $("image").src;
  $("image").src = URL.createObjectURL(await response.blob());
  $("image").alt = t("imageAlt", path.replace(/\D/g, ""));
  if (old.startsWith("blob:")) URL.revokeObjectURL(old);
}

// The event stream, read through fetch so that the token goes in a header; it is opened
// again whenever it ends.
async function listen() {
  while (true) {
    try {
      const response = await fetch("/api/events", { headers: { "X-KRT-Token": token }, credentials: "omit" });
      if (response.status === 403) { sayFailure(await response.json().catch(() => ({}))); return; }
      if (!response.ok || !response.body) throw new Error("HTTP " + response.status);
      const reader = response.body.getReader();
      const decoder = new TextDecoder();
      let text = "";
      while (true) {
        const { value, done } = await reader.read();
        if (done) break;
        text += decoder.decode(value, { stream: true });
        let end;
        while ((end = text.indexOf("\n\n")) >= 0) {
          const block = text.slice(0, end);
          text = text.slice(end + 2);
          const data = block.split("\n").filter(l => l.startsWith("data: ")).map(l => l.slice(6)).join("\n");
          if (data) applyState(JSON.parse(data));
        }
      }
    } catch (e) {
      $("status-module").textContent = t("consoleGone");
      $("status-module").className = "gone";
    }
    await new Promise(r => setTimeout(r, 1000));
  }
}

// ---- operations ----
async function operation(path, body) {
  say("");
  try {
    const data = await call("POST", path, body);
    if (data.httpStatus !== 200) sayFailure(data);
    else if (data.id !== undefined && data.id !== shownResult) showResult(data);
    return data;
  } catch (e) {
    say(t("error.other"), true, e.message);
    return {};
  }
}

const page = () => Number($("page").value);
const used = new Set();
$("capture").onclick = () => operation("/api/capture");
$("enroll").onclick = async () => {
  const p = page();
  let replace = false;
  if (used.has(p)) {
    if (!confirm(t("confirmReplace", p))) { say(t("declined")); return; }
    replace = true;
  }
  const data = await operation("/api/enroll", { page: p, replace });
  // Taken since the grid was drawn: ask now.
  if (data.error && data.error.code === "page_occupied" && confirm(t("confirmReplace", p)))
    await operation("/api/enroll", { page: p, replace: true });
};
$("identify").onclick = () => operation("/api/identify");
$("verify").onclick = () => operation("/api/verify", { page: page() });
$("delete").onclick = () => {
  const p = page();
  if (!confirm(t("confirmDelete", p))) { say(t("declined")); return; }
  operation("/api/delete", { page: p });
};
$("cancel").onclick = () => call("POST", "/api/cancel", {});
$("zoom").onchange = () => $("image").classList.toggle("large", $("zoom").checked);
$("apply-settings").onclick = () => {
  // Only what the user changed; a new rate only after the user agreed to it.
  const known = settingsShown || {};
  const request = {};
  if ($("security").value !== "" && Number($("security").value) !== known.security)
    request.security = Number($("security").value);
  if (Number($("packet-size").value) !== known.packetSize) request.packetSize = Number($("packet-size").value);
  if (Number($("baud").value) !== known.baud) {
    if (!confirm(t("confirmBaud", 9600 * Number($("baud").value)))) {
      $("baud").value = String(known.baud);
      say(t("declined"));
      return;
    }
    request.baud = Number($("baud").value);
    request.confirmBaud = true;
  }
  if (!Object.keys(request).length) { say(t("nothingChanged")); return; }
  operation("/api/settings", request);
};

async function download(path, name) {
  say("");
  const response = await fetch(path, { headers: { "X-KRT-Token": token }, credentials: "omit" });
  if (!response.ok) {
    const data = await response.json().catch(() => ({}));
    data.httpStatus = response.status;
    sayFailure(data);
    return;
  }
  const link = document.createElement("a");
  link.href = URL.createObjectURL(await response.blob());
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}
$("backup").onclick = () => download("/api/backup", "krt-backup.tar");
$("download").onclick = () => download("/api/template/" + page(), "page-" + String(page()).padStart(5, "0") + ".tpl");
$("restore").onclick = async () => {
  const file = $("restore-file").files[0];
  if (!file) { say(t("chooseFile"), true); return; }
  const path = "/api/restore" + ($("restore-force").checked ? "?replace=1" : "");
  say("");
  const data = await call("POST", path, await file.arrayBuffer(), true);
  if (data.httpStatus !== 200) sayFailure(data);
  else if (data.id !== shownResult) showResult(data);
};

// ---- the library grid: one button a page ----
function select(p) {
  $("page").value = p;
  document.querySelectorAll('.cell[aria-pressed="true"]').forEach(c => c.setAttribute("aria-pressed", "false"));
  const cell = document.querySelector('.cell[data-page="' + p + '"]');
  if (cell) {
    cell.setAttribute("aria-pressed", "true");
    cell.scrollIntoView({ block: "nearest" });
  }
}

function drawGrid(capacity, pages) {
  const grid = $("grid");
  used.clear();
  pages.forEach(p => used.add(p));
  if (grid.childElementCount !== capacity) {
    grid.textContent = "";
    for (let p = 0; p < capacity; ++p) {
      const cell = document.createElement("button");
      cell.type = "button";
      cell.className = "cell";
      cell.dataset.page = p;
      cell.textContent = p;
      cell.setAttribute("aria-pressed", "false");
      cell.onclick = () => select(p);
      grid.appendChild(cell);
    }
  }
  grid.querySelectorAll(".cell").forEach(c => {
    const on = used.has(Number(c.dataset.page));
    c.classList.toggle("used", on);
    c.setAttribute("aria-label", t("pageButton", c.dataset.page, on ? t("used") : t("free")));
  });
  select(page());
}

async function loadLibrary() {
  if (!state.status) return;
  libraryTemplates = state.status.templates;
  const library = await call("GET", "/api/library");
  if (library.httpStatus === 200 && library.ok) drawGrid(library.capacity, library.used);
  else if (library.httpStatus !== 409) { libraryTemplates = -1; sayFailure(library); }
  else {
    // Busy: drawn when the operation ends. The server may still hold the module for a moment
    // after it said an operation ended, or check a quiet module: with nothing running, the
    // page asks again shortly, as no new state may come to draw it.
    libraryTemplates = -1;
    setTimeout(() => { if (!state.busy && libraryTemplates === -1) loadLibrary(); }, 250);
  }
}

$("page").onchange = () => select(page());
call("GET", "/api/state").then(s => { if (s.httpStatus === 200) applyState(s); else sayFailure(s); });
listen();
