// SPDX-License-Identifier: MIT
// Node.js binding of krt, the host library of a fingerprint module, over its C interface with
// koffi. Every call that talks to a module runs off the event loop (koffi's asynchronous
// calls, on libuv's thread pool) and returns a Promise; an AbortSignal ends it through
// KRTCancel. The calls on one module take turns.
import { EventEmitter } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import koffi from 'koffi';
import {
  HandleProgressCallback, LibraryNotFoundError, PROTOTYPES, ProgressCallback, TraceCallback,
  library,
} from './native.js';

export { LibraryNotFoundError, PROTOTYPES };

/** The address modules come with. */
export const ADDRESS = 0xFFFFFFFF;
/** Direction of a traced frame: sent by the host. */
export const TRACE_SENT = 0;
/** Direction of a traced frame: received from the module. */
export const TRACE_RECEIVED = 1;

const DEVICE_USB = 0;
const DEVICE_COM = 1;
const DEVICE_UDISK = 2;
const COM_PORTS = 16;
const ERR_SEND = -1;
const ERR_RECEIVE = -2;
const ERR_CANCELLED = -10;
const NO_FINGER = 2;
const NO_MATCH = 8;
const NOT_FOUND = 9;
const BEYOND_LIBRARY = 11;
const EMPTY_PAGE = 12;
const PACKET_SIZES = { 32: 0, 64: 1, 128: 2, 256: 3 };
const DEFAULT_BAUD = 57600;
// How often a cancel is repeated while the call it is meant for has not returned: one that
// lands before the library has started the call is not kept for it.
const CANCEL_REPEAT_MS = 20;
const POLL_MS = 50;
// A capture asked just before the deadline may still answer "no finger": it gets this long
// past the deadline before it is cut.
const CAPTURE_GRACE_MS = 50;

/** The library's functions, loaded at the first use (krt.h's names and parameters). */
export function native() {
  return library();
}

// ---- Errors ----------------------------------------------------------------------------------

/**
 * A result of the library other than success: `code` is the library's result code, `text` its
 * English message, `function` the C function that returned it.
 */
export class KrtError extends Error {
  constructor(code, text, fn) {
    const message = text ?? errorText(code);
    super(`${fn ? `${fn}: ` : ''}${message} (${code})`);
    this.name = 'KrtError';
    this.code = code;
    this.text = message;
    this.function = fn ?? null;
  }
}

function check(code, fn) {
  if (code !== 0) throw new KrtError(code, undefined, fn);
}

/** The library's English text of a result code. */
export function errorText(code) {
  const text = Buffer.alloc(80);
  library().KRTErr2Str(code, text);
  return cString(text, 'latin1');
}

function cString(buffer, encoding = 'utf8') {
  const end = buffer.indexOf(0);
  return buffer.subarray(0, end < 0 ? buffer.length : end).toString(encoding);
}

// ---- Process-wide settings and host utilities ------------------------------------------------

/** The version of the loaded library as [major, minor, patch]. */
export function libraryVersion() {
  const version = library().KRTGetVersion();
  return [Math.floor(version / 10000), Math.floor(version / 100) % 100, version % 100];
}

/** The process-wide image geometry: { width, height }, 256 x 288 unless changed. */
export function imageSize() {
  const width = new Int32Array(1);
  const height = new Int32Array(1);
  library().KRTGetIMGLen(width, height);
  return { width: width[0], height: height[0] };
}

/** Sets the process-wide image geometry of every image transfer and BMP file. */
export function setImageSize(width, height) {
  positive(width, 'width');
  positive(height, 'height');
  library().KRTSetIMGLen(width, height);
}

/** The process-wide byte count of one template (512 unless changed). */
export function templateLength() {
  const length = new Int32Array(1);
  library().KRTGetCharLen(length);
  return length[0];
}

/** Sets the process-wide byte count of one template. */
export function setTemplateLength(length) {
  positive(length, 'length');
  library().KRTSetCharLen(length);
}

/** What the system said at the last failed system call of the library on the calling thread. */
export function lastOsError() {
  const text = Buffer.alloc(256);
  const code = library().KRTGetLastOsError(text, text.length);
  return { code, text: cString(text) };
}

/** Base64 text of bytes (RFC 4648, padded). */
export function toBase64(data) {
  const raw = bytes(data);
  const text = Buffer.alloc(4 * Math.ceil(raw.length / 3) + 1);
  const count = library().KRTByteTOBase64(nonEmpty(raw), raw.length, text);
  return text.subarray(0, count).toString('latin1');
}

/** The bytes of a Base64 text (the library rejects nothing: see krt.h). */
export function fromBase64(text) {
  const raw = terminated(text);
  const data = Buffer.alloc(Math.max(3 * Math.floor(raw.length / 4) + 3, 1));
  const length = new Int32Array(1);
  const count = library().KRTBase64TOByte(raw, length, data);
  return data.subarray(0, Math.max(0, Math.min(count, data.length)));
}

/** Upper-case hexadecimal text of bytes. */
export function toHex(data) {
  const raw = bytes(data);
  const text = Buffer.alloc(2 * raw.length + 1);
  library().KRTByteToHexstr(nonEmpty(raw), raw.length, text);
  return cString(text, 'latin1');
}

/** The bytes of a hexadecimal text, two characters a byte, not validated (see krt.h). */
export function fromHex(text) {
  const raw = terminated(text);
  const data = Buffer.alloc(Math.max(Math.ceil(raw.length / 2), 1));
  const length = new Int32Array(1);
  library().KRTHexstrToByte(raw, length, data);
  return data.subarray(0, Math.max(0, Math.min(length[0], data.length)));
}

/** Saves grey pixels (width x height, row 0 on top) as an 8-bit grey BMP file. */
export function writeBmp(file, pixels, width, height) {
  const size = imageSize();
  const w = width ?? size.width;
  const h = height ?? size.height;
  const raw = imageBytes(pixels, w, h);
  const changed = w !== size.width || h !== size.height;
  if (changed) library().KRTSetIMGLen(w, h);
  try {
    check(library().KRTImgData2BMP(raw, pathText(file)), 'KRTImgData2BMP');
  } finally {
    if (changed) library().KRTSetIMGLen(size.width, size.height);
  }
}

/** The pixels of an 8-bit BMP file in the image geometry, row 0 on top. */
export function readBmp(file) {
  const { width, height } = imageSize();
  const image = Buffer.alloc(Math.max(width * height, 1));
  const size = new Int32Array(1);
  check(library().KRTGetImgDataFromBMP(0, pathText(file), image, size), 'KRTGetImgDataFromBMP');
  return flipRows(image.subarray(0, width * height), width, height);
}

/** Converts an 8-bit grey BMP file into a 24-bit pseudo-colour one (colour maps 0, 1, 2). */
export function colorBmp(output, input, colorMap = 0) {
  const code = library().KRTColorBMP(pathText(output), pathText(input), colorMap);
  if (code !== 0) throw new KrtError(code, 'the pseudo-colour conversion failed', 'KRTColorBMP');
}

/** Maps COM port number `port` (1..16) to a device path for every open; null restores it. */
export function setComPortName(port, file) {
  comNumber(port);
  if (library().KRTSetComPortName(port, file == null ? null : pathText(file)) !== 0) {
    throw new RangeError(`the port name ${file} is too long`);
  }
  if (file == null) userNamed.delete(port); else userNamed.add(port);
}

/** The drive letters behind which a mass-storage module answers. */
export function udiskLetters() {
  const letters = new Int32Array(24);
  const count = library().KRTGetUDiskNum(letters);
  return Array.from(letters.subarray(0, Math.max(0, Math.min(count, 24))), (c) => String.fromCharCode(c));
}

/** Creates or truncates a file holding `data` (KRTWriteFile). */
export function writeFile(file, data) {
  const raw = bytes(data);
  check(library().KRTWriteFile(nonEmpty(raw), raw.length, pathText(file)), 'KRTWriteFile');
}

/** The first `length` bytes of a file (KRTReadFile); KrtError -8 when it is shorter. */
export function readFile(file, length) {
  if (!Number.isInteger(length) || length < 0) throw new RangeError('length is 0 or more');
  const data = Buffer.alloc(Math.max(length, 1));
  check(library().KRTReadFile(data, length, pathText(file)), 'KRTReadFile');
  return data.subarray(0, length);
}

/** Paints an image (image geometry, row 0 on top) into a window: an HWND, an X11 window id. */
export function showImage(window, pixels) {
  const { width, height } = imageSize();
  const raw = imageBytes(pixels, width, height);
  // The window is a number (an X11 id, an HWND), passed as the pointer-sized integer it is.
  check(library().KRTShowFingerData(window, raw), 'KRTShowFingerData');
}

/** The X display the window display paints on (null: the DISPLAY variable); Linux. */
export function setDisplayName(name) {
  check(library().KRTSetDisplayName(name ?? null), 'KRTSetDisplayName');
}

let processProgress = null;

/**
 * The process-wide progress callback, `callback(bytesDone, bytesExpected)`, for the transfers
 * of modules without a 'progress' listener; null turns it off.
 */
export function setProgress(callback) {
  const lib = library();
  const registered = callback
    ? koffi.register((done, expected) => callback(done, expected), koffi.pointer(ProgressCallback))
    : null;
  check(lib.KRTSetProgressCallback(registered, null), 'KRTSetProgressCallback');
  if (processProgress) koffi.unregister(processProgress);
  processProgress = registered;
}

/** Grey pixels (width x height, row 0 on top) as a PNG file's bytes. */
export function toPng(pixels, width, height) {
  const raw = imageBytes(pixels, width, height);
  const rows = Buffer.alloc((width + 1) * height);
  for (let y = 0; y < height; y++) raw.copy(rows, y * (width + 1) + 1, y * width, (y + 1) * width);
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bits a sample
  header[9] = 0; // grey
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', header), pngChunk('IDAT', zlib.deflateSync(rows)), pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

const crcTable = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

/** CRC-32 (IEEE), as PNG chunks and backup manifests use it. */
export function crc32(data) {
  let crc = 0xFFFFFFFF;
  for (const byte of data) crc = crcTable[(crc ^ byte) & 0xFF] ^ (crc >>> 8);
  return (crc ^ 0xFFFFFFFF) >>> 0;
}

function pngChunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// ---- Argument conversion -----------------------------------------------------------------------

function positive(value, name) {
  if (!Number.isInteger(value) || value < 1) throw new RangeError(`${name} is a whole number of 1 or more`);
}

function comNumber(port) {
  if (!Number.isInteger(port) || port < 1 || port > COM_PORTS) {
    throw new RangeError(`COM ports are numbered 1..${COM_PORTS}, not ${port}`);
  }
}

function bytes(data) {
  if (typeof data === 'string') return Buffer.from(data, 'latin1');
  if (Buffer.isBuffer(data)) return data;
  if (ArrayBuffer.isView(data)) return Buffer.from(data.buffer, data.byteOffset, data.byteLength);
  if (Array.isArray(data)) return Buffer.from(data);
  throw new TypeError('bytes are a Buffer, a typed array, an array of numbers or a string');
}

// The library reads up to the NUL, and is sized by what comes before it.
function terminated(text) {
  const raw = bytes(text);
  const end = raw.indexOf(0);
  return Buffer.concat([end < 0 ? raw : raw.subarray(0, end), Buffer.alloc(1)]);
}

function nonEmpty(buffer) {
  return buffer.length ? buffer : Buffer.alloc(1);
}

function pathText(file) {
  const text = file instanceof URL ? new URL(file).pathname : String(file);
  if (text.includes('\0')) throw new TypeError('a path holds no NUL character');
  return text;
}

function password4(password) {
  if (password == null) return Buffer.alloc(4);
  if (typeof password === 'number') {
    if (!Number.isInteger(password) || password < 0 || password > 0xFFFFFFFF) {
      throw new RangeError('a password is 32 bits');
    }
    const buffer = Buffer.alloc(4);
    buffer.writeUInt32BE(password);
    return buffer;
  }
  const raw = Buffer.from(bytes(password));
  if (raw.length !== 4) throw new RangeError('a password is 4 bytes');
  return raw;
}

function imageBytes(pixels, width, height) {
  const raw = bytes(pixels);
  if (raw.length !== width * height) {
    throw new RangeError(`an image of ${width} x ${height} has ${width * height} bytes, not ${raw.length}`);
  }
  return raw;
}

function flipRows(pixels, width, height) {
  const out = Buffer.alloc(width * height);
  for (let y = 0; y < height; y++) pixels.copy(out, (height - 1 - y) * width, y * width, (y + 1) * width);
  return out;
}

function abortReason(signal) {
  return signal.reason ?? Object.assign(new Error('the operation was aborted'), { name: 'AbortError' });
}

function delay(ms, signal) {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(abortReason(signal));
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      clearTimeout(timer);
      reject(abortReason(signal));
    };
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

// koffi's asynchronous call as a Promise.
function callAsync(fn, args) {
  return new Promise((resolve, reject) => {
    fn.async(...args, (error, result) => (error ? reject(error) : resolve(result)));
  });
}

// ---- Opening -----------------------------------------------------------------------------------

// The open password and the COM port names are process-wide, read by every open while it
// runs: opens take turns. A device path borrows a COM number that no one mapped, from COM16
// down, for the time of its open.
let opening = Promise.resolve();
const userNamed = new Set();

/**
 * Opens a module on a serial port and verifies its password. `port` is a COM number (3), a
 * COM name ("COM3") or a device path ("/dev/ttyUSB0"); without one, KRT_PORT. Options:
 * `baud` (57600; a multiple of 9600 up to 115200), `password` (4 bytes or a 32-bit number),
 * `packetSize` (32, 64, 128, 256), `address`, `signal` (an AbortSignal: the open cannot be
 * cancelled inside the library, so an abort rejects at once and the module opened meanwhile is
 * closed).
 */
export async function open(port, options = {}) {
  const where = port ?? process.env.KRT_PORT;
  if (where == null || where === '') {
    throw new TypeError('open(port): give a port (COM3, /dev/ttyUSB0) or set KRT_PORT');
  }
  const baud = options.baud ?? DEFAULT_BAUD;
  if (!Number.isInteger(baud) || baud % 9600 !== 0 || baud < 9600 || baud > 115200) {
    throw new RangeError(`baud is a multiple of 9600 from 9600 to 115200, not ${baud}`);
  }
  let number = 0;
  let devicePath = null;
  if (typeof where === 'number') {
    comNumber(where);
    number = where;
  } else {
    const name = String(where);
    const com = /^(?:\\\\\.\\)?COM([0-9]+)$/i.exec(name);
    if (com && Number(com[1]) >= 1 && Number(com[1]) <= COM_PORTS) number = Number(com[1]);
    else devicePath = pathText(name);
  }
  const module = await openDevice(DEVICE_COM, number, devicePath, baud / 9600, 0, options,
    typeof where === 'number' ? `COM${where}` : String(where));
  module.baud = baud;
  return module;
}

/** Opens the `index`-th module on the USB bulk link (its Windows driver; Linux has none). */
export function openUsb(index = 0, options = {}) {
  return openDevice(DEVICE_USB, 0, null, 0, index, options, `USB module ${index}`);
}

/** Opens the `index`-th module that presents itself as a USB disk. */
export function openUdisk(index = 0, options = {}) {
  return openDevice(DEVICE_UDISK, 0, null, 0, index, options, `USB disk module ${index}`);
}

async function openDevice(type, number, devicePath, baud, index, options, name) {
  const packetSize = options.packetSize ?? 128;
  if (!(packetSize in PACKET_SIZES)) throw new RangeError(`packetSize is 32, 64, 128 or 256, not ${packetSize}`);
  const address = options.address ?? ADDRESS;
  const secret = password4(options.password);
  const { signal } = options;
  if (signal?.aborted) throw abortReason(signal);
  const lib = library();
  const attempt = opening.then(async () => {
    let slot = number;
    if (devicePath !== null) {
      slot = 0;
      for (let n = COM_PORTS; n >= 1; n--) {
        if (!userNamed.has(n)) {
          slot = n;
          break;
        }
      }
      if (!slot) throw new RangeError('every COM number is mapped by setComPortName');
      if (lib.KRTSetComPortName(slot, devicePath) !== 0) throw new RangeError(`the port name ${devicePath} is too long`);
    }
    check(lib.KRTSetOpenPassword(secret), 'KRTSetOpenPassword');
    const handle = [null];
    try {
      const code = await callAsync(lib.KRTOpenDeviceEx,
        [handle, type, slot, baud, PACKET_SIZES[packetSize], index]);
      return { code, handle: handle[0] };
    } finally {
      if (devicePath !== null) lib.KRTSetComPortName(slot, null);
    }
  });
  opening = attempt.catch(() => {});
  let abandoned = false;
  const outcome = signal ? await Promise.race([attempt, new Promise((resolve, reject) => {
    signal.addEventListener('abort', () => {
      abandoned = true;
      reject(abortReason(signal));
    }, { once: true });
  })]).catch((error) => {
    if (abandoned) {
      attempt.then((late) => { if (late.handle) lib.KRTCloseDeviceEx(late.handle); }, () => {});
    }
    throw error;
  }) : await attempt;
  const { code, handle } = outcome;
  if (code !== 0) {
    if (handle) lib.KRTCloseDeviceEx(handle);
    const error = new KrtError(code, undefined, 'KRTOpenDeviceEx');
    if (code === ERR_SEND || code === ERR_RECEIVE) error.message += ` on ${name}`;
    throw error;
  }
  const module = new Module(handle, address, secret);
  module.port = name;
  return module;
}

// ---- A module ----------------------------------------------------------------------------------

/**
 * An open module, made by open(). Its calls return Promises and take turns; each blocking one
 * takes `{ signal }` (an AbortSignal that ends it through KRTCancel; the Promise then rejects
 * with the signal's reason and the module stays usable). Events: 'progress' (bytesDone,
 * bytesExpected: bytes on the link, half the pixels of an image over the serial link), 'trace'
 * (direction, frame) and 'prompt' (what a person at the sensor is to do: 'place', 'lift',
 * 'again').
 */
export class Module extends EventEmitter {
  constructor(handle, address = ADDRESS, password = Buffer.alloc(4)) {
    super();
    if (handle === null || typeof handle !== 'object') {
      throw new TypeError('Module takes the handle of an open module: open a port with krt.open(port)');
    }
    this._handle = handle;
    this.address = address;
    this.port = '';
    this.baud = 0;
    this._password = password;
    this._queue = Promise.resolve();
    this._callbacks = { progress: null, trace: null };
    // The library's callback is set when the first listener comes (before any call made after
    // it) and cleared when the last goes, between two calls.
    this.on('newListener', (event) => {
      if (event === 'progress' || event === 'trace') this._watch(event, true);
    });
    this.on('removeListener', (event) => {
      if (event === 'progress' || event === 'trace') this._watch(event, this.listenerCount(event) > 0);
    });
  }

  /** Whether the module is closed. */
  get closed() {
    return this._handle === null;
  }

  /** Closes the module once the calls before are done; a call in progress is cancelled. */
  close() {
    this._closed ??= this._close();
    return this._closed;
  }

  async _close() {
    if (this._handle === null) return;
    this._closing = true;
    // The call in progress is cancelled, again until it has returned (a cancel that lands
    // before the library has started it is not kept for it); the calls queued after it fail.
    const cancel = () => {
      if (this._busy && this._handle !== null) library().KRTCancel(this._handle);
    };
    cancel();
    const repeat = setInterval(cancel, CANCEL_REPEAT_MS);
    await this._serial(async (handle) => {
      library().KRTCloseDeviceEx(handle);
      this._handle = null;
      for (const key of ['progress', 'trace']) {
        if (this._callbacks[key]) koffi.unregister(this._callbacks[key]);
        this._callbacks[key] = null;
      }
    }, true).finally(() => clearInterval(repeat));
  }

  /** Ends the call in progress from anywhere; with none, nothing happens. */
  cancel() {
    if (this._handle !== null) library().KRTCancel(this._handle);
  }

  _serial(work, closing = false) {
    const run = this._queue.then(() => {
      if (this._handle === null || (this._closing && !closing)) {
        throw new Error('the module is closed');
      }
      return work(this._handle);
    });
    this._queue = run.catch(() => {});
    return run;
  }

  // Calls the library's function `name` for this module; the signal ends it.
  _call(name, args, signal) {
    return this._serial(async (handle) => {
      if (signal?.aborted) throw abortReason(signal);
      const fn = library()[name];
      let repeat = null;
      const onAbort = () => {
        library().KRTCancel(handle);
        repeat = setInterval(() => library().KRTCancel(handle), CANCEL_REPEAT_MS);
      };
      signal?.addEventListener('abort', onAbort, { once: true });
      this._busy = true;
      try {
        const code = await callAsync(fn, [handle, this.address, ...args]);
        if (signal?.aborted && code === ERR_CANCELLED) throw abortReason(signal);
        return code;
      } finally {
        this._busy = false;
        signal?.removeEventListener('abort', onAbort);
        if (repeat) clearInterval(repeat);
      }
    });
  }

  async _run(name, args, signal) {
    check(await this._call(name, args, signal), name);
  }

  _watch(event, wanted) {
    if (this._handle === null || this._closing) return;
    this._serial((handle) => {
      if (wanted === (this._callbacks[event] !== null)) return;
      const lib = library();
      const old = this._callbacks[event];
      let registered = null;
      if (wanted) {
        registered = event === 'progress'
          ? koffi.register((h, done, expected) => this.emit('progress', done, expected),
            koffi.pointer(HandleProgressCallback))
          : koffi.register((h, direction, frame, length) => this.emit('trace', direction,
            Buffer.from(koffi.decode(frame, 'uint8_t', length))), koffi.pointer(TraceCallback));
      }
      const set = event === 'progress' ? lib.KRTSetHandleProgressCallback : lib.KRTSetTraceCallback;
      set(handle, registered, null);
      this._callbacks[event] = registered;
      if (old) koffi.unregister(old);
    }).catch(() => {});
  }

  // -- capture, enrolment and matching --

  /** Captures a finger image; KrtError 2 when no finger is on the sensor. */
  getImage({ signal } = {}) {
    return this._run('KRTGetImage', [], signal);
  }

  /**
   * getImage() asked again while no finger is there, until `timeout` milliseconds have passed
   * (undefined or null: without end; 0: asked once). Rejects with KrtError 2 when the time is
   * up, KrtError -10 named 'TimeoutError' when the module had not answered by then.
   */
  async capture({ timeout = null, interval = POLL_MS, signal } = {}) {
    const deadline = timeout == null ? null : Date.now() + timeout;
    for (;;) {
      const code = await this._withDeadline('KRTGetImage', [],
        deadline !== null && timeout > 0 ? deadline + CAPTURE_GRACE_MS : null, signal);
      if (code === 0) return;
      if (code !== NO_FINGER) throw new KrtError(code, undefined, 'KRTGetImage');
      if (deadline !== null && Date.now() >= deadline) throw new KrtError(code, undefined, 'KRTGetImage');
      await delay(deadline === null ? interval : Math.max(0, Math.min(interval, deadline - Date.now())), signal);
    }
  }

  // One call, cancelled at `deadline` (Date.now() milliseconds) as well as by the signal.
  async _withDeadline(name, args, deadline, signal) {
    if (deadline === null) return this._call(name, args, signal);
    // Either the deadline or the caller's signal (AbortSignal.any is not in Node 18).
    const both = new AbortController();
    let expired = false;
    const wait = setTimeout(() => {
      expired = true;
      both.abort();
    }, Math.max(0, deadline - Date.now()));
    const follow = () => both.abort(signal.reason);
    if (signal?.aborted) follow(); else signal?.addEventListener('abort', follow, { once: true });
    try {
      return await this._call(name, args, both.signal);
    } catch (error) {
      if (expired && !signal?.aborted) {
        const late = new KrtError(ERR_CANCELLED, 'the call did not end within its timeout', name);
        late.name = 'TimeoutError';
        throw late;
      }
      throw error;
    } finally {
      clearTimeout(wait);
      signal?.removeEventListener('abort', follow);
    }
  }

  /** Turns the captured image into features in feature buffer `buffer`. */
  genChar(buffer = 1, { signal } = {}) {
    return this._run('KRTGenChar', [buffer], signal);
  }

  /** Combines feature buffers 1 and 2 into one template. */
  regModel({ signal } = {}) {
    return this._run('KRTRegModule', [], signal);
  }

  /** Matches feature buffers 1 and 2: the score; KrtError 8 (with `score`) when they differ. */
  async match({ signal } = {}) {
    const score = new Int32Array(1);
    const code = await this._call('KRTMatch', [score], signal);
    if (code !== 0) throw Object.assign(new KrtError(code, undefined, 'KRTMatch'), { score: score[0] });
    return score[0];
  }

  /** Searches pages start .. start + count - 1 for feature buffer `buffer`: { page, score }. */
  search(buffer, start, count, { signal } = {}) {
    return this._search('KRTSearch', buffer, start, count, signal);
  }

  /** search() with the module's fast search instruction. */
  highSpeedSearch(buffer, start, count, { signal } = {}) {
    return this._search('KRTHighSpeedSearch', buffer, start, count, signal);
  }

  async _search(name, buffer, start, count, signal) {
    const page = new Int32Array(1);
    const score = new Int32Array(1);
    await this._run(name, [buffer, start, count, page, score], signal);
    return { page: page[0], score: score[0] };
  }

  // Captures and turns the image into features, asking again after a poor image.
  async _captureFeatures(buffer, timeout, signal, prompt) {
    this.emit('prompt', prompt);
    await this.capture({ timeout, signal });
    await this.genChar(buffer, { signal });
  }

  async _waitForLift(timeout, signal) {
    const deadline = timeout == null ? null : Date.now() + timeout;
    let asked = false;
    for (;;) {
      const code = await this._call('KRTGetImage', [], signal);
      if (code === NO_FINGER) return;
      if (code !== 0) throw new KrtError(code, undefined, 'KRTGetImage');
      if (!asked) this.emit('prompt', 'lift');
      asked = true;
      if (deadline !== null && Date.now() >= deadline) {
        throw new KrtError(NO_FINGER, 'the finger stayed on the sensor', 'KRTGetImage');
      }
      await delay(POLL_MS, signal);
    }
  }

  /**
   * Enrols a finger into library page `page` as the krt tool does: a capture, the finger
   * lifted, a second capture, one template of the two, stored. `timeout` (milliseconds) bounds
   * each wait for the finger; 'prompt' events say what to do.
   */
  async enrol(page, { timeout = null, signal } = {}) {
    await this._captureFeatures(1, timeout, signal, 'place');
    await this._waitForLift(timeout, signal);
    await this._captureFeatures(2, timeout, signal, 'again');
    await this.regModel({ signal });
    await this.store(1, page, { signal });
  }

  /** Captures a finger and searches the whole library: { page, score }, or null for none. */
  async identify({ timeout = null, signal } = {}) {
    const size = await this.librarySize({ signal });
    await this._captureFeatures(1, timeout, signal, 'place');
    try {
      return await this.search(1, 0, Math.min(size, 65535), { signal });
    } catch (error) {
      if (error instanceof KrtError && error.code === NOT_FOUND) return null;
      throw error;
    }
  }

  /** Captures a finger and matches it against page `page`: { matched, score }. */
  async verify(page, { timeout = null, signal } = {}) {
    await this.load(2, page, { signal });
    await this._captureFeatures(1, timeout, signal, 'place');
    try {
      return { matched: true, score: await this.match({ signal }) };
    } catch (error) {
      if (error instanceof KrtError && error.code === NO_MATCH) return { matched: false, score: error.score };
      throw error;
    }
  }

  // -- template library --

  /** Stores feature buffer `buffer` into page `page`. */
  store(buffer, page, { signal } = {}) {
    return this._run('KRTStoreChar', [buffer, page], signal);
  }

  /** Loads page `page` into feature buffer `buffer`. */
  load(buffer, page, { signal } = {}) {
    return this._run('KRTLoadChar', [buffer, page], signal);
  }

  /** Deletes pages page .. page + count - 1. */
  delete(page, count = 1, { signal } = {}) {
    return this._run('KRTDelChar', [page, count], signal);
  }

  /** Deletes every template. */
  empty({ signal } = {}) {
    return this._run('KRTEmpty', [], signal);
  }

  /** The number of templates the library holds. */
  async templateCount({ signal } = {}) {
    const count = new Int32Array(1);
    await this._run('KRTTemplateNum', [count], signal);
    return count[0];
  }

  // The used pages and the pages the index table covers (256 a block).
  async _indexTable(signal) {
    const pages = [];
    let capacity = 0;
    for (let block = 0; block < 256; block++) {
      const table = Buffer.alloc(32);
      const code = await this._call('KRTReadIndexTable', [block, table], signal);
      if (code > 0 && block > 0) break;
      check(code, 'KRTReadIndexTable');
      for (let bit = 0; bit < 256; bit++) if ((table[bit >> 3] >> (bit & 7)) & 1) pages.push(block * 256 + bit);
      capacity += 256;
    }
    return { pages, capacity };
  }

  /** The pages that hold a template, in ascending order. */
  async templates({ signal } = {}) {
    return (await this._indexTable(signal)).pages;
  }

  /** The number of pages of the template library, found as the krt tool finds it. */
  async librarySize({ signal } = {}) {
    let high = (await this._indexTable(signal)).capacity;
    let low = 0;
    if (high <= 0) return 0;
    const beyond = async (page) => {
      const code = await this._call('KRTLoadChar', [2, page], signal);
      if (code === BEYOND_LIBRARY) return true;
      if (code !== 0 && code !== EMPTY_PAGE) throw new KrtError(code, undefined, 'KRTLoadChar');
      return false;
    };
    while (high - low > 1) {
      const middle = low + Math.floor((high - low) / 2);
      if (await beyond(middle)) high = middle; else low = middle;
    }
    if (low === 0 && await beyond(0)) return 0;
    return high;
  }

  // -- transfers --

  /** The template in feature buffer `buffer`. */
  async upChar(buffer, { signal } = {}) {
    const data = Buffer.alloc(Math.max(templateLength(), 1));
    const length = new Int32Array(1);
    await this._run('KRTUpChar', [buffer, data, length], signal);
    return data.subarray(0, Math.max(0, Math.min(length[0], data.length)));
  }

  /** Downloads a template into feature buffer `buffer`. */
  downChar(buffer, data, { signal } = {}) {
    const raw = Buffer.from(bytes(data));
    if (!raw.length) throw new RangeError('a template has at least one byte');
    return this._run('KRTDownChar', [buffer, raw, raw.length], signal);
  }

  /**
   * The image in the module's image buffer: { width, height, pixels } (grey bytes, row 0 on
   * top; over the serial link each pixel keeps its top four bits).
   */
  async upImage({ signal } = {}) {
    const { width, height } = imageSize();
    const image = Buffer.alloc(width * height);
    const size = new Int32Array(1);
    await this._run('KRTUpImage', [image, size], signal);
    return { width, height, pixels: image };
  }

  /** upImage() as the bytes of a PNG file. */
  async upImagePng({ signal } = {}) {
    const { width, height, pixels } = await this.upImage({ signal });
    return toPng(pixels, width, height);
  }

  /** Downloads an image (image geometry, row 0 on top) into the module's image buffer. */
  downImage(pixels, { signal } = {}) {
    const { width, height } = imageSize();
    const raw = imageBytes(pixels, width, height);
    // The library sends the rows last first, as a BMP file holds them.
    return this._run('KRTDownImage', [flipRows(raw, width, height), width * height], signal);
  }

  /** The module's 512-byte information page. */
  async readInfoPage({ signal } = {}) {
    const data = Buffer.alloc(512);
    await this._run('KRTReadInfPage', [data], signal);
    return data;
  }

  /** The 32 bytes of notepad page `page`. */
  async readNotepad(page, { signal } = {}) {
    const data = Buffer.alloc(32);
    await this._run('KRTReadInfo', [page, data], signal);
    return data;
  }

  /** Writes 32 bytes to notepad page `page`. */
  writeNotepad(page, data, { signal } = {}) {
    const raw = Buffer.from(bytes(data));
    if (raw.length !== 32) throw new RangeError('a notepad page is 32 bytes');
    return this._run('KRTWriteInfo', [page, raw], signal);
  }

  /** Four random bytes from the module. */
  async random({ signal } = {}) {
    const data = Buffer.alloc(52); // KRT_RANDOM_DATA_MAX: safe with any module
    await this._run('KRTGetRandomData', [data], signal);
    return data.subarray(0, 4);
  }

  // -- configuration --

  /** True when the module takes `password`, false when it refuses it (19). */
  async verifyPassword(password, { signal } = {}) {
    const code = await this._call('KRTVfyPwd', [password4(password)], signal);
    if (code === 19) return false;
    check(code, 'KRTVfyPwd');
    return true;
  }

  /** The instruction-code set the open settled on: 'base' or 'plus30' (a password check). */
  async codeSet({ signal } = {}) {
    // The library gives the code set's offset back in the first byte of the password.
    const password = Buffer.from(this._password);
    await this._run('KRTVfyPwd', [password], signal);
    return password[0] === 0x30 ? 'plus30' : 'base';
  }

  /** Gives the module a new password. */
  async setPassword(password, { signal } = {}) {
    const secret = password4(password);
    await this._run('KRTSetPwd', [Buffer.from(secret)], signal);
    this._password = secret;
  }

  /** Sets the module's line rate (a multiple of 9600); reopen the module at it. */
  setBaud(baud, { signal } = {}) {
    if (!Number.isInteger(baud) || baud % 9600 !== 0 || baud / 9600 < 1 || baud / 9600 > 255) {
      throw new RangeError(`baud is a multiple of 9600, not ${baud}`);
    }
    return this._run('KRTSetBaud', [baud / 9600], signal);
  }

  /** Sets the module's security level. */
  setSecurityLevel(level, { signal } = {}) {
    return this._run('KRTSetSecurLevel', [level], signal);
  }

  /** Sets the module's data packet size (32, 64, 128 or 256). */
  setPacketSize(size, { signal } = {}) {
    if (!(size in PACKET_SIZES)) throw new RangeError(`the packet size is 32, 64, 128 or 256, not ${size}`);
    return this._run('KRTSetPacketSize', [PACKET_SIZES[size]], signal);
  }

  /** setBaud(), setSecurityLevel() and setPacketSize() in one call, stopping at a refusal. */
  setBls(baud, level, packetSize, { signal } = {}) {
    if (!Number.isInteger(baud) || baud % 9600 !== 0 || baud / 9600 < 1 || baud / 9600 > 255) {
      throw new RangeError(`baud is a multiple of 9600, not ${baud}`);
    }
    if (!(packetSize in PACKET_SIZES)) throw new RangeError(`the packet size is 32, 64, 128 or 256, not ${packetSize}`);
    return this._run('KRTSetBLS', [baud / 9600, level, PACKET_SIZES[packetSize]], signal);
  }

  /** Plays a pattern on the module's user outputs (KRTSetledsound; see krt.h). */
  ledSound(pattern4, pattern3, pattern5, startMask, steps, { signal } = {}) {
    return this._run('KRTSetledsound', [pattern4, pattern3, pattern5, startMask, steps], signal);
  }

  /** Has the module burn its code with the low byte of `value` (KRTBurnCode). */
  burnCode(value, flag = 1, { signal } = {}) {
    return this._run('KRTBurnCode', [value, flag, 0], signal);
  }

  /** Runs a user-defined module command. */
  userDefine(subCode, value, { signal } = {}) {
    return this._run('KRTDoUserDefine', [subCode, value], signal);
  }

  /** Clears the module's flag (KRTClearT7nFLAG). */
  clearFlag({ signal } = {}) {
    return this._run('KRTClearT7nFLAG', [], signal);
  }

  /** Puts the module to sleep. */
  sleep({ signal } = {}) {
    return this._run('KRTSleep', [], signal);
  }

  /** Writes the template of feature buffer `buffer` to a file (raw bytes). */
  upCharToFile(buffer, file, { signal } = {}) {
    return this._run('KRTUpChar2File', [buffer, pathText(file)], signal);
  }

  /** Downloads the template a file holds into feature buffer `buffer`. */
  downCharFromFile(buffer, file, { signal } = {}) {
    return this._run('KRTDownCharFromFile', [buffer, pathText(file)], signal);
  }

  // -- backups in the krt tool's layout --

  /**
   * Saves every used page's template into `directory` in the krt tool's backup layout
   * (manifest.txt and page-NNNNN.tpl files; `krt restore` takes it): the pages saved. The
   * directory is new or empty, or with `force` a backup this one replaces whole.
   * Options: force, signal, onProgress(pagesDone, pagesTotal).
   */
  backup(directory, options = {}) {
    return backupTo(this, String(directory), options);
  }

  /**
   * Writes the templates of a backup in the krt tool's layout back to their pages, each read
   * back and compared; occupied pages are skipped unless `force`: { pages, skipped }. Every file
   * is checked before anything is written.
   */
  restore(directory, options = {}) {
    return restoreFrom(this, String(directory), options);
  }
}

// ---- Backups -----------------------------------------------------------------------------------

const MANIFEST = 'manifest.txt';
const MAX_TEMPLATE_BYTES = 65536;

function timestamp() {
  return new Date().toISOString().replace(/\.\d+Z$/, 'Z');
}

function manifestText(m) {
  const lines = ['krt-backup 1', `created ${m.created}`, `port ${m.port}`, `baud ${m.baud}`,
    `code-set ${m.codeSet}`, `template-length ${m.templateLength}`, `capacity ${m.capacity}`];
  for (const e of m.entries) {
    lines.push(`page ${e.page} ${e.size} ${e.crc.toString(16).toUpperCase().padStart(8, '0')} ${e.date} ${e.file}`);
  }
  if (m.complete) lines.push(`complete ${m.entries.length}`);
  return `${lines.join('\n')}\n`;
}

function writeAtomically(file, data) {
  const temporary = `${file}.tmp`;
  const fd = fs.openSync(temporary, 'wx');
  try {
    fs.writeSync(fd, data);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(temporary, file);
}

/** Reads a backup's manifest; throws (code 'EBADBACKUP') for one that is not sound. */
export function readManifest(directory) {
  const file = path.join(directory, MANIFEST);
  const bad = (why) => Object.assign(new Error(`${file}: ${why}`), { code: 'EBADBACKUP' });
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (error) {
    throw bad(`cannot be opened (${error.code})`);
  }
  const m = { entries: [], complete: false, templateLength: 0 };
  let complete = -1;
  const pages = new Set();
  const lines = text.split('\n');
  if (!text.trim()) throw bad('empty');
  lines.forEach((raw, index) => {
    const line = raw.replace(/\r$/, '');
    if (!line) return;
    const words = line.split(/\s+/);
    const at = (why) => bad(`line ${index + 1}: ${why}`);
    const int = (word) => {
      if (!/^-?\d+$/.test(word ?? '')) throw at('malformed record');
      return Number(word);
    };
    if (index === 0) {
      if (words[0] !== 'krt-backup' || words[1] !== '1') throw at('not a krt backup manifest');
    } else if (words[0] === 'created') m.created = words[1] ?? '';
    else if (words[0] === 'port') m.port = line.slice(5);
    else if (words[0] === 'baud') m.baud = int(words[1]);
    else if (words[0] === 'code-set') m.codeSet = words[1] ?? '';
    else if (words[0] === 'template-length') {
      m.templateLength = int(words[1]);
      if (m.templateLength < 1 || m.templateLength > MAX_TEMPLATE_BYTES) throw at('bad template length');
    } else if (words[0] === 'capacity') m.capacity = int(words[1]);
    else if (words[0] === 'page') {
      if (words.length < 6) throw at('short record');
      const [page, size] = [int(words[1]), int(words[2])];
      if (page < 0 || page > 65535) throw at('page out of range');
      if (size < 1 || size > MAX_TEMPLATE_BYTES) throw at('bad size');
      if (!/^[0-9a-fA-F]{8}$/.test(words[3])) throw at('bad checksum');
      const name = words[5];
      if (name === '.' || name === '..' || /[/\\:\0]/.test(name)) throw at('file name outside the directory');
      if (pages.has(page)) throw at('page listed twice');
      pages.add(page);
      m.entries.push({ page, size, crc: parseInt(words[3], 16), date: words[4], file: name });
    } else if (words[0] === 'complete') complete = int(words[1]);
    else throw at('unknown record');
  });
  m.complete = complete === m.entries.length;
  return m;
}

function placeBackup(directory, force) {
  const bad = (why) => Object.assign(new Error(why), { code: 'EBADBACKUP' });
  let target = path.normalize(directory);
  if (fs.existsSync(target) && fs.lstatSync(target).isSymbolicLink()) target = fs.realpathSync(target);
  if (!fs.existsSync(target)) return { target, replaces: false };
  if (!fs.statSync(target).isDirectory()) throw bad(`${target} exists and is not a directory`);
  const names = fs.readdirSync(target);
  if (!names.includes(MANIFEST)) {
    if (!names.length) return { target, replaces: false };
    throw bad(`${target} holds files but no backup: give a new or empty directory`);
  }
  if (!force) throw bad(`${target} holds a backup already (force replaces it)`);
  let old = null;
  try {
    old = readManifest(target);
  } catch {
    old = null;
  }
  const ours = (name) => name === MANIFEST || name === `${MANIFEST}.tmp`
    || (old && old.entries.some((e) => name === e.file || name === `${e.file}.tmp`))
    || (name.startsWith('page-') && (name.endsWith('.tpl') || name.endsWith('.tpl.tmp')));
  const foreign = names.filter((n) => !ours(n) || !fs.statSync(path.join(target, n)).isFile()).sort();
  if (foreign.length) {
    throw bad(`${target} holds files that are not part of its backup (${foreign.join(', ')}): move them away or give another directory`);
  }
  return { target, replaces: true };
}

async function backupTo(module, directory, { force = false, signal, onProgress } = {}) {
  const { target, replaces } = placeBackup(directory, force);
  const parent = path.dirname(path.resolve(target));
  let staging = fs.mkdtempSync(path.join(parent, `.${path.basename(target)}.krt-new-`));
  try {
    const { pages: used, capacity } = await module._indexTable(signal);
    const codeSet = await module.codeSet({ signal });
    const m = {
      created: timestamp(), port: module.port, baud: module.baud / 9600, codeSet,
      templateLength: templateLength(), capacity, entries: [], complete: used.length === 0,
    };
    writeAtomically(path.join(staging, MANIFEST), manifestText(m));
    const done = [];
    try {
      for (const [index, page] of used.entries()) {
        await module.load(1, page, { signal });
        const data = await module.upChar(1, { signal });
        if (index === 0) m.templateLength = data.length; // what the backup holds and restores
        const entry = { page, size: data.length, crc: crc32(data), date: timestamp(), file: `page-${String(page).padStart(5, '0')}.tpl` };
        writeAtomically(path.join(staging, entry.file), data);
        m.entries.push(entry);
        m.complete = index + 1 === used.length;
        writeAtomically(path.join(staging, MANIFEST), manifestText(m));
        done.push(page);
        onProgress?.(done.length, used.length);
      }
    } catch (error) {
      if (!replaces && done.length) {
        // No backup was there: what was saved stays, marked incomplete.
        if (fs.existsSync(target)) fs.rmdirSync(target);
        fs.renameSync(staging, target);
        staging = null;
      }
      throw error;
    }
    if (replaces) {
      const old = `${staging}.old`;
      fs.renameSync(target, old);
      fs.renameSync(staging, target);
      staging = old;
    } else {
      if (fs.existsSync(target)) fs.rmdirSync(target);
      fs.renameSync(staging, target);
      staging = null;
    }
    return done;
  } finally {
    if (staging) fs.rmSync(staging, { recursive: true, force: true });
  }
}

async function restoreFrom(module, directory, { force = false, signal, onProgress } = {}) {
  const bad = (why) => Object.assign(new Error(why), { code: 'EBADBACKUP' });
  const m = readManifest(directory);
  const templates = new Map();
  for (const e of m.entries) {
    const file = path.join(directory, e.file);
    if (e.size !== m.templateLength) throw bad(`${file} holds ${e.size} bytes, but the backup's templates are ${m.templateLength} bytes`);
    let data;
    try {
      // Only a file of the manifest's size is read (never a huge one whole).
      data = fs.statSync(file).size === e.size ? fs.readFileSync(file) : Buffer.alloc(0);
    } catch (error) {
      throw bad(`${file}: ${error.code}`);
    }
    if (data.length !== e.size || crc32(data) !== e.crc) throw bad(`${file}: its size or checksum differs from the manifest`);
    templates.set(e.page, data);
  }
  const capacity = await module.librarySize({ signal });
  const beyond = m.entries.find((e) => e.page >= capacity);
  if (beyond) throw bad(`page ${beyond.page} is beyond the library of this module (${capacity} pages)`);
  const used = new Set(await module.templates({ signal }));
  const skipped = m.entries.filter((e) => used.has(e.page) && !force).map((e) => e.page);
  const writes = m.entries.map((e) => e.page).filter((p) => !skipped.includes(p));
  setTemplateLength(m.templateLength);
  const pages = [];
  for (const page of writes) {
    const data = templates.get(page);
    await module.downChar(1, data, { signal });
    await module.store(1, page, { signal });
    onProgress?.(2 * pages.length + 1, 2 * writes.length);
    await module.load(2, page, { signal });
    if (!(await module.upChar(2, { signal })).equals(data)) throw bad(`page ${page} reads back different from what was written`);
    pages.push(page);
    onProgress?.(2 * pages.length, 2 * writes.length);
  }
  return { pages, skipped };
}
