// Debian's Firefox ESR driven over WebDriver BiDi, its own remote protocol,
// with the small part of a browser automation library's interface that the
// harness uses (contexts, pages, goto, evaluate, waitForFunction, console
// events). Nothing beyond the installed Firefox and the ws package is
// needed.
//
// The profile is made fresh for every launch. Its preferences let WebRTC
// use loopback, show real host addresses, grant camera and microphone
// (which also stops the hiding of host candidates) and play sound without
// a click; updates, telemetry and plugin downloads are off.

import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import WebSocket from 'ws';

const PREFS = {
  'media.peerconnection.ice.loopback': true,
  'media.peerconnection.ice.obfuscate_host_addresses': false,
  'media.navigator.permission.disabled': true,
  'permissions.default.camera': 1,
  'permissions.default.microphone': 1,
  'media.autoplay.default': 0,
  'media.autoplay.blocking_policy': 0,
  'media.gmp-manager.updateEnabled': false,
  'media.gmp-gmpopenh264.autoupdate': false,
  'app.update.enabled': false,
  'browser.shell.checkDefaultBrowser': false,
  'browser.startup.homepage_override.mstone': 'ignore',
  'datareporting.policy.dataSubmissionEnabled': false,
  'toolkit.telemetry.enabled': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'extensions.update.enabled': false,
  'remote.prefs.recommended': true,
};

class BidiConnection extends EventEmitter {
  constructor(socket) {
    super();
    this.socket = socket;
    this.nextId = 1;
    this.waiting = new Map();
    socket.on('message', (data) => {
      const msg = JSON.parse(String(data));
      if (msg.id !== undefined && this.waiting.has(msg.id)) {
        const { resolve, reject } = this.waiting.get(msg.id);
        this.waiting.delete(msg.id);
        if (msg.type === 'error') reject(new Error(`${msg.error}: ${msg.message}`));
        else resolve(msg.result);
      } else if (msg.type === 'event') {
        this.emit('event', msg);
      }
    });
    socket.on('close', () => {
      for (const { reject } of this.waiting.values()) reject(new Error('firefox closed the connection'));
      this.waiting.clear();
      this.emit('close');
    });
  }

  send(method, params = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.socket.send(JSON.stringify({ id, method, params }));
    });
  }
}

// A value that survives BiDi's serialisation unchanged: JSON text.
function jsonOf(result) {
  if (result.type === 'exception') {
    const details = result.exceptionDetails || {};
    throw new Error(details.text || 'exception in the page');
  }
  const value = result.result;
  if (value.type === 'null' || value.type === 'undefined') return null;
  return JSON.parse(value.value);
}

class BidiPage extends EventEmitter {
  constructor(bidi, context) {
    super();
    this.bidi = bidi;
    this.context = context;
  }

  async goto(url, { timeout = 30000 } = {}) {
    const navigation = this.bidi.send('browsingContext.navigate', { context: this.context, url, wait: 'complete' });
    await withTimeout(navigation, timeout, `navigating to ${url}`);
  }

  // fn: a function (called with arg) or the text of an expression.
  async evaluate(fn, arg) {
    const call = typeof fn === 'function' ? `(${fn})(${JSON.stringify(arg ?? null)})` : `(${fn})`;
    const expression = `Promise.resolve(${call}).then((v) => JSON.stringify(v === undefined ? null : v))`;
    const result = await this.bidi.send('script.evaluate', {
      expression,
      target: { context: this.context },
      awaitPromise: true,
      resultOwnership: 'none',
    });
    return jsonOf(result);
  }

  async waitForFunction(fn, arg, { timeout = 30000 } = {}) {
    const end = Date.now() + timeout;
    for (;;) {
      if (await this.evaluate(fn, arg).catch(() => false)) return;
      if (Date.now() >= end) throw new Error(`timeout after ${timeout} ms waiting for a page function`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }

  async screenshot({ path: file }) {
    const result = await this.bidi.send('browsingContext.captureScreenshot', { context: this.context });
    writeFileSync(file, Buffer.from(result.data, 'base64'));
  }
}

class BidiContext {
  constructor(browser, userContext) {
    this.browser = browser;
    this.userContext = userContext;
    this.pages = [];
  }

  // Firefox grants through its preferences (see PREFS).
  async grantPermissions() {}

  async newPage() {
    const { context } = await this.browser.bidi.send('browsingContext.create', {
      type: 'tab',
      userContext: this.userContext,
    });
    const page = new BidiPage(this.browser.bidi, context);
    this.browser.pages.set(context, page);
    this.pages.push(page);
    return page;
  }

  async close() {
    for (const page of this.pages) this.browser.pages.delete(page.context);
    await this.browser.bidi.send('browser.removeUserContext', { userContext: this.userContext });
  }
}

class BidiBrowser extends EventEmitter {
  constructor(child, bidi, profile, version) {
    super();
    this.child = child;
    this.bidi = bidi;
    this.profile = profile;
    this.versionText = version;
    this.pages = new Map(); // browsing context id -> page
    bidi.on('event', (msg) => this.onEvent(msg));
    bidi.on('close', () => this.emit('disconnected'));
  }

  version() {
    return this.versionText;
  }

  onEvent(msg) {
    if (msg.method !== 'log.entryAdded') return;
    const entry = msg.params;
    const page = this.pages.get(entry.source && entry.source.context);
    if (!page) return;
    if (entry.type === 'javascript') {
      page.emit('pageerror', new Error(entry.text));
    } else {
      page.emit('console', { type: () => entry.method || entry.level, text: () => entry.text });
    }
  }

  async newContext() {
    const { userContext } = await this.bidi.send('browser.createUserContext', {});
    return new BidiContext(this, userContext);
  }

  async close() {
    await this.bidi.send('browser.close', {}).catch(() => {});
    await new Promise((resolve) => {
      if (this.child.exitCode !== null) return resolve();
      const timer = setTimeout(() => {
        this.child.kill('SIGKILL');
        resolve();
      }, 10000);
      this.child.once('exit', () => {
        clearTimeout(timer);
        resolve();
      });
    });
    rmSync(this.profile, { recursive: true, force: true });
  }
}

function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timeout after ${ms} ms ${what}`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

export async function launchFirefox({ executablePath, timeout = 90000 }) {
  const profile = mkdtempSync(path.join(os.tmpdir(), 'velto-firefox-'));
  const prefs = Object.entries(PREFS).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`);
  writeFileSync(path.join(profile, 'user.js'), prefs.join(''));
  const child = spawn(
    executablePath,
    ['--headless', '--no-remote', '--profile', profile, '--remote-debugging-port=0', 'about:blank'],
    { stdio: ['ignore', 'ignore', 'pipe'] },
  );
  try {
    const url = await withTimeout(
      new Promise((resolve, reject) => {
        const lines = createInterface({ input: child.stderr });
        lines.on('line', (line) => {
          const m = /WebDriver BiDi listening on (ws:\/\/\S+)/.exec(line);
          if (m) resolve(m[1]);
        });
        child.once('exit', (code) => reject(new Error(`firefox ended (${code}) before its remote agent listened`)));
        child.once('error', reject);
      }),
      timeout,
      'for firefox to start',
    );
    const socket = new WebSocket(`${url}/session`);
    await new Promise((resolve, reject) => {
      socket.once('open', resolve);
      socket.once('error', reject);
    });
    const bidi = new BidiConnection(socket);
    const session = await bidi.send('session.new', { capabilities: { alwaysMatch: { acceptInsecureCerts: true } } });
    await bidi.send('session.subscribe', { events: ['log.entryAdded'] });
    const caps = session.capabilities || {};
    return new BidiBrowser(child, bidi, profile, `${caps.browserName || 'firefox'} ${caps.browserVersion || ''}`.trim());
  } catch (e) {
    child.kill('SIGKILL');
    rmSync(profile, { recursive: true, force: true });
    throw e;
  }
}
