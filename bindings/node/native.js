// SPDX-License-Identifier: MIT
// The shared library and the prototype of every function of krt.h, for koffi. Nothing here is
// idiomatic: the functions take what the C interface takes (Buffers, Int32Arrays for int
// out-parameters, a one-element array for the handle of an open). index.js builds on them.
import koffi from 'koffi';

// krt.h: __stdcall on 32-bit Windows, the platform's one convention everywhere else.
const stdcall = process.platform === 'win32' && process.arch === 'ia32';
const convention = stdcall ? '__stdcall ' : '';

export const DeviceHandle = koffi.opaque('DeviceHandle');
// void (KRT_API *)(int bytesDone, int bytesExpected, void *context)
export const ProgressCallback = koffi.proto(
  `void ${convention}KRTProgressCallback(int bytesDone, int bytesExpected, void *context)`);
// void (KRT_API *)(DeviceHandle *handle, int bytesDone, int bytesExpected, void *context)
export const HandleProgressCallback = koffi.proto(
  `void ${convention}KRTHandleProgressCallback(DeviceHandle *handle, int bytesDone, ` +
  'int bytesExpected, void *context)');
// void (KRT_API *)(DeviceHandle *, int direction, const unsigned char *, int length, void *)
export const TraceCallback = koffi.proto(
  `void ${convention}KRTTraceCallback(DeviceHandle *handle, int direction, ` +
  'const uint8_t *bytes, int length, void *context)');

// Every export of krt.h: [name, result, parameters], in the header's order.
export const PROTOTYPES = [
  ['KRTOpenDeviceEx', 'int', ['_Out_ DeviceHandle **', 'int', 'int', 'int', 'int', 'int']],
  ['KRTCloseDeviceEx', 'int', ['DeviceHandle *']],
  ['KRTVfyPwd', 'int', ['DeviceHandle *', 'uint32_t', 'uint8_t *']],
  ['KRTGetUDiskNum', 'int', ['int *']],
  ['KRTGetImage', 'int', ['DeviceHandle *', 'uint32_t']],
  ['KRTGenChar', 'int', ['DeviceHandle *', 'uint32_t', 'int']],
  ['KRTMatch', 'int', ['DeviceHandle *', 'uint32_t', 'int *']],
  ['KRTSearch', 'int', ['DeviceHandle *', 'uint32_t', 'int', 'int', 'int', 'int *', 'int *']],
  ['KRTHighSpeedSearch', 'int', ['DeviceHandle *', 'uint32_t', 'int', 'int', 'int', 'int *', 'int *']],
  ['KRTRegModule', 'int', ['DeviceHandle *', 'uint32_t']],
  ['KRTStoreChar', 'int', ['DeviceHandle *', 'uint32_t', 'int', 'int']],
  ['KRTLoadChar', 'int', ['DeviceHandle *', 'uint32_t', 'int', 'int']],
  ['KRTDelChar', 'int', ['DeviceHandle *', 'uint32_t', 'int', 'int']],
  ['KRTEmpty', 'int', ['DeviceHandle *', 'uint32_t']],
  ['KRTTemplateNum', 'int', ['DeviceHandle *', 'uint32_t', 'int *']],
  ['KRTReadIndexTable', 'int', ['DeviceHandle *', 'uint32_t', 'int', 'uint8_t *']],
  ['KRTSetBaud', 'int', ['DeviceHandle *', 'uint32_t', 'int']],
  ['KRTSetSecurLevel', 'int', ['DeviceHandle *', 'uint32_t', 'int']],
  ['KRTSetPacketSize', 'int', ['DeviceHandle *', 'uint32_t', 'int']],
  ['KRTSetBLS', 'int', ['DeviceHandle *', 'uint32_t', 'int', 'int', 'int']],
  ['KRTSetPwd', 'int', ['DeviceHandle *', 'uint32_t', 'uint8_t *']],
  ['KRTReadInfo', 'int', ['DeviceHandle *', 'uint32_t', 'int', 'uint8_t *']],
  ['KRTWriteInfo', 'int', ['DeviceHandle *', 'uint32_t', 'int', 'uint8_t *']],
  ['KRTGetRandomData', 'int', ['DeviceHandle *', 'uint32_t', 'uint8_t *']],
  ['KRTDoUserDefine', 'int', ['DeviceHandle *', 'uint32_t', 'int', 'int']],
  ['KRTSetledsound', 'int', ['DeviceHandle *', 'uint32_t', 'int', 'int', 'int', 'int', 'int']],
  ['KRTBurnCode', 'int', ['DeviceHandle *', 'uint32_t', 'int', 'int', 'int']],
  ['KRTClearT7nFLAG', 'int', ['DeviceHandle *', 'uint32_t']],
  ['KRTSleep', 'int', ['DeviceHandle *', 'uint32_t']],
  ['KRTSetCharLen', 'int', ['int']],
  ['KRTGetCharLen', 'int', ['int *']],
  ['KRTUpChar', 'int', ['DeviceHandle *', 'uint32_t', 'int', 'uint8_t *', 'int *']],
  ['KRTDownChar', 'int', ['DeviceHandle *', 'uint32_t', 'int', 'uint8_t *', 'int']],
  ['KRTUpChar2File', 'int', ['DeviceHandle *', 'uint32_t', 'int', 'const char *']],
  ['KRTDownCharFromFile', 'int', ['DeviceHandle *', 'uint32_t', 'int', 'const char *']],
  ['KRTReadInfPage', 'int', ['DeviceHandle *', 'uint32_t', 'uint8_t *']],
  ['KRTUpImage', 'int', ['DeviceHandle *', 'uint32_t', 'uint8_t *', 'int *']],
  ['KRTDownImage', 'int', ['DeviceHandle *', 'uint32_t', 'uint8_t *', 'int']],
  ['KRTSetIMGLen', 'int', ['int', 'int']],
  ['KRTGetIMGLen', 'int', ['int *', 'int *']],
  ['KRTImgData2BMP', 'int', ['uint8_t *', 'const char *']],
  ['KRTGetImgDataFromBMP', 'int', ['int', 'const char *', 'uint8_t *', 'int *']],
  ['KRTColorBMP', 'int', ['const char *', 'const char *', 'int']],
  ['KRTByteTOBase64', 'int', ['uint8_t *', 'int', 'uint8_t *']],
  ['KRTBase64TOByte', 'int', ['const uint8_t *', 'int *', 'uint8_t *']],
  ['KRTByteToHexstr', 'int', ['uint8_t *', 'int', 'uint8_t *']],
  ['KRTHexstrToByte', 'int', ['const uint8_t *', 'int *', 'uint8_t *']],
  ['KRTWriteFile', 'int', ['uint8_t *', 'int', 'const char *']],
  ['KRTReadFile', 'int', ['uint8_t *', 'int', 'const char *']],
  ['KRTErr2Str', 'void', ['int', 'uint8_t *']],
  ['KRTShowFingerData', 'int', ['intptr_t', 'uint8_t *']],
  ['KRTSetOpenPassword', 'int', ['uint8_t *']],
  ['KRTSetComPortName', 'int', ['int', 'const char *']],
  ['KRTSetProgressCallback', 'int', ['KRTProgressCallback *', 'void *']],
  ['KRTCancel', 'int', ['DeviceHandle *']],
  ['KRTSetHandleProgressCallback', 'int', ['DeviceHandle *', 'KRTHandleProgressCallback *', 'void *']],
  ['KRTSetTraceCallback', 'int', ['DeviceHandle *', 'KRTTraceCallback *', 'void *']],
  ['KRTGetVersion', 'int', []],
  ['KRTGetLastOsError', 'int', ['uint8_t *', 'int']],
  ['KRTSetDisplayName', 'int', ['const char *']],
];

function libraryNames() {
  if (process.platform === 'win32') return ['krt.dll'];
  if (process.platform === 'darwin') return ['libkrt.1.dylib', 'libkrt.dylib'];
  return ['libkrt.so.1'];
}

/**
 * Where the library is looked for, in order: KRT_LIBRARY alone when it is set, else the
 * system's loader (libkrt.so.1 of libkrt1 or of an ldconfig'd prefix; krt.dll along PATH).
 */
export function candidates() {
  const explicit = process.env.KRT_LIBRARY;
  return explicit ? [explicit] : libraryNames();
}

/** The library cannot be loaded: `searched` lists each place tried with the loader's reason. */
export class LibraryNotFoundError extends Error {
  constructor(message, searched) {
    super(message);
    this.name = 'LibraryNotFoundError';
    this.searched = searched;
  }
}

let loaded = null;

/**
 * The library's functions by name, loaded at the first use; a failed load is tried again at
 * the next. A function the library lacks (an older library) throws when it is called.
 */
export function library() {
  if (loaded) return loaded;
  const errors = [];
  let lib = null;
  for (const candidate of candidates()) {
    try {
      lib = koffi.load(candidate);
      break;
    } catch (error) {
      errors.push(`${candidate}: ${error.message}`);
    }
  }
  if (!lib) {
    throw new LibraryNotFoundError(
      `the krt library cannot be loaded; looked for ${errors.join('; ')} (set KRT_LIBRARY to ` +
      `the library's path; a ${process.arch} Node needs the library of that architecture)`, errors);
  }
  const functions = {};
  for (const [name, result, parameters] of PROTOTYPES) {
    try {
      functions[name] = stdcall ? lib.func('__stdcall', name, result, parameters)
        : lib.func(name, result, parameters);
    } catch {
      const missing = () => {
        throw new Error(`the loaded krt library has no ${name}: it is older than this binding`);
      };
      missing.async = (...args) => args[args.length - 1](new Error(`the loaded krt library has no ${name}`));
      functions[name] = missing;
    }
  }
  loaded = functions;
  return loaded;
}
