// The HTTP side: the room websockets at /rooms/{code}/ws, the viewer page at
// /{code}, and the test controls under /_control/ (loopback only).

import http from 'node:http';
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { WebSocketServer } from 'ws';
import { Hub } from './hub.js';
import { Journal } from './journal.js';
import { parseRoomCode } from './room-code.js';
import { handleControl, isLoopbackRequest, sendJson } from './control.js';

const PUBLIC_DIR = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'public');
const STATIC = {
  '/static/viewer.js': ['viewer.js', 'text/javascript; charset=utf-8'],
  '/static/viewer.css': ['viewer.css', 'text/css; charset=utf-8'],
};
const WS_PATH = /^\/rooms\/([^/]+)\/ws$/;
const MAX_FRAME = 1 << 20;

// Starts the server; resolves with { port, host, url, hub, journal, close() }.
export async function startServer({
  host = '127.0.0.1',
  port = 0,
  iceServers = [],
  maxGuests = 16,
  resumeGraceMs = 120000,
  control = true,
  log = () => {},
} = {}) {
  const journal = new Journal();
  const hub = new Hub({ journal, iceServers, maxGuests, resumeGraceMs, log });
  const wss = new WebSocketServer({ noServer: true, maxPayload: MAX_FRAME, perMessageDeflate: false });

  const server = http.createServer((req, res) => {
    serveHttp(req, res, { hub, journal, control }).catch((e) => {
      log(`http ${req.method} ${req.url}: ${e.stack || e}`);
      if (!res.headersSent) sendJson(res, 500, { error: String(e.message || e) });
      else res.destroy();
    });
  });

  server.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url, 'http://localhost');
    const match = WS_PATH.exec(url.pathname);
    const code = match ? parseRoomCode(decodeURIComponent(match[1])) : null;
    if (!code) {
      socket.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      const remote = `${req.socket.remoteAddress}:${req.socket.remotePort}`;
      const client = hub.connect(
        {
          send: (text) => ws.send(text),
          close: (c, reason) => ws.close(c, reason),
          terminate: () => ws.terminate(),
        },
        code,
        remote,
      );
      ws.on('message', (data) => hub.receive(client, data.toString('utf8')));
      ws.on('close', (c, reason) => hub.disconnect(client, c, reason.toString('utf8')));
      ws.on('error', (e) => log(`${client.id}: ${e.message}`));
    });
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve();
    });
  });
  const address = server.address();
  const shownHost = address.family === 'IPv6' ? `[${address.address}]` : address.address;
  return {
    host: address.address,
    port: address.port,
    url: `http://${shownHost}:${address.port}`,
    hub,
    journal,
    close: () =>
      new Promise((resolve) => {
        hub.closeAll();
        wss.close();
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}

async function serveHttp(req, res, { hub, journal, control }) {
  const url = new URL(req.url, 'http://localhost');
  if (url.pathname.startsWith('/_control/')) {
    if (!control || !isLoopbackRequest(req)) return sendJson(res, 403, { error: 'control is loopback only' });
    return handleControl(req, res, url, { hub, journal });
  }
  if (req.method !== 'GET' && req.method !== 'HEAD') return sendText(res, 405, 'method not allowed\n');
  if (STATIC[url.pathname]) {
    const [file, type] = STATIC[url.pathname];
    return sendFile(res, file, type);
  }
  if (url.pathname === '/') {
    const wanted = url.searchParams.get('room');
    if (wanted !== null) {
      const code = parseRoomCode(wanted);
      if (code) return redirect(res, `/${code}`);
    }
    return sendIndex(res, hub);
  }
  if (url.pathname === '/favicon.ico') {
    res.writeHead(204);
    return res.end();
  }
  let segment;
  try {
    segment = decodeURIComponent(url.pathname.slice(1));
  } catch {
    return sendText(res, 404, 'not found\n');
  }
  const code = segment.includes('/') ? null : parseRoomCode(segment);
  if (!code) return sendText(res, 404, 'not found\n');
  if (code !== segment) return redirect(res, `/${code}${url.search}`);
  return sendFile(res, 'viewer.html', 'text/html; charset=utf-8');
}

async function sendFile(res, file, type) {
  const body = await readFile(path.join(PUBLIC_DIR, file));
  res.writeHead(200, { 'Content-Type': type, 'Content-Length': body.length, 'Cache-Control': 'no-store' });
  res.end(body);
}

function sendIndex(res, hub) {
  const rooms = hub
    .describeRooms()
    .map((r) => `<li><a href="/${r.code}">${r.code}</a> (${r.guests.length} viewers)</li>`)
    .join('');
  const body = `<!doctype html><html><head><meta charset="utf-8"><title>Velto dev server</title></head><body>
<h1>Velto dev server</h1>
<form action="/" method="get"><label>Room code <input name="room" autofocus></label> <button>Open</button></form>
<ul>${rooms || '<li>no rooms</li>'}</ul></body></html>`;
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
  res.end(body);
}

function redirect(res, location) {
  res.writeHead(302, { Location: location });
  res.end();
}

function sendText(res, status, text) {
  res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8' });
  res.end(text);
}
