// Child processes that speak JSON lines (the development server and the
// browser harness), started and stopped by their own pid.

import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(HERE, '..', '..');
const DEFAULT_TIMEOUT = 30000;

export class LineProcess {
  constructor(command, args, options = {}) {
    this.child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'], ...options });
    this.lines = [];
    this.waiters = new Set();
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve({ code, signal })));
    this.exitInfo = null;
    this.exited.then((info) => {
      this.exitInfo = info;
      this.wake();
    });
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      let value;
      try {
        value = JSON.parse(line);
      } catch {
        value = { text: line };
      }
      // Page errors and console lines stay out of the queue; they go to the
      // log, where a failing test shows them.
      if (value.event === 'console' || value.event === 'pageerror') {
        process.stderr.write(`[${value.id}] ${value.type ?? value.event}: ${value.text}\n`);
        return;
      }
      this.lines.push(value);
      this.wake();
    });
  }

  get pid() {
    return this.child.pid;
  }

  wake() {
    for (const w of [...this.waiters]) w();
  }

  write(value) {
    this.child.stdin.write(`${JSON.stringify(value)}\n`);
  }

  // The next output line that passes `match`; later lines stay queued.
  next(match, timeoutMs = DEFAULT_TIMEOUT) {
    return new Promise((resolve, reject) => {
      const look = () => {
        const index = this.lines.findIndex(match);
        if (index >= 0) {
          done();
          resolve(this.lines.splice(index, 1)[0]);
        } else if (this.exitInfo) {
          done();
          reject(new Error(`process ${this.pid} exited (${JSON.stringify(this.exitInfo)}) while waiting`));
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`timed out after ${timeoutMs} ms waiting for a line`));
      }, timeoutMs);
      const done = () => {
        clearTimeout(timer);
        this.waiters.delete(look);
      };
      this.waiters.add(look);
      look();
    });
  }

  // SIGTERM, then SIGKILL after `graceMs`.
  async stop(graceMs = 5000) {
    if (this.exitInfo) return this.exitInfo;
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), graceMs);
    const info = await this.exited;
    clearTimeout(timer);
    return info;
  }
}

export async function startDevserver(args = []) {
  const proc = new LineProcess(process.execPath, [path.join(REPO, 'devserver', 'main.js'), '--port', '0', '--quiet', ...args]);
  const line = await proc.next((l) => l.event === 'listening');
  proc.port = line.port;
  proc.url = line.url;
  return proc;
}

// The browser harness, with request() to send a command and await its reply.
export class Harness extends LineProcess {
  static async start(args = []) {
    const harness = new Harness(process.execPath, [path.join(REPO, 'e2e', 'harness.js'), ...args]);
    const first = await harness.next((l) => l.event === 'ready' || l.event === 'fatal', 60000);
    if (first.event === 'fatal') {
      await harness.stop();
      throw new Error(first.error);
    }
    return harness;
  }

  constructor(...args) {
    super(...args);
    this.nextReq = 1;
  }

  // Resolves with the reply; rejects when the reply is not ok. The reply of
  // a wait comes when the page's own limit runs out at the latest, so the
  // line is awaited 30 s beyond it.
  async request(cmd, timeoutMs = (cmd.timeout_ms ?? DEFAULT_TIMEOUT) + 30000) {
    const req = this.nextReq++;
    this.write({ ...cmd, req });
    const reply = await this.next((l) => l.reply !== undefined && l.req === req, timeoutMs);
    if (!reply.ok) throw Object.assign(new Error(`${cmd.cmd}: ${reply.error}`), { reply });
    return reply;
  }

  async quit() {
    if (!this.exitInfo) this.write({ cmd: 'quit' });
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 10000);
    const info = await this.exited;
    clearTimeout(timer);
    return info;
  }
}

export async function control(server, method, route, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers['content-type'] = 'application/json';
  }
  const res = await fetch(`${server.url}/_control/${route}`, init);
  const value = await res.json();
  if (res.status !== 200) throw new Error(`${method} ${route}: ${res.status} ${JSON.stringify(value)}`);
  return value;
}
