import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { withServer, ScriptedClient, joinHost, joinGuest, hostHello, guestHello, control } from './helpers.js';

const ROOM = 'FXT123';

async function armed(server, fault) {
  const res = await control(server, 'POST', 'faults', fault);
  assert.equal(res.status, 200, JSON.stringify(res.body));
  return res.body.fault;
}

async function helloAs(server, role, room = ROOM) {
  const client = await ScriptedClient.open(server, room);
  client.send(role === 'host' ? hostHello() : guestHello('G'));
  return client;
}

test('hello faults: error with retry_after, full room, malformed frame, drop', () =>
  withServer({}, async (server) => {
    await armed(server, { room: ROOM, role: 'host', fault: 'error', message: 'busy', retry_after: 7 });
    let c = await helloAs(server, 'host');
    assert.deepEqual(await c.next('error'), { t: 'error', message: 'busy', retry_after: 7 });
    assert.equal((await c.closed()).code, 4003);

    await armed(server, { room: ROOM, fault: 'full', retry_after: 30 });
    c = await helloAs(server, 'host');
    assert.deepEqual(await c.next('error'), { t: 'error', message: `room ${ROOM} is full`, retry_after: 30 });

    await armed(server, { room: ROOM, fault: 'malformed' });
    c = await helloAs(server, 'host');
    assert.equal(await c.next(), '{"t":"welcome","peer_id":');
    await armed(server, { room: ROOM, fault: 'malformed', text: '\u0000garbage' });
    c = await helloAs(server, 'host');
    assert.equal(await c.next(), '\u0000garbage');

    await armed(server, { room: ROOM, fault: 'drop' });
    c = await helloAs(server, 'host');
    // Torn down without a close frame.
    assert.equal((await c.closed()).code, 1006);

    // Every fault was used once; the next host gets in.
    assert.deepEqual((await control(server, 'GET', 'faults')).body.faults, []);
    const host = await joinHost(server, ROOM);
    assert.equal(host.welcome.role, 'host');
  }));

test('a delayed welcome comes late; a withheld one never comes', () =>
  withServer({}, async (server) => {
    await armed(server, { room: ROOM, fault: 'delay_welcome', ms: 300 });
    const started = Date.now();
    const host = await helloAs(server, 'host');
    await host.next('welcome');
    assert.ok(Date.now() - started >= 250);

    await armed(server, { room: 'QQQ222', fault: 'withhold_welcome' });
    const mute = await helloAs(server, 'host', 'QQQ222');
    const since = server.journal.seq;
    const hello = await server.journal.waitFor(0, (e) => e.kind === 'fault' && e.room === 'QQQ222', 5000);
    assert.equal(hello[0].fault.fault, 'withhold_welcome');
    // A ping goes through, so the connection is up; still no welcome.
    mute.send('ping');
    await mute.next((m) => m === 'pong');
    assert.deepEqual(mute.queue, []);
    assert.equal(server.journal.after(since, (e) => e.kind === 'send' && e.t === 'welcome').length, 0);
    // The withheld hello did not take the room.
    assert.deepEqual((await control(server, 'GET', 'rooms')).body.rooms.map((r) => r.code), [ROOM]);
  }));

test('faults are scoped by room and role and counted', () =>
  withServer({}, async (server) => {
    await armed(server, { room: ROOM, role: 'guest', fault: 'full', times: 2 });
    const host = await joinHost(server, ROOM);
    for (let i = 0; i < 2; i++) {
      const g = await helloAs(server, 'guest');
      assert.equal((await g.next('error')).message, `room ${ROOM} is full`);
    }
    await joinGuest(server, ROOM, 'third');
    await host.next('peer_joined');

    await armed(server, { fault: 'error', message: 'down', times: null });
    for (const room of ['AAAAAA', 'BBBBBB']) {
      const c = await helloAs(server, 'host', room);
      assert.equal((await c.next('error')).message, 'down');
    }
    assert.equal((await control(server, 'DELETE', 'faults')).status, 200);
    await joinHost(server, 'CCCCCC');

    const bad = await control(server, 'POST', 'faults', { fault: 'explode' });
    assert.equal(bad.status, 400);
    assert.match(bad.body.error, /unknown fault/);
    assert.equal((await control(server, 'POST', 'faults', { fault: 'delay_welcome' })).status, 400);
  }));

test('connections are dropped and frames injected on demand', () =>
  withServer({}, async (server) => {
    const host = await joinHost(server, ROOM);
    const guest = await joinGuest(server, ROOM, 'G');
    await host.next('peer_joined');

    let res = await control(server, 'POST', 'send', { room: ROOM, role: 'host', text: '{"t":"live","fps":' });
    assert.equal(res.body.sent.length, 1);
    assert.equal(await host.next(), '{"t":"live","fps":');
    res = await control(server, 'POST', 'send', {
      room: ROOM,
      peer_id: host.welcome.peer_id,
      json: { t: 'error', message: 'slow down', retry_after: 3 },
    });
    assert.deepEqual(await host.next('error'), { t: 'error', message: 'slow down', retry_after: 3 });

    res = await control(server, 'POST', 'drop', { room: ROOM, role: 'host' });
    assert.equal(res.body.dropped.length, 1);
    assert.equal((await host.closed()).code, 1006);
    // The guest stays; the room waits for its host.
    const rooms = (await control(server, 'GET', 'rooms')).body.rooms;
    assert.equal(rooms[0].host.connected, false);
    assert.equal(rooms[0].guests.length, 1);

    res = await control(server, 'POST', 'drop', { room: ROOM, role: 'guest', how: 'close', code: 4321 });
    assert.equal((await guest.closed()).code, 4321);

    assert.equal((await control(server, 'POST', 'drop', { room: ROOM })).status, 400);
  }));

test('events can be awaited; controls answer loopback names and JSON bodies only', () =>
  withServer({}, async (server) => {
    const pending = control(server, 'GET', `events?since=${server.journal.seq}&kind=recv&t=hello&wait=10000`);
    const host = await ScriptedClient.open(server, ROOM);
    host.send(hostHello());
    const { body } = await pending;
    assert.equal(body.events.length, 1);
    assert.equal(JSON.parse(body.events[0].text).role, 'host');
    assert.equal(body.events[0].room, ROOM);

    // Nothing matching: the wait ends empty.
    const empty = await control(server, 'GET', `events?since=${server.journal.seq}&kind=close&wait=50`);
    assert.deepEqual(empty.body.events, []);

    const formPost = await control(server, 'POST', 'reset', {}, { 'content-type': 'text/plain' });
    assert.equal(formPost.status, 400);

    const rebound = await new Promise((resolve, reject) => {
      const req = http.get(
        { host: '127.0.0.1', port: server.port, path: '/_control/rooms', headers: { Host: 'attacker.example' } },
        (res) => {
          res.resume();
          resolve(res.statusCode);
        },
      );
      req.on('error', reject);
    });
    assert.equal(rebound, 403);

    assert.equal((await control(server, 'POST', 'reset', {})).status, 200);
    assert.deepEqual((await control(server, 'GET', 'clients')).body.clients[0].room, ROOM);
  }));

test('controls can be switched off', () =>
  withServer({ control: false }, async (server) => {
    assert.equal((await control(server, 'GET', 'rooms')).status, 403);
  }));
