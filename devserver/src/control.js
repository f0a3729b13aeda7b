// Test controls: read what the server saw, wait for it to happen, and make
// the server misbehave. Served on loopback only, to requests that name a
// loopback host (so that a web page cannot reach it by DNS rebinding), and
// changes only through POST bodies of type application/json (which a page
// of another origin cannot send without asking first).

import { parseRoomCode } from './room-code.js';

const MAX_BODY = 1 << 20;
const MAX_WAIT_MS = 120000;

export function sendJson(res, status, value) {
  res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
  res.end(JSON.stringify(value));
}

function isLoopbackAddress(address) {
  if (!address) return false;
  const v4 = address.startsWith('::ffff:') ? address.slice(7) : address;
  return v4.startsWith('127.') || address === '::1';
}

export function isLoopbackRequest(req) {
  if (!isLoopbackAddress(req.socket.remoteAddress)) return false;
  const host = (req.headers.host || '').toLowerCase();
  const name = host.startsWith('[') ? host.slice(0, host.indexOf(']') + 1) : host.split(':')[0];
  return name === 'localhost' || name === '[::1]' || /^127\.\d+\.\d+\.\d+$/.test(name);
}

class BadRequest extends Error {}

async function readJson(req) {
  const type = (req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
  if (type !== 'application/json') throw new BadRequest('the body must be application/json');
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > MAX_BODY) throw new BadRequest('body too large');
    chunks.push(chunk);
  }
  const text = Buffer.concat(chunks).toString('utf8');
  if (text.trim() === '') return {};
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new BadRequest(`bad json: ${e.message}`);
  }
}

function roomOf(value) {
  if (value === undefined || value === null) return undefined;
  const code = parseRoomCode(String(value));
  if (!code) throw new BadRequest('invalid room code');
  return code;
}

// The clients a drop or send is for: room plus peer_id, role or client.
function targets(hub, body) {
  const chosen = hub.select({
    room: roomOf(body.room),
    peer_id: body.peer_id,
    role: body.role,
    client: body.client,
  });
  if (body.peer_id === undefined && body.role === undefined && body.client === undefined) {
    throw new BadRequest('name the target: peer_id, role ("host", "guest", "all") or client');
  }
  return chosen;
}

function eventFilter(params) {
  const room = params.has('room') ? roomOf(params.get('room')) : undefined;
  const fields = ['client', 'kind', 't', 'role', 'peer_id'];
  const wanted = fields.filter((f) => params.has(f)).map((f) => [f, new Set(params.get(f).split(','))]);
  return (event) =>
    (room === undefined || event.room === room) && wanted.every(([f, values]) => values.has(String(event[f])));
}

export async function handleControl(req, res, url, { hub, journal }) {
  try {
    const route = `${req.method} ${url.pathname}`;
    const params = url.searchParams;
    switch (route) {
      case 'GET /_control/rooms':
        return sendJson(res, 200, { rooms: hub.describeRooms() });
      case 'GET /_control/clients': {
        const room = params.has('room') ? roomOf(params.get('room')) : undefined;
        return sendJson(res, 200, { clients: hub.describeClients(room) });
      }
      case 'GET /_control/telemetry': {
        const room = params.has('room') ? roomOf(params.get('room')) : undefined;
        return sendJson(res, 200, { rows: journal.rows.filter((r) => room === undefined || r.room === room) });
      }
      case 'GET /_control/events': {
        const since = Number.parseInt(params.get('since') ?? '0', 10);
        const wait = Math.min(MAX_WAIT_MS, Number.parseInt(params.get('wait') ?? '0', 10) || 0);
        if (!Number.isFinite(since)) throw new BadRequest('since is a number');
        const events = await journal.waitFor(since, eventFilter(params), wait);
        return sendJson(res, 200, { events, last: journal.seq });
      }
      case 'GET /_control/faults':
        return sendJson(res, 200, { faults: hub.faults.list });
      case 'POST /_control/faults': {
        const body = await readJson(req);
        let fault;
        try {
          fault = hub.faults.arm(body);
        } catch (e) {
          throw new BadRequest(e.message);
        }
        return sendJson(res, 200, { ok: true, fault });
      }
      case 'DELETE /_control/faults':
        hub.faults.clear();
        return sendJson(res, 200, { ok: true });
      case 'POST /_control/drop': {
        const body = await readJson(req);
        const chosen = targets(hub, body);
        for (const client of chosen) {
          journal.record('drop_injected', client, { how: body.how ?? 'terminate' });
          if (body.how === 'close') hub.close(client, body.code ?? 1000, body.reason ?? '');
          else hub.terminate(client);
        }
        return sendJson(res, 200, { dropped: chosen.map((c) => c.id) });
      }
      case 'POST /_control/send': {
        const body = await readJson(req);
        let text;
        if (typeof body.text === 'string') text = body.text;
        else if (body.json !== undefined) text = JSON.stringify(body.json);
        else throw new BadRequest('give "text" or "json"');
        const chosen = targets(hub, body);
        for (const client of chosen) hub.sendText(client, text);
        return sendJson(res, 200, { sent: chosen.map((c) => c.id) });
      }
      case 'POST /_control/reset': {
        await readJson(req);
        journal.clear();
        hub.faults.clear();
        return sendJson(res, 200, { ok: true, last: journal.seq });
      }
      default:
        return sendJson(res, 404, { error: `no control ${route}` });
    }
  } catch (e) {
    if (e instanceof BadRequest) return sendJson(res, 400, { error: e.message });
    throw e;
  }
}
