// Scripted websocket clients and control calls for the server's tests.

import WebSocket from 'ws';
import { startServer } from '../src/server.js';

const DEFAULT_TIMEOUT = 10000;

export async function withServer(options, body) {
  const server = await startServer({ port: 0, ...options });
  try {
    return await body(server);
  } finally {
    await server.close();
  }
}

// A websocket client that queues what it receives, so a test can await the
// next message of a kind.
export class ScriptedClient {
  static async open(server, room) {
    const client = new ScriptedClient(new WebSocket(`ws://127.0.0.1:${server.port}/rooms/${room}/ws`));
    await new Promise((resolve, reject) => {
      client.ws.once('open', resolve);
      client.ws.once('error', reject);
    });
    return client;
  }

  constructor(ws) {
    this.ws = ws;
    this.queue = [];
    this.waiters = [];
    this.closeInfo = null;
    this.closeWaiters = [];
    ws.on('message', (data) => {
      const text = data.toString('utf8');
      let value = text;
      try {
        value = JSON.parse(text);
      } catch {
        // kept as text (a keep-alive or a broken frame)
      }
      this.queue.push(value);
      this.wake();
    });
    ws.on('close', (code, reason) => {
      this.closeInfo = { code, reason: reason.toString('utf8') };
      for (const w of this.closeWaiters) w(this.closeInfo);
      this.closeWaiters = [];
      this.wake();
    });
    ws.on('error', () => {});
  }

  wake() {
    for (const waiter of [...this.waiters]) waiter();
  }

  send(msg) {
    this.ws.send(typeof msg === 'string' ? msg : JSON.stringify(msg));
  }

  // The next queued message that matches (a "t" value or a predicate);
  // messages that do not match stay queued.
  next(match = () => true, timeoutMs = DEFAULT_TIMEOUT) {
    const test = typeof match === 'string' ? (m) => m && m.t === match : match;
    return new Promise((resolve, reject) => {
      const look = () => {
        const index = this.queue.findIndex(test);
        if (index >= 0) {
          done();
          resolve(this.queue.splice(index, 1)[0]);
        } else if (this.closeInfo) {
          done();
          reject(new Error(`closed (${this.closeInfo.code}) while waiting; queued: ${JSON.stringify(this.queue)}`));
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`timed out waiting; queued: ${JSON.stringify(this.queue)}`));
      }, timeoutMs);
      const done = () => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== look);
      };
      this.waiters.push(look);
      look();
    });
  }

  closed(timeoutMs = DEFAULT_TIMEOUT) {
    if (this.closeInfo) return Promise.resolve(this.closeInfo);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('not closed')), timeoutMs);
      this.closeWaiters.push((info) => {
        clearTimeout(timer);
        resolve(info);
      });
    });
  }

  close() {
    this.ws.close();
    return this.closed();
  }

  terminate() {
    this.ws.terminate();
    return this.closed();
  }
}

export function hostHello(extra = {}) {
  return { t: 'hello', name: 'Host', role: 'host', v: 1, fps: 30, width: 1280, height: 720, ...extra };
}

export function guestHello(name, extra = {}) {
  return { t: 'hello', name, role: 'guest', v: 1, client: 'test', ...extra };
}

// Opens a host and waits for its welcome.
export async function joinHost(server, room, extra) {
  const host = await ScriptedClient.open(server, room);
  host.send(hostHello(extra));
  host.welcome = await host.next('welcome');
  return host;
}

export async function joinGuest(server, room, name, extra) {
  const guest = await ScriptedClient.open(server, room);
  guest.send(guestHello(name, extra));
  guest.welcome = await guest.next('welcome');
  return guest;
}

export async function control(server, method, path, body, headers = {}) {
  const init = { method, headers: { ...headers } };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers['content-type'] ??= 'application/json';
  }
  const res = await fetch(`http://127.0.0.1:${server.port}/_control/${path}`, init);
  return { status: res.status, body: await res.json() };
}

// Waits until the journal holds `count` events that pass `filter`.
export async function eventsUntil(server, filter, count, timeoutMs = DEFAULT_TIMEOUT) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const events = server.journal.after(0, filter);
    if (events.length >= count) return events;
    const left = deadline - Date.now();
    if (left <= 0) throw new Error(`only ${events.length} of ${count} events`);
    await server.journal.waitFor(events.length ? events.at(-1).seq : 0, filter, left);
  }
}
