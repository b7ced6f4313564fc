// SPDX-License-Identifier: MIT
// The Node.js binding against the simulated module. KRT_LIBRARY names the library under test,
// KRT_SIM the simulator, KRT_TOOL the krt program, KRT_HEADER include/krt.h.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import zlib from 'node:zlib';
import * as krt from '../index.js';
import { startSim } from './sim.js';

const HELD = 1500; // ms the module holds a reply: well beyond every bound checked
const BOUND = 200; // ms a call may end past its abort or its deadline

const scratches = [];
function scratch() {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'krt-node-test-'));
  scratches.push(directory);
  return directory;
}

async function withModule(simArgs, work) {
  const sim = await startSim(...simArgs);
  const module = await krt.open(sim.link, { baud: 115200 });
  try {
    await work(module, sim);
  } finally {
    await module.close();
    sim.stop();
  }
}

// Enrols page `page`, lifting and placing the simulator's finger when the binding asks.
async function enrol(module, sim, page) {
  const prompt = (what) => sim.control(what === 'lift' ? 'finger 0' : 'finger 1');
  module.on('prompt', prompt);
  try {
    await module.enrol(page, { timeout: 5000 });
  } finally {
    module.off('prompt', prompt);
  }
}

describe('finger operations', () => {
  test('enrol, identify and verify', async () => {
    await withModule([], async (module, sim) => {
      await enrol(module, sim, 5);
      assert.equal(await module.templateCount(), 1);
      assert.deepEqual(await module.templates(), [5]);
      sim.control('finger 1');
      const found = await module.identify({ timeout: 5000 });
      assert.equal(found.page, 5);
      assert.ok(found.score >= 20 && found.score <= 100);
      assert.equal((await module.verify(5, { timeout: 5000 })).matched, true);
      sim.control('finger 2');
      assert.equal(await module.identify({ timeout: 5000 }), null);
      assert.equal((await module.verify(5, { timeout: 5000 })).matched, false);
    });
  });

  test('the library size', async () => {
    for (const pages of [1000, 300]) {
      await withModule(['--pages', String(pages)], async (module) => {
        assert.equal(await module.librarySize(), pages);
      });
    }
  });

  test('an image as raw pixels, as PNG, with progress in bytes on the line', async () => {
    await withModule([], async (module) => {
      const progress = [];
      module.on('progress', (done, expected) => progress.push([done, expected]));
      await module.getImage();
      const image = await module.upImage();
      const { width, height } = krt.imageSize();
      assert.equal(image.width, width);
      assert.equal(image.pixels.length, width * height);
      assert.ok(progress.length > 0, 'no progress reported');
      assert.deepEqual(progress.at(-1), [width * height / 2, width * height / 2]); // 2 pixels a byte
      const png = await module.upImagePng();
      assert.deepEqual([...png.subarray(1, 4)], [0x50, 0x4e, 0x47]);
      assert.equal(png.readUInt32BE(16), width);
      const data = png.subarray(41, 41 + png.readUInt32BE(33));
      const rows = zlib.inflateSync(data);
      assert.equal(rows.length, (width + 1) * height);
      assert.deepEqual(rows.subarray(1, width + 1), image.pixels.subarray(0, width));
    });
  });

  test('a template and an image come back as they went', async () => {
    await withModule([], async (module) => {
      await module.getImage();
      await module.genChar(1);
      const template = await module.upChar(1);
      assert.equal(template.length, krt.templateLength());
      await module.downChar(2, template);
      assert.deepEqual(await module.upChar(2), template);
      const { width, height } = krt.imageSize();
      const pixels = Buffer.alloc(width * height);
      for (let y = 0; y < height; y++) pixels.fill((Math.floor(y * 16 / height)) << 4, y * width, (y + 1) * width);
      await module.downImage(pixels);
      assert.deepEqual((await module.upImage()).pixels, pixels);
    });
  });
});

describe('the rest of the interface', () => {
  test('configuration and system commands reach the module', async () => {
    await withModule([], async (module) => {
      const sent = [];
      module.on('trace', (direction, frame) => { if (direction === krt.TRACE_SENT) sent.push(frame); });
      await module.setBls(115200, 3, 256);
      // The three register writes (register, value) before each checksum.
      assert.deepEqual(sent.slice(-3).map((f) => [...f.subarray(-4, -2)]), [[4, 12], [5, 3], [6, 3]]);
      await module.userDefine(3, 1);
      await module.clearFlag();
      await module.ledSound(1, 0, 1, 1, 1);
      await assert.rejects(module.burnCode(1, 0), (error) => error.code === -2);
      assert.deepEqual(await module.readNotepad(3), Buffer.alloc(32));
      await module.writeNotepad(3, Buffer.alloc(32, 7));
      assert.deepEqual(await module.readNotepad(3), Buffer.alloc(32, 7));
      assert.equal((await module.random()).length, 4);
      assert.equal((await module.readInfoPage()).length, 512);
      assert.equal(await module.codeSet(), 'base');
      assert.equal(await module.verifyPassword(1), false);
      await module.sleep();
    });
  });

  test('templates to files and back, and the process-wide progress', async () => {
    const directory = scratch();
    await withModule([], async (module) => {
      const seen = [];
      krt.setProgress((done, expected) => seen.push([done, expected]));
      try {
        await module.getImage();
        await module.genChar(1);
        const file = path.join(directory, 'template.bin');
        await module.upCharToFile(1, file);
        assert.equal(fs.statSync(file).size, krt.templateLength());
        await module.downCharFromFile(2, file);
        assert.deepEqual(await module.upChar(2), fs.readFileSync(file));
        assert.ok(seen.length > 0 && seen.at(-1)[1] === krt.templateLength());
      } finally {
        krt.setProgress(null);
      }
    });
    krt.writeFile(path.join(directory, 'data'), Buffer.from('abcdef'));
    assert.deepEqual(krt.readFile(path.join(directory, 'data'), 4), Buffer.from('abcd'));
    assert.throws(() => krt.readFile(path.join(directory, 'data'), 7), (error) => error.code === -8);
    krt.setDisplayName(null);
    assert.throws(() => krt.showImage(0, Buffer.alloc(krt.imageSize().width * krt.imageSize().height)),
      krt.KrtError);
  });
});

describe('errors', () => {
  const cases = [
    ['an empty page', (m) => m.load(1, 9), 12],
    ['a page the library refuses before sending', (m) => m.store(1, 70000), -4],
    ['feature buffer 0', (m) => m.genChar(0), -4],
  ];
  for (const [name, call, code] of cases) {
    test(`${name} rejects with KrtError ${code}`, async () => {
      await withModule([], async (module) => {
        await assert.rejects(call(module), (error) => error instanceof krt.KrtError
          && error.code === code && error.text === krt.errorText(code));
      });
    });
  }

  test('a missing port and a silent module', async () => {
    const directory = scratch();
    await assert.rejects(krt.open(path.join(directory, 'none')),
      (error) => error instanceof krt.KrtError && error.code === -1 && /none/.test(error.message));
    const sim = await startSim('--fault-all', 'silence');
    try {
      await assert.rejects(krt.open(sim.link), (error) => error.code === -2);
    } finally {
      sim.stop();
    }
  });

  test('a handle is not a port name', () => {
    assert.throws(() => new krt.Module('/dev/ttyUSB0'), TypeError);
  });

  test('a closed module', async () => {
    const sim = await startSim();
    const module = await krt.open(sim.link);
    await Promise.all([module.close(), module.close()]);
    await module.close();
    sim.stop();
    assert.ok(module.closed);
    await assert.rejects(module.templateCount(), /closed/);
  });
});

describe('cancellation', () => {
  test('an AbortSignal ends a held call through KRTCancel', async () => {
    await withModule([], async (module, sim) => {
      sim.control(`fault late:${HELD}`);
      const controller = new AbortController();
      const started = Date.now();
      setTimeout(() => controller.abort(), 200);
      let aborted = 0;
      await assert.rejects(module.templateCount({ signal: controller.signal }), (error) => {
        aborted = Date.now();
        return error.name === 'AbortError';
      });
      assert.ok(aborted - started < 200 + BOUND, `ended ${aborted - started} ms after the start`);
      sim.control('clear-faults');
      // The module stays usable: another command than the one cut short, so that a stale
      // reply cannot pass for its own.
      assert.deepEqual(await module.readNotepad(1), Buffer.alloc(32));
    });
  });

  test('an aborted signal ends a capture waiting without end', async () => {
    await withModule(['--finger', '0'], async (module) => {
      const signal = AbortSignal.timeout(300);
      const started = Date.now();
      await assert.rejects(module.capture({ signal }), (error) => error.name === 'TimeoutError');
      assert.ok(Date.now() - started < 300 + BOUND);
    });
  });

  test('Ctrl-C in a program that aborts on SIGINT ends the call at once', async () => {
    const sim = await startSim();
    // The program: SIGINT aborts the call in progress; then it goes on with the module.
    const program = `
      import * as krt from ${JSON.stringify(new URL('../index.js', import.meta.url).href)};
      const module = await krt.open(process.argv[1], { baud: 115200 });
      const controller = new AbortController();
      process.on('SIGINT', () => controller.abort());
      console.log('ready');
      await new Promise((resolve) => process.stdin.once('data', resolve));
      try {
        await module.templateCount({ signal: controller.signal });
        console.log('returned');
      } catch (error) {
        console.log(error.name, Date.now());
      }
      process.stdin.once('data', async () => {
        const next = await module.readNotepad(1).then((b) => b.toString('hex'), (e) => e.message);
        console.log('next', next);
        await module.close();
        process.exit(0);
      });`;
    const child = spawn(process.execPath, ['--input-type=module', '-e', program, sim.link],
      { stdio: ['pipe', 'pipe', 'inherit'] });
    const lines = [];
    let waiting = null;
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (text) => {
      lines.push(...text.split('\n').filter(Boolean));
      waiting?.();
    });
    const line = async () => {
      while (!lines.length) await new Promise((resolve) => { waiting = resolve; });
      return lines.shift();
    };
    try {
      assert.equal(await line(), 'ready');
      sim.control(`fault late:${HELD}`);
      child.stdin.write('\n');
      await new Promise((resolve) => setTimeout(resolve, 300)); // well into the held call
      const sent = Date.now();
      child.kill('SIGINT');
      const [name, at] = (await line()).split(' ');
      assert.equal(name, 'AbortError');
      assert.ok(Number(at) - sent < BOUND, `ended ${Number(at) - sent} ms after SIGINT`);
      sim.control('clear-faults');
      child.stdin.write('\n');
      assert.equal(await line(), `next ${'00'.repeat(32)}`);
    } finally {
      child.kill();
      sim.stop();
    }
  });

  test('capture keeps its timeout against a held reply', async () => {
    await withModule([], async (module, sim) => {
      sim.control(`fault-all late:${HELD}`);
      const started = Date.now();
      await assert.rejects(module.capture({ timeout: 500 }),
        (error) => error instanceof krt.KrtError && error.name === 'TimeoutError');
      const took = Date.now() - started;
      assert.ok(took >= 500 && took < 500 + BOUND, `took ${took} ms`);
      sim.control('clear-faults');
      assert.equal(await module.templateCount(), 0);
    });
  });

  test('capture without a finger ends at its timeout with KrtError 2', async () => {
    await withModule(['--finger', '0'], async (module) => {
      for (const timeout of [0, 300]) {
        const started = Date.now();
        await assert.rejects(module.capture({ timeout }), (error) => error.code === 2);
        assert.ok(Date.now() - started < timeout + BOUND);
      }
    });
  });

  test('close() ends a call in progress and closes', async () => {
    const sim = await startSim();
    const module = await krt.open(sim.link);
    try {
      sim.control('fault-all silence');
      const pending = module.templateCount();
      await new Promise((resolve) => setTimeout(resolve, 100));
      const started = Date.now();
      await module.close();
      assert.ok(Date.now() - started < BOUND, `close took ${Date.now() - started} ms`);
      await assert.rejects(pending, (error) => error.code === -10);
      assert.ok(module.closed);
    } finally {
      sim.stop();
    }
  });

  test('open() without a port takes KRT_PORT', async () => {
    const sim = await startSim();
    process.env.KRT_PORT = sim.link;
    try {
      const module = await krt.open();
      assert.equal(module.port, sim.link);
      assert.equal(await module.templateCount(), 0);
      await module.close();
    } finally {
      delete process.env.KRT_PORT;
      sim.stop();
    }
    await assert.rejects(krt.open(), TypeError);
  });

  test('an abort during an open rejects at once', async () => {
    const sim = await startSim('--fault-all', 'silence');
    try {
      const started = Date.now();
      await assert.rejects(krt.open(sim.link, { signal: AbortSignal.timeout(100) }),
        (error) => error.name === 'TimeoutError');
      assert.ok(Date.now() - started < 100 + BOUND);
    } finally {
      sim.stop();
    }
  });
});

describe('backups in the krt tool layout', () => {
  const tool = process.env.KRT_TOOL;

  test('the binding backs up, the tool restores, and back', { skip: !tool && 'KRT_TOOL is not set' }, async () => {
    const directory = scratch();
    const source = await startSim();
    const target = await startSim();
    try {
      const module = await krt.open(source.link, { baud: 115200 });
      for (const page of [3, 260]) await enrol(module, source, page);
      const steps = [];
      assert.deepEqual(await module.backup(path.join(directory, 'node'), { onProgress: (...s) => steps.push(s) }), [3, 260]);
      assert.deepEqual(steps.at(-1), [2, 2]);
      await module.close();
      const manifest = fs.readFileSync(path.join(directory, 'node', 'manifest.txt'), 'utf8').split('\n');
      assert.equal(manifest[0], 'krt-backup 1');
      assert.ok(manifest.includes('complete 2') && manifest.includes('baud 12'));
      execFileSync(tool, ['restore', path.join(directory, 'node'), '--port', target.link]);
      assert.equal(target.control('pages'), '3,260');
      execFileSync(tool, ['backup', path.join(directory, 'tool'), '--port', target.link]);
      await withModule([], async (third, sim) => {
        await enrol(third, sim, 3);
        assert.deepEqual(await third.restore(path.join(directory, 'tool')), { pages: [260], skipped: [3] });
        assert.deepEqual((await third.restore(path.join(directory, 'tool'), { force: true })).pages, [3, 260]);
      });
      fs.writeFileSync(path.join(directory, 'tool', 'page-00003.tpl'), Buffer.alloc(512));
      await withModule([], async (fourth) => {
        await assert.rejects(fourth.restore(path.join(directory, 'tool')), /checksum/);
        assert.deepEqual(await fourth.templates(), []);
      });
    } finally {
      source.stop();
      target.stop();
    }
  });
});

describe('the C interface', () => {
  let exports;
  before(() => {
    const header = fs.readFileSync(process.env.KRT_HEADER ?? new URL('../../../include/krt.h', import.meta.url), 'utf8');
    exports = new Map();
    for (const match of header.matchAll(/KRT_API\s+(KRT\w*)\s*\(([^)]*)\)/g)) {
      const parameters = match[2].replace(/\s+/g, ' ').trim();
      exports.set(match[1], parameters === '' || parameters === 'void' ? 0 : parameters.split(',').length);
    }
  });

  test('every export of krt.h is bound with its parameters', () => {
    assert.ok(exports.size > 50);
    const bound = new Map(krt.PROTOTYPES.map(([name, , parameters]) => [name, parameters.length]));
    assert.deepEqual([...bound.entries()].sort(), [...exports.entries()].sort());
    const functions = krt.native();
    for (const name of exports.keys()) assert.equal(typeof functions[name], 'function', name);
  });

  test('the import needs no library; the first call says where it looked', () => {
    const program = `import(${JSON.stringify(new URL('../index.js', import.meta.url).href)}).then((krt) => {
      console.log('imported');
      try { krt.errorText(0); } catch (error) { console.log(error.name, error.message); }
    });`;
    const output = execFileSync(process.execPath, ['-e', program],
      { env: { ...process.env, KRT_LIBRARY: '/nonexistent/libkrt.so.1' }, encoding: 'utf8' }).split('\n');
    assert.equal(output[0], 'imported');
    assert.match(output[1], /^LibraryNotFoundError .*\/nonexistent\/libkrt\.so\.1.*KRT_LIBRARY/);
  });

  test('host utilities', () => {
    assert.equal(krt.toBase64(Buffer.from('foo')), 'Zm9v');
    assert.deepEqual(krt.fromBase64('Zm9v'), Buffer.from('foo'));
    assert.equal(krt.toHex([0, 0x7f, 0x80, 0xff]), '007F80FF');
    assert.deepEqual(krt.fromHex('007f80ff'), Buffer.from([0, 0x7f, 0x80, 0xff]));
    assert.equal(krt.errorText(2), 'There is no finger on the sensor');
    assert.ok(krt.libraryVersion()[0] >= 1);
    const directory = scratch();
    const file = path.join(directory, 'small.bmp');
    krt.writeBmp(file, Buffer.from([...Array(12).keys()]), 4, 3);
    assert.equal(fs.statSync(file).size, 1078 + 12);
    assert.equal(krt.crc32(Buffer.from('123456789')), 0xCBF43926);
  });
});

after(() => {
  for (const directory of scratches) fs.rmSync(directory, { recursive: true, force: true });
});
