// SPDX-License-Identifier: MIT
// The simulated module (krt-sim, named by KRT_SIM) on a pseudo-terminal, steered over its
// control line.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const program = process.env.KRT_SIM ?? 'krt-sim';

export class Sim {
  constructor(args = []) {
    this.directory = fs.mkdtempSync(path.join(os.tmpdir(), 'krt-node-'));
    this.link = path.join(this.directory, 'module');
    this.controlPath = path.join(this.directory, 'control');
    this.process = spawn(program, ['--link', this.link, '--control', this.controlPath, ...args],
      { stdio: ['ignore', 'ignore', 'inherit'] });
    this.fd = null;
  }

  async started() {
    const deadline = Date.now() + 10000;
    while (!(fs.existsSync(this.link) && fs.existsSync(this.controlPath))) {
      if (Date.now() > deadline || this.process.exitCode !== null) throw new Error('krt-sim did not start');
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    return this;
  }

  // Sends a command of the control line; its answer's value. (Blocks: the line answers at once.)
  control(command) {
    if (this.fd === null) {
      execFileSync('stty', ['-F', this.controlPath, 'raw', '-echo']);
      this.fd = fs.openSync(this.controlPath, fs.constants.O_RDWR | fs.constants.O_NOCTTY);
    }
    fs.writeSync(this.fd, `${command}\n`);
    let answer = '';
    const buffer = Buffer.alloc(256);
    while (!answer.endsWith('\n')) {
      const count = fs.readSync(this.fd, buffer, 0, buffer.length, null);
      answer += buffer.subarray(0, count).toString();
    }
    const line = answer.trim();
    if (!line.startsWith('ok')) throw new Error(`simulator: ${command}: ${line}`);
    return line.slice(2).trim();
  }

  stop() {
    if (this.fd !== null) fs.closeSync(this.fd);
    this.fd = null;
    this.process.kill('SIGTERM');
    fs.rmSync(this.directory, { recursive: true, force: true });
  }
}

export async function startSim(...args) {
  return new Sim(args).started();
}
