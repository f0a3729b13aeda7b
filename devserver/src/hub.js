// Rooms and their members. The first client that says hello as host in a
// room becomes its host; guests join rooms that have one. The server relays
// the negotiation between the host and each guest and keeps the room for a
// while when the host's connection drops, so that the host can take it back
// with its resume token.

import { randomBytes, timingSafeEqual, createHash } from 'node:crypto';
import { readClientMessage } from './messages.js';
import { Faults } from './faults.js';

const KEEPALIVE_TEXTS = new Set(['ping', 'pong']);
const NAME_LIMIT = 64;

// Compares two secrets without leaking where they differ.
function sameSecret(a, b) {
  if (typeof a !== 'string' || typeof b !== 'string') return false;
  const ha = createHash('sha256').update(a).digest();
  const hb = createHash('sha256').update(b).digest();
  return timingSafeEqual(ha, hb);
}

const newPeerId = () => randomBytes(6).toString('hex');
const newToken = () => randomBytes(24).toString('base64url');
const unixSeconds = () => Math.floor(Date.now() / 1000);

function peerInfo(member) {
  const info = { id: member.peerId, name: member.name, role: member.role };
  if (member.clientLabel !== undefined) info.client = member.clientLabel;
  return info;
}

export class Hub {
  constructor({ journal, iceServers = [], maxGuests = 16, resumeGraceMs = 120000, log = () => {} }) {
    this.journal = journal;
    this.iceServers = iceServers;
    this.maxGuests = maxGuests;
    this.resumeGraceMs = resumeGraceMs;
    this.log = log;
    this.rooms = new Map();
    this.clients = new Map();
    this.faults = new Faults();
    this.nextClient = 1;
  }

  // --- connections -------------------------------------------------------

  // `socket` has send(text), close(code, reason) and terminate().
  connect(socket, roomCode, remote) {
    const client = {
      id: `c${this.nextClient++}`,
      socket,
      room: roomCode,
      remote,
      role: null,
      peerId: null,
      name: null,
      member: null,
      open: true,
      openedAt: Date.now(),
      closedAt: null,
      received: [],
      sent: [],
    };
    this.clients.set(client.id, client);
    this.journal.record('open', client, { remote });
    return client;
  }

  // A frame arrived from the client.
  receive(client, text) {
    if (!client.open) return;
    pushBounded(client.received, { at: Date.now(), text });
    let parsed = null;
    if (!KEEPALIVE_TEXTS.has(text)) {
      parsed = readClientMessage(text);
    }
    this.journal.record('recv', client, { text, t: parsed && parsed.msg ? parsed.msg.t : undefined });
    if (text === 'ping') return this.sendText(client, 'pong');
    if (text === 'pong') return;
    if (parsed.error) return this.sendError(client, parsed.error);
    const msg = parsed.msg;
    switch (msg.t) {
      case 'hello':
        return this.onHello(client, msg);
      case 'obs':
        return this.onObs(client, msg, [msg]);
      case 'obs_batch':
        return this.onObs(client, msg, msg.rows);
      default:
        break;
    }
    if (!client.member) return this.sendError(client, 'hello first');
    switch (msg.t) {
      case 'offer':
      case 'answer':
      case 'ice':
      case 'ice_need':
        return this.relay(client, msg);
      case 'kick':
        return this.onKick(client, msg);
      case 'bye':
        return this.onBye(client);
    }
  }

  // The client's connection has ended.
  disconnect(client, code, reason) {
    if (!client.open) return;
    client.open = false;
    client.closedAt = Date.now();
    this.journal.record('close', client, { code, reason });
    this.forgetOldClients();
    const member = client.member;
    if (!member) return;
    const room = this.rooms.get(client.room);
    client.member = null;
    if (!room) return;
    if (member.role === 'host') {
      if (room.host === member && member.client === client) this.hostAway(room);
    } else if (member.client === client) {
      this.removeGuest(room, member);
    }
  }

  // Closed connections stay visible to the controls, up to a limit.
  forgetOldClients() {
    let closed = 0;
    for (const c of this.clients.values()) if (!c.open) closed += 1;
    for (const [id, c] of this.clients) {
      if (closed <= CLOSED_CLIENT_LIMIT) break;
      if (!c.open) {
        this.clients.delete(id);
        closed -= 1;
      }
    }
  }

  // --- sending -----------------------------------------------------------

  sendText(client, text) {
    if (!client.open) return;
    pushBounded(client.sent, { at: Date.now(), text });
    let t;
    if (text.startsWith('{')) {
      try {
        t = JSON.parse(text).t;
      } catch {
        t = undefined;
      }
    }
    this.journal.record('send', client, { text, t });
    client.socket.send(text);
  }

  send(client, msg) {
    this.sendText(client, JSON.stringify(msg));
  }

  sendError(client, message, retryAfter) {
    const msg = { t: 'error', message };
    if (retryAfter !== undefined && retryAfter !== null) msg.retry_after = retryAfter;
    this.send(client, msg);
  }

  // Sends an error and closes the connection: the answer to a refused hello.
  refuse(client, message, retryAfter) {
    this.sendError(client, message, retryAfter);
    this.close(client, 4003, 'refused');
  }

  close(client, code = 1000, reason = '') {
    if (!client.open) return;
    client.socket.close(code, reason);
  }

  terminate(client) {
    if (!client.open) return;
    client.socket.terminate();
  }

  members(room) {
    const list = [];
    if (room.host && room.host.client) list.push(room.host);
    for (const guest of room.guests.values()) list.push(guest);
    return list;
  }

  announce(room, msg, except) {
    for (const member of this.members(room)) {
      if (member !== except && member.client) this.send(member.client, msg);
    }
  }

  // --- hello -------------------------------------------------------------

  onHello(client, msg) {
    if (client.member || client.helloSeen) return this.sendError(client, 'already joined');
    client.helloSeen = true;
    client.role = msg.role;
    client.name = msg.name;
    const fault = this.faults.take(client.room, msg.role);
    if (fault) {
      this.journal.record('fault', client, { fault });
      if (this.applyHelloFault(client, msg, fault)) return;
    }
    this.admit(client, msg);
  }

  // Returns true when the fault took the hello's place.
  applyHelloFault(client, msg, fault) {
    switch (fault.fault) {
      case 'delay_welcome':
        setTimeout(() => {
          if (client.open) this.admit(client, msg);
        }, fault.ms ?? 1000);
        return true;
      case 'withhold_welcome':
        return true;
      case 'error':
        this.sendError(client, fault.message ?? 'server error', fault.retry_after);
        if (fault.close !== false) this.close(client, 4003, 'refused');
        return true;
      case 'full':
        this.refuse(client, `room ${client.room} is full`, fault.retry_after);
        return true;
      case 'malformed':
        this.sendText(client, fault.text ?? '{"t":"welcome","peer_id":');
        return true;
      case 'drop':
        if (fault.how === 'close') this.close(client, fault.code ?? 1011, 'dropped');
        else this.terminate(client);
        return true;
      default:
        return false;
    }
  }

  admit(client, msg) {
    if (msg.role === 'host') this.admitHost(client, msg);
    else this.admitGuest(client, msg);
  }

  admitHost(client, msg) {
    const code = client.room;
    let room = this.rooms.get(code);
    if (room && room.host) {
      const host = room.host;
      if (!sameSecret(msg.resume, room.resumeToken)) {
        const retry = host.client ? undefined : Math.max(1, Math.ceil((room.awayUntil - Date.now()) / 1000));
        return this.refuse(client, `room ${code} has a host`, retry);
      }
      // The host is back. A connection it left behind (the host saw it fail
      // before the server did) is replaced without telling the guests.
      if (host.client && host.client !== client) {
        const old = host.client;
        old.member = null;
        this.close(old, 4000, 'replaced');
      }
      clearTimeout(room.awayTimer);
      room.awayTimer = null;
      room.awayUntil = null;
      this.log(`room ${code}: host ${host.peerId} resumed`);
    } else {
      room = {
        code,
        host: null,
        guests: new Map(),
        password: null,
        live: null,
        session: randomBytes(16).toString('hex'),
        started: unixSeconds(),
        resumeToken: null,
        awayTimer: null,
        awayUntil: null,
      };
      this.rooms.set(code, room);
      room.host = { peerId: newPeerId(), role: 'host', client: null };
      this.log(`room ${code}: opened by host ${room.host.peerId}`);
    }
    const host = room.host;
    host.name = msg.name.slice(0, NAME_LIMIT);
    host.clientLabel = msg.client;
    host.client = client;
    client.member = host;
    client.peerId = host.peerId;
    room.password = msg.pass ?? null;
    if (msg.fps !== undefined && msg.width !== undefined && msg.height !== undefined) {
      room.live = { fps: msg.fps, width: msg.width, height: msg.height };
    }
    // A new token with every welcome: one that leaked from an older
    // connection cannot take the room.
    room.resumeToken = newToken();
    this.send(client, {
      t: 'welcome',
      peer_id: host.peerId,
      room: code,
      role: 'host',
      peers: [...room.guests.values()].map(peerInfo),
      ice: { ice_servers: this.iceServers },
      session: room.session,
      started: room.started,
      resume: room.resumeToken,
      resume_exp: unixSeconds() + Math.ceil(this.resumeGraceMs / 1000),
    });
    if (room.live) {
      for (const guest of room.guests.values()) this.send(guest.client, { t: 'live', ...room.live });
    }
  }

  admitGuest(client, msg) {
    const code = client.room;
    const room = this.rooms.get(code);
    if (!room || !room.host) return this.refuse(client, `room ${code} is not live`, 2);
    if (room.password !== null && !sameSecret(msg.pass, room.password)) {
      return this.refuse(client, 'wrong password');
    }
    if (room.guests.size >= this.maxGuests) return this.refuse(client, `room ${code} is full`);
    const guest = {
      peerId: newPeerId(),
      role: 'guest',
      name: msg.name.slice(0, NAME_LIMIT),
      clientLabel: msg.client,
      client,
    };
    const others = this.members(room);
    room.guests.set(guest.peerId, guest);
    client.member = guest;
    client.peerId = guest.peerId;
    const welcome = {
      t: 'welcome',
      peer_id: guest.peerId,
      room: code,
      role: 'guest',
      peers: (room.host.client ? [room.host] : []).concat([...room.guests.values()].filter((g) => g !== guest)).map(peerInfo),
      ice: { ice_servers: this.iceServers },
      session: room.session,
      started: room.started,
    };
    if (room.live) welcome.live = room.live;
    this.send(client, welcome);
    for (const member of others) this.send(member.client, { t: 'peer_joined', peer: peerInfo(guest) });
    this.log(`room ${code}: guest ${guest.peerId} joined`);
  }

  // --- leaving -----------------------------------------------------------

  hostAway(room) {
    room.host.client = null;
    room.awayUntil = Date.now() + this.resumeGraceMs;
    clearTimeout(room.awayTimer);
    room.awayTimer = setTimeout(() => this.closeRoom(room, 'host did not come back'), this.resumeGraceMs);
    room.awayTimer.unref?.();
    this.log(`room ${room.code}: host away, kept for ${this.resumeGraceMs} ms`);
  }

  closeRoom(room, why) {
    if (this.rooms.get(room.code) !== room) return;
    clearTimeout(room.awayTimer);
    this.rooms.delete(room.code);
    const hostId = room.host.peerId;
    if (room.host.client) room.host.client.member = null;
    for (const guest of room.guests.values()) {
      guest.client.member = null;
      this.send(guest.client, { t: 'peer_left', peer_id: hostId });
      this.close(guest.client, 1000, 'room closed');
    }
    room.guests.clear();
    this.log(`room ${room.code}: closed (${why})`);
  }

  removeGuest(room, guest) {
    if (room.guests.get(guest.peerId) !== guest) return;
    room.guests.delete(guest.peerId);
    if (guest.client) guest.client.member = null;
    this.announce(room, { t: 'peer_left', peer_id: guest.peerId });
    this.log(`room ${room.code}: guest ${guest.peerId} left`);
  }

  onBye(client) {
    const room = this.rooms.get(client.room);
    const member = client.member;
    if (!room) return;
    if (member.role === 'host') this.closeRoom(room, 'host said bye');
    else this.removeGuest(room, member);
  }

  onKick(client, msg) {
    const room = this.rooms.get(client.room);
    if (client.member.role !== 'host') return this.sendError(client, 'only the host can kick');
    const guest = room.guests.get(msg.peer_id);
    if (!guest) return this.journal.record('drop', client, { why: 'kick of an unknown peer', to: msg.peer_id });
    const target = guest.client;
    this.removeGuest(room, guest);
    this.sendError(target, 'kicked');
    this.close(target, 4001, 'kicked');
  }

  // --- negotiation -------------------------------------------------------

  relay(client, msg) {
    const room = this.rooms.get(client.room);
    const from = client.member;
    let target = null;
    if (from.role === 'host') {
      target = room.guests.get(msg.to) ?? null;
    } else if (room.host && room.host.peerId === msg.to && room.host.client) {
      // Guests negotiate with the host only, never with each other.
      target = room.host;
    }
    if (!target) return this.journal.record('drop', client, { why: `${msg.t} for an unknown peer`, to: msg.to });
    const out = { t: msg.t, from: from.peerId };
    for (const [key, value] of Object.entries(msg)) {
      if (key !== 't' && key !== 'to') out[key] = value;
    }
    this.send(target.client, out);
  }

  // --- telemetry ---------------------------------------------------------

  onObs(client, msg, rows) {
    for (const row of rows) {
      this.journal.addRow({
        at: Date.now(),
        client: client.id,
        room: client.room,
        batch: msg.t === 'obs_batch',
        session: msg.session,
        event: row.event,
        fingerprint: row.fingerprint ?? null,
        msg: row.msg ?? null,
        release: msg.release ?? null,
        os: msg.os ?? null,
      });
    }
  }

  // --- for the control endpoint ------------------------------------------

  // Clients chosen by room and by peer id, role ("host", "guest", "all") or connection id.
  select({ room, peer_id: peerId, role, client: clientId } = {}) {
    const code = room ?? null;
    return [...this.clients.values()].filter(
      (c) =>
        c.open &&
        (code === null || c.room === code) &&
        (peerId === undefined || c.peerId === peerId) &&
        (clientId === undefined || c.id === clientId) &&
        (role === undefined || role === 'all' || c.role === role),
    );
  }

  describeRooms() {
    return [...this.rooms.values()].map((room) => ({
      code: room.code,
      host: { ...peerInfo(room.host), connected: Boolean(room.host.client), away_until: room.awayUntil },
      guests: [...room.guests.values()].map(peerInfo),
      has_password: room.password !== null,
      live: room.live,
      session: room.session,
      started: room.started,
    }));
  }

  describeClients(code) {
    return [...this.clients.values()]
      .filter((c) => code === undefined || c.room === code)
      .map((c) => ({
        id: c.id,
        room: c.room,
        role: c.role,
        peer_id: c.peerId,
        name: c.name,
        open: c.open,
        remote: c.remote,
        opened_at: c.openedAt,
        closed_at: c.closedAt,
        received: c.received,
        sent: c.sent,
      }));
  }

  // Closes every room and connection (shutdown).
  closeAll() {
    for (const room of [...this.rooms.values()]) clearTimeout(room.awayTimer);
    this.rooms.clear();
    for (const client of this.clients.values()) this.terminate(client);
  }
}

const PER_CLIENT_LIMIT = 5000;
const CLOSED_CLIENT_LIMIT = 500;
function pushBounded(list, item) {
  list.push(item);
  if (list.length > PER_CLIENT_LIMIT) list.splice(0, list.length - PER_CLIENT_LIMIT);
}
