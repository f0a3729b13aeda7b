#!/usr/bin/env node
// Browser harness for end-to-end tests: drives Debian's Chromium (headless,
// through playwright-core, which downloads no browser) or, with --browser
// firefox, Debian's Firefox ESR (headless, over its own WebDriver BiDi
// remote protocol: e2e/lib/bidi.js), and reports what the pages it opens see. A test starts it as a child process and talks to it in
// JSON lines: commands on standard input, replies and events on standard
// output. Logs go to standard error. See e2e/README.md for the commands.
//
// It must run inside a loopback-only network namespace (e2e/netns-run):
// WebRTC on 127.0.0.1 needs it, and nothing a page does can leave the machine.

import { readFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import { createInterface } from 'node:readline';
import { parseArgs } from 'node:util';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { launchFirefox } from './lib/bidi.js';

const FIXTURES = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures');
const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--allow-loopback-in-peer-connection',
  // The viewer plays sound without a click.
  '--autoplay-policy=no-user-gesture-required',
];
const DEFAULT_TIMEOUT_MS = 30000;

const { values: opts } = parseArgs({
  options: {
    browser: { type: 'string', default: 'chromium' },
    chromium: { type: 'string', default: process.env.VELTO_CHROMIUM || '/usr/bin/chromium' },
    firefox: { type: 'string', default: process.env.VELTO_FIREFOX || '/usr/bin/firefox-esr' },
    'allow-host-network': { type: 'boolean', default: false },
  },
});

function emit(value) {
  process.stdout.write(`${JSON.stringify(value)}\n`);
}

function log(text) {
  process.stderr.write(`[harness] ${text}\n`);
}

// Interfaces of this process's network namespace, from the kernel's own list
// (sysfs may still show the parent namespace's).
function networkInterfaces() {
  return readFileSync('/proc/net/dev', 'utf8')
    .split('\n')
    .slice(2)
    .map((line) => line.split(':')[0].trim())
    .filter(Boolean);
}

const outside = networkInterfaces().filter((name) => name !== 'lo');
if (outside.length && !opts['allow-host-network']) {
  const error = `not in a loopback-only network namespace (found ${outside.join(', ')}); run it through e2e/netns-run`;
  emit({ event: 'fatal', error });
  log(error);
  process.exit(2);
}

let browser;
const executable = opts.browser === 'firefox' ? opts.firefox : opts.chromium;
try {
  if (opts.browser === 'firefox') browser = await launchFirefox({ executablePath: opts.firefox });
  else if (opts.browser !== 'chromium') throw new Error(`unknown browser ${opts.browser}`);
  else browser = await chromium.launch({
    executablePath: opts.chromium,
    headless: true,
    chromiumSandbox: false,
    args: CHROMIUM_FLAGS,
    // The harness ends the browser itself, on every way out.
    handleSIGINT: false,
    handleSIGTERM: false,
    handleSIGHUP: false,
  });
} catch (e) {
  emit({ event: 'fatal', error: `cannot start ${executable}: ${e.message}` });
  process.exit(1);
}

const pages = new Map(); // id -> { context, page }

// Pages of e2e/fixtures/ (stand-ins for the parts a test replaces), served
// on loopback like the pages they talk to.
const fixtureServer = http.createServer((req, res) => {
  const name = new URL(req.url, 'http://x').pathname.slice(1);
  if (!/^[a-z0-9-]+\.html$/.test(name)) {
    res.writeHead(name === 'favicon.ico' ? 204 : 404);
    return res.end();
  }
  readFile(path.join(FIXTURES, name)).then(
    (body) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(body);
    },
    () => {
      res.writeHead(404);
      res.end();
    },
  );
});
await new Promise((resolve) => fixtureServer.listen(0, '127.0.0.1', resolve));
const fixtureOrigin = `http://127.0.0.1:${fixtureServer.address().port}`;
let quitting = false;

browser.on('disconnected', () => {
  if (quitting) return;
  emit({ event: 'browser_closed' });
  process.exit(1);
});

async function quit(code = 0) {
  if (quitting) return;
  quitting = true;
  await browser.close().catch(() => {});
  process.exit(code);
}

process.on('SIGTERM', () => quit(0));
process.on('SIGINT', () => quit(0));
process.on('SIGHUP', () => quit(0));
process.on('uncaughtException', (e) => {
  emit({ event: 'fatal', error: String(e.stack || e) });
  quit(1);
});

function pageOf(cmd) {
  const entry = pages.get(cmd.id);
  if (!entry) throw new Error(`no page ${JSON.stringify(cmd.id)}`);
  return entry.page;
}

// The page's URL with name and password in the fragment, where the viewer
// page reads them (and the server never sees them).
function pageUrl(cmd) {
  let url;
  if (cmd.fixture !== undefined) {
    if (typeof cmd.fixture !== 'string' || !/^[a-z0-9-]+$/.test(cmd.fixture)) throw new Error('bad fixture name');
    url = new URL(`${fixtureOrigin}/${cmd.fixture}.html`);
    for (const [k, v] of Object.entries(cmd.params ?? {})) url.searchParams.set(k, String(v));
  } else if (typeof cmd.url === 'string') {
    url = new URL(cmd.url);
  } else {
    throw new Error('open needs a "url" or a "fixture"');
  }
  const fragment = new URLSearchParams(url.hash.slice(1));
  if (cmd.name !== undefined) fragment.set('name', cmd.name);
  if (cmd.pass !== undefined) fragment.set('pass', cmd.pass);
  url.hash = fragment.toString();
  return url.toString();
}

const commands = {
  async open(cmd) {
    if (typeof cmd.id !== 'string' || !cmd.id) throw new Error('open needs an "id"');
    if (pages.has(cmd.id)) throw new Error(`page ${cmd.id} is open already`);
    const url = new URL(pageUrl(cmd));
    const context = await browser.newContext();
    // Also what lets the page's host candidates show real addresses.
    await context.grantPermissions(['camera', 'microphone'], { origin: url.origin });
    // A script of the caller's, run in the page before the page's own.
    if (typeof cmd.init === 'string') await context.addInitScript({ content: cmd.init });
    const page = await context.newPage();
    pages.set(cmd.id, { context, page });
    page.on('console', (m) => emit({ event: 'console', id: cmd.id, type: m.type(), text: m.text() }));
    page.on('pageerror', (e) => emit({ event: 'pageerror', id: cmd.id, text: String(e.stack || e) }));
    page.on('crash', () => emit({ event: 'crash', id: cmd.id }));
    const timeout = cmd.timeout_ms ?? DEFAULT_TIMEOUT_MS;
    await page.goto(url.toString(), { timeout });
    await page.waitForFunction(() => typeof window.veltoState === 'function', null, { timeout });
    return { url: url.toString() };
  },

  async state(cmd) {
    return { state: await pageOf(cmd).evaluate(() => window.veltoState()) };
  },

  // Waits until the JavaScript expression `until`, over the page's state `s`,
  // is true; gives that state.
  async wait(cmd) {
    const page = pageOf(cmd);
    if (typeof cmd.until !== 'string') throw new Error('wait needs "until", an expression over s');
    const timeout = cmd.timeout_ms ?? DEFAULT_TIMEOUT_MS;
    // The state comes from getStats, which is asynchronous, so the page
    // polls it itself.
    const result = await page.evaluate(
      async ({ expr, timeout, poll }) => {
        // eslint-disable-next-line no-new-func
        const test = new Function('s', `return (${expr});`);
        const end = Date.now() + timeout;
        for (;;) {
          const s = await window.veltoState();
          if (test(s)) return { met: true, state: s };
          if (Date.now() >= end) return { met: false, state: s };
          await new Promise((resolve) => setTimeout(resolve, poll));
        }
      },
      { expr: cmd.until, timeout, poll: cmd.poll_ms ?? 100 },
    );
    if (!result.met) {
      throw Object.assign(new Error(`timeout after ${timeout} ms waiting for ${cmd.until}`), { state: result.state });
    }
    return { state: result.state };
  },

  async eval(cmd) {
    if (typeof cmd.js !== 'string') throw new Error('eval needs "js"');
    return { value: (await pageOf(cmd).evaluate(cmd.js)) ?? null };
  },

  async screenshot(cmd) {
    if (typeof cmd.path !== 'string') throw new Error('screenshot needs "path"');
    await pageOf(cmd).screenshot({ path: cmd.path });
    return { path: cmd.path };
  },

  async close(cmd) {
    pageOf(cmd);
    const { context } = pages.get(cmd.id);
    pages.delete(cmd.id);
    await context.close();
    return {};
  },

  // The page's renderer dies as in a killed browser: no goodbye on the
  // signaling socket, no close of the peer connection.
  async crash(cmd) {
    pageOf(cmd);
    const { context, page } = pages.get(cmd.id);
    const cdp = await context.newCDPSession(page);
    const crashed = new Promise((resolve) => page.once('crash', resolve));
    cdp.send('Page.crash').catch(() => {});
    await crashed;
    return {};
  },

  async list() {
    return { ids: [...pages.keys()] };
  },

  async quit() {
    setImmediate(() => quit(0));
    return {};
  },
};

async function run(line) {
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch (e) {
    return emit({ reply: null, ok: false, error: `bad json: ${e.message}` });
  }
  const head = { reply: cmd.cmd ?? null };
  if (cmd.req !== undefined) head.req = cmd.req;
  if (cmd.id !== undefined) head.id = cmd.id;
  const handler = Object.hasOwn(commands, cmd.cmd) ? commands[cmd.cmd] : null;
  if (!handler) return emit({ ...head, ok: false, error: `unknown command ${JSON.stringify(cmd.cmd)}` });
  try {
    emit({ ...head, ok: true, ...(await handler(cmd)) });
  } catch (e) {
    const reply = { ...head, ok: false, error: String(e.message || e) };
    if (e.state !== undefined) reply.state = e.state;
    emit(reply);
  }
}

emit({ event: 'ready', pid: process.pid, browser: browser.version() });

// Commands run as they come; replies carry the command's "req" and "id".
const input = createInterface({ input: process.stdin });
input.on('line', (line) => {
  if (line.trim()) run(line);
});
input.on('close', () => quit(0));
