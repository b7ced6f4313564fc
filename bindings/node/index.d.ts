// SPDX-License-Identifier: MIT
// Types of the Node.js binding of krt.
import { EventEmitter } from 'node:events';

/** Bytes as the binding takes them. */
export type Bytes = Buffer | Uint8Array | ArrayBufferView | number[] | string;
/** A password: 4 bytes, or a 32-bit number (0 by default). */
export type Password = number | Bytes;

/** Every blocking call takes a signal that ends it through KRTCancel. */
export interface CallOptions {
  signal?: AbortSignal;
}

export interface OpenOptions extends CallOptions {
  /** The line rate, a multiple of 9600 up to 115200 (57600). */
  baud?: number;
  password?: Password;
  /** The size of the data packets sent to the module: 32, 64, 128 (default) or 256. */
  packetSize?: 32 | 64 | 128 | 256;
  /** The module's address (0xFFFFFFFF). */
  address?: number;
}

export interface CaptureOptions extends CallOptions {
  /** Milliseconds to wait for a finger: undefined or null without end, 0 asks once. */
  timeout?: number | null;
  /** Milliseconds between two captures while no finger is there (50). */
  interval?: number;
}

export interface BackupOptions extends CallOptions {
  /** Replace a backup in the directory (backup) or templates on occupied pages (restore). */
  force?: boolean;
  /** Pages done of pages to do (backup); writes and read-backs done of those to do (restore). */
  onProgress?: (done: number, total: number) => void;
}

export interface Image {
  width: number;
  height: number;
  /** width x height grey bytes, row 0 on top. */
  pixels: Buffer;
}

export interface SearchResult {
  page: number;
  score: number;
}

export interface VerifyResult {
  matched: boolean;
  score: number;
}

export interface RestoreResult {
  pages: number[];
  skipped: number[];
}

export declare const ADDRESS: number;
export declare const TRACE_SENT: 0;
export declare const TRACE_RECEIVED: 1;

/** A result of the library other than success. */
export declare class KrtError extends Error {
  constructor(code: number, text?: string, fn?: string);
  /** The library's result code. */
  readonly code: number;
  /** Its English text. */
  readonly text: string;
  /** The C function that returned it. */
  readonly function: string | null;
  /** KRTMatch's score, for code 8. */
  score?: number;
}

/** The library cannot be loaded; `searched` lists each place tried with the loader's reason. */
export declare class LibraryNotFoundError extends Error {
  readonly searched: string[];
}

/** [name, result, parameters] of every export of krt.h, in koffi's type names. */
export declare const PROTOTYPES: ReadonlyArray<readonly [string, string, readonly string[]]>;

/** The library's functions by their krt.h names, loaded at the first use. */
export declare function native(): Record<string, ((...args: unknown[]) => unknown) & {
  async(...args: unknown[]): void;
}>;

export declare function open(port?: number | string, options?: OpenOptions): Promise<Module>;
export declare function openUsb(index?: number, options?: OpenOptions): Promise<Module>;
export declare function openUdisk(index?: number, options?: OpenOptions): Promise<Module>;

export declare function errorText(code: number): string;
export declare function libraryVersion(): [number, number, number];
export declare function imageSize(): { width: number; height: number };
export declare function setImageSize(width: number, height: number): void;
export declare function templateLength(): number;
export declare function setTemplateLength(length: number): void;
export declare function lastOsError(): { code: number; text: string };
export declare function toBase64(data: Bytes): string;
export declare function fromBase64(text: Bytes): Buffer;
export declare function toHex(data: Bytes): string;
export declare function fromHex(text: Bytes): Buffer;
export declare function writeBmp(file: string | URL, pixels: Bytes, width?: number, height?: number): void;
export declare function readBmp(file: string | URL): Buffer;
export declare function colorBmp(output: string | URL, input: string | URL, colorMap?: 0 | 1 | 2): void;
export declare function setComPortName(port: number, file: string | URL | null): void;
export declare function udiskLetters(): string[];
export declare function writeFile(file: string | URL, data: Bytes): void;
export declare function readFile(file: string | URL, length: number): Buffer;
export declare function showImage(window: number | bigint, pixels: Bytes): void;
export declare function setDisplayName(name: string | null): void;
/** The process-wide progress callback (bytes on the link), for modules without a listener. */
export declare function setProgress(callback: ((bytesDone: number, bytesExpected: number) => void) | null): void;
export declare function toPng(pixels: Bytes, width: number, height: number): Buffer;
export declare function crc32(data: Uint8Array): number;
export declare function readManifest(directory: string): {
  created?: string;
  port?: string;
  baud?: number;
  codeSet?: string;
  templateLength: number;
  capacity?: number;
  entries: { page: number; size: number; crc: number; date: string; file: string }[];
  complete: boolean;
};

export interface ModuleEvents {
  /** Bytes moved of bytes expected, as the library counts them on the link. */
  progress: [bytesDone: number, bytesExpected: number];
  /** A frame sent (TRACE_SENT) or received (TRACE_RECEIVED). */
  trace: [direction: 0 | 1, frame: Buffer];
  /** What a person at the sensor is to do. */
  prompt: [what: 'place' | 'lift' | 'again'];
}

/** An open module. Its calls take turns; close() it when done. */
export declare class Module extends EventEmitter {
  constructor(handle: object, address?: number, password?: Buffer);
  readonly closed: boolean;
  address: number;
  /** The port it was opened on, as given. */
  port: string;
  /** The line rate it was opened at (0: not serial). */
  baud: number;

  on<K extends keyof ModuleEvents>(event: K, listener: (...args: ModuleEvents[K]) => void): this;
  off<K extends keyof ModuleEvents>(event: K, listener: (...args: ModuleEvents[K]) => void): this;
  once<K extends keyof ModuleEvents>(event: K, listener: (...args: ModuleEvents[K]) => void): this;

  close(): Promise<void>;
  cancel(): void;

  getImage(options?: CallOptions): Promise<void>;
  capture(options?: CaptureOptions): Promise<void>;
  genChar(buffer?: number, options?: CallOptions): Promise<void>;
  regModel(options?: CallOptions): Promise<void>;
  match(options?: CallOptions): Promise<number>;
  search(buffer: number, start: number, count: number, options?: CallOptions): Promise<SearchResult>;
  highSpeedSearch(buffer: number, start: number, count: number, options?: CallOptions): Promise<SearchResult>;
  enrol(page: number, options?: CaptureOptions): Promise<void>;
  identify(options?: CaptureOptions): Promise<SearchResult | null>;
  verify(page: number, options?: CaptureOptions): Promise<VerifyResult>;

  store(buffer: number, page: number, options?: CallOptions): Promise<void>;
  load(buffer: number, page: number, options?: CallOptions): Promise<void>;
  delete(page: number, count?: number, options?: CallOptions): Promise<void>;
  empty(options?: CallOptions): Promise<void>;
  templateCount(options?: CallOptions): Promise<number>;
  templates(options?: CallOptions): Promise<number[]>;
  librarySize(options?: CallOptions): Promise<number>;

  upChar(buffer: number, options?: CallOptions): Promise<Buffer>;
  downChar(buffer: number, data: Bytes, options?: CallOptions): Promise<void>;
  upImage(options?: CallOptions): Promise<Image>;
  upImagePng(options?: CallOptions): Promise<Buffer>;
  downImage(pixels: Bytes, options?: CallOptions): Promise<void>;
  readInfoPage(options?: CallOptions): Promise<Buffer>;
  readNotepad(page: number, options?: CallOptions): Promise<Buffer>;
  writeNotepad(page: number, data: Bytes, options?: CallOptions): Promise<void>;
  random(options?: CallOptions): Promise<Buffer>;

  verifyPassword(password: Password, options?: CallOptions): Promise<boolean>;
  codeSet(options?: CallOptions): Promise<'base' | 'plus30'>;
  setPassword(password: Password, options?: CallOptions): Promise<void>;
  setBaud(baud: number, options?: CallOptions): Promise<void>;
  setSecurityLevel(level: number, options?: CallOptions): Promise<void>;
  setPacketSize(size: 32 | 64 | 128 | 256, options?: CallOptions): Promise<void>;

  setBls(baud: number, level: number, packetSize: 32 | 64 | 128 | 256, options?: CallOptions): Promise<void>;
  ledSound(pattern4: number, pattern3: number, pattern5: number, startMask: number, steps: number,
    options?: CallOptions): Promise<void>;
  burnCode(value: number, flag?: number, options?: CallOptions): Promise<void>;
  userDefine(subCode: number, value: number, options?: CallOptions): Promise<void>;
  clearFlag(options?: CallOptions): Promise<void>;
  sleep(options?: CallOptions): Promise<void>;
  upCharToFile(buffer: number, file: string | URL, options?: CallOptions): Promise<void>;
  downCharFromFile(buffer: number, file: string | URL, options?: CallOptions): Promise<void>;

  backup(directory: string, options?: BackupOptions): Promise<number[]>;
  restore(directory: string, options?: BackupOptions): Promise<RestoreResult>;
}
