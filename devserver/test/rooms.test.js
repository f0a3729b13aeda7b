import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  withServer,
  ScriptedClient,
  joinHost,
  joinGuest,
  hostHello,
  guestHello,
  control,
  eventsUntil,
} from './helpers.js';

const ROOM = 'ABC123';

test('host and two guests join; each side learns of the others', () =>
  withServer({ iceServers: [{ urls: ['stun:127.0.0.1:3478'] }] }, async (server) => {
    const host = await joinHost(server, 'abc-123');
    const w = host.welcome;
    assert.equal(w.role, 'host');
    assert.equal(w.room, ROOM);
    assert.deepEqual(w.peers, []);
    assert.deepEqual(w.ice, { ice_servers: [{ urls: ['stun:127.0.0.1:3478'] }] });
    assert.match(w.peer_id, /^[0-9a-f]{12}$/);
    assert.equal(typeof w.session, 'string');
    assert.ok(Number.isInteger(w.started) && Number.isInteger(w.resume_exp) && w.resume_exp > w.started);
    assert.ok(w.resume.length >= 32);

    const a = await joinGuest(server, ROOM, 'Ana');
    assert.equal(a.welcome.role, 'guest');
    assert.deepEqual(a.welcome.peers, [{ id: w.peer_id, name: 'Host', role: 'host' }]);
    assert.deepEqual(a.welcome.live, { fps: 30, width: 1280, height: 720 });
    assert.equal(a.welcome.resume, undefined);
    const joinedA = await host.next('peer_joined');
    assert.deepEqual(joinedA.peer, { id: a.welcome.peer_id, name: 'Ana', role: 'guest', client: 'test' });

    const b = await joinGuest(server, ROOM, 'Bia');
    assert.deepEqual(
      b.welcome.peers.map((p) => p.id),
      [w.peer_id, a.welcome.peer_id],
    );
    assert.equal((await host.next('peer_joined')).peer.id, b.welcome.peer_id);
    assert.equal((await a.next('peer_joined')).peer.id, b.welcome.peer_id);

    // A guest that leaves is announced to the host and the other guest.
    await b.close();
    assert.equal((await host.next('peer_left')).peer_id, b.welcome.peer_id);
    assert.equal((await a.next('peer_left')).peer_id, b.welcome.peer_id);

    const rooms = (await control(server, 'GET', 'rooms')).body.rooms;
    assert.equal(rooms.length, 1);
    assert.deepEqual(
      rooms[0].guests.map((g) => g.name),
      ['Ana'],
    );
  }));

test('a second host, a guest of a room without host and a second hello are refused', () =>
  withServer({}, async (server) => {
    const early = await ScriptedClient.open(server, ROOM);
    early.send(guestHello('Early'));
    assert.deepEqual(await early.next('error'), { t: 'error', message: `room ${ROOM} is not live`, retry_after: 2 });
    assert.equal((await early.closed()).code, 4003);

    const host = await joinHost(server, ROOM);
    const rival = await ScriptedClient.open(server, ROOM);
    rival.send(hostHello());
    assert.equal((await rival.next('error')).message, `room ${ROOM} has a host`);
    await rival.closed();

    host.send(hostHello());
    assert.equal((await host.next('error')).message, 'already joined');
  }));

test('the room password is checked by the server', () =>
  withServer({}, async (server) => {
    await joinHost(server, ROOM, { pass: 's3cret' });
    for (const pass of [undefined, 'S3cret', 's3cre', '']) {
      const guest = await ScriptedClient.open(server, ROOM);
      guest.send(guestHello('G', pass === undefined ? {} : { pass }));
      assert.deepEqual(await guest.next('error'), { t: 'error', message: 'wrong password' }, `pass ${pass}`);
      assert.equal((await guest.closed()).code, 4003);
    }
    const ok = await joinGuest(server, ROOM, 'G', { pass: 's3cret' });
    assert.equal(ok.welcome.role, 'guest');
  }));

test('negotiation is relayed by "to", stamped with "from", between host and guests only', () =>
  withServer({}, async (server) => {
    const host = await joinHost(server, ROOM);
    const a = await joinGuest(server, ROOM, 'A');
    const b = await joinGuest(server, ROOM, 'B');
    const [hostId, aId, bId] = [host.welcome.peer_id, a.welcome.peer_id, b.welcome.peer_id];

    host.send({ t: 'offer', to: aId, sdp: 'v=0 offer' });
    assert.deepEqual(await a.next('offer'), { t: 'offer', from: hostId, sdp: 'v=0 offer' });
    a.send({ t: 'answer', to: hostId, sdp: 'v=0 answer', from: bId });
    assert.deepEqual(await host.next('answer'), { t: 'answer', from: aId, sdp: 'v=0 answer' });

    host.send({ t: 'ice', to: aId, candidate: 'candidate:1 1 udp 1 127.0.0.1 5000 typ host', sdp_mid: '0', sdp_mline_index: 0 });
    assert.deepEqual(await a.next('ice'), {
      t: 'ice',
      from: hostId,
      candidate: 'candidate:1 1 udp 1 127.0.0.1 5000 typ host',
      sdp_mid: '0',
      sdp_mline_index: 0,
    });
    a.send({ t: 'ice', to: hostId, candidate: 'candidate:2', sdp_mid: null });
    assert.deepEqual(await host.next('ice'), { t: 'ice', from: aId, candidate: 'candidate:2' });
    a.send({ t: 'ice_need', to: hostId, why: 'stuck' });
    assert.deepEqual(await host.next('ice_need'), { t: 'ice_need', from: aId, why: 'stuck' });

    // Guest to guest and to unknown peers goes nowhere.
    a.send({ t: 'offer', to: bId, sdp: 'x' });
    host.send({ t: 'offer', to: 'nobody', sdp: 'x' });
    const drops = await eventsUntil(server, (e) => e.kind === 'drop', 2);
    assert.deepEqual(drops.map((e) => e.to).sort(), [bId, 'nobody'].sort());
    // B got nothing but what it got before (the peer_joined of nobody).
    assert.equal(b.queue.filter((m) => m.t === 'offer').length, 0);

    // Messages that break their shape are answered with an error.
    a.send({ t: 'ice', to: hostId });
    assert.equal((await a.next('error')).message, 'bad message: ice without "candidate"');
    a.send('{not json');
    assert.match((await a.next('error')).message, /^bad message: /);
    a.send({ t: 'teleport' });
    assert.equal((await a.next('error')).message, 'bad message: unknown type "teleport"');
  }));

test('the host kicks a guest; guests cannot kick', () =>
  withServer({}, async (server) => {
    const host = await joinHost(server, ROOM);
    const a = await joinGuest(server, ROOM, 'A');
    const b = await joinGuest(server, ROOM, 'B');
    b.send({ t: 'kick', peer_id: a.welcome.peer_id });
    assert.equal((await b.next('error')).message, 'only the host can kick');

    host.send({ t: 'kick', peer_id: a.welcome.peer_id });
    assert.deepEqual(await a.next('error'), { t: 'error', message: 'kicked' });
    assert.equal((await a.closed()).code, 4001);
    assert.equal((await host.next('peer_left')).peer_id, a.welcome.peer_id);
    assert.equal((await b.next('peer_left')).peer_id, a.welcome.peer_id);
    assert.deepEqual(
      (await control(server, 'GET', 'rooms')).body.rooms[0].guests.map((g) => g.name),
      ['B'],
    );
  }));

test('text pings are answered and telemetry rows are kept', () =>
  withServer({}, async (server) => {
    const host = await joinHost(server, ROOM);
    host.send('ping');
    assert.equal(await host.next((m) => m === 'pong'), 'pong');
    host.send({ t: 'obs', session: 's1', event: 'boot', msg: 'hello', release: '0.6.5', os: 'windows' });
    host.send({
      t: 'obs_batch',
      session: 's1',
      release: '0.6.5',
      rows: [{ event: 'ice', fingerprint: 'ice:stun' }, { event: 'viewer_join' }],
    });
    host.send('ping');
    await host.next((m) => m === 'pong');
    const rows = (await control(server, 'GET', `telemetry?room=${ROOM}`)).body.rows;
    assert.deepEqual(
      rows.map((r) => [r.event, r.fingerprint, r.msg, r.release, r.os, r.batch, r.session]),
      [
        ['boot', null, 'hello', '0.6.5', 'windows', false, 's1'],
        ['ice', 'ice:stun', null, '0.6.5', null, true, 's1'],
        ['viewer_join', null, null, '0.6.5', null, true, 's1'],
      ],
    );
    const clients = (await control(server, 'GET', `clients?room=${ROOM}`)).body.clients;
    assert.deepEqual(
      clients[0].received.map((m) => m.text).filter((t) => t === 'ping'),
      ['ping', 'ping'],
    );
    assert.ok(clients[0].sent.some((m) => m.text === 'pong'));
  }));

test('a host that reconnects with its resume token gets its room back with its guests', () =>
  withServer({}, async (server) => {
    const host = await joinHost(server, ROOM, { pass: 'pw' });
    const a = await joinGuest(server, ROOM, 'A', { pass: 'pw' });
    await host.next('peer_joined');
    const first = host.welcome;

    await host.terminate();
    // Without the token, the seat stays the host's for the grace time.
    const intruder = await ScriptedClient.open(server, ROOM);
    intruder.send(hostHello({ resume: 'guess' }));
    const refused = await intruder.next('error');
    assert.equal(refused.message, `room ${ROOM} has a host`);
    assert.ok(refused.retry_after >= 1);

    const back = await ScriptedClient.open(server, ROOM);
    back.send(hostHello({ resume: first.resume, pass: 'pw', fps: 60, width: 1920, height: 1080 }));
    const second = await back.next('welcome');
    assert.equal(second.peer_id, first.peer_id);
    assert.equal(second.session, first.session);
    assert.deepEqual(
      second.peers.map((p) => p.id),
      [a.welcome.peer_id],
    );
    assert.notEqual(second.resume, first.resume);
    // The guest never heard that the host was gone, and now hears the new settings.
    assert.deepEqual(await a.next('live'), { t: 'live', fps: 60, width: 1920, height: 1080 });
    assert.equal(a.queue.filter((m) => m.t === 'peer_left').length, 0);
    back.send({ t: 'offer', to: a.welcome.peer_id, sdp: 'again' });
    assert.equal((await a.next('offer')).from, first.peer_id);

    // An old token no longer works; the current one replaces a connection the host left behind.
    const stale = await ScriptedClient.open(server, ROOM);
    stale.send(hostHello({ resume: first.resume }));
    assert.equal((await stale.next('error')).message, `room ${ROOM} has a host`);
    const third = await ScriptedClient.open(server, ROOM);
    third.send(hostHello({ resume: second.resume }));
    assert.equal((await third.next('welcome')).peer_id, first.peer_id);
    assert.equal((await back.closed()).code, 4000);
    a.send({ t: 'answer', to: first.peer_id, sdp: 'to the new connection' });
    assert.equal((await third.next('answer')).sdp, 'to the new connection');
  }));

test('a room whose host does not come back in time is closed; a host bye closes it at once', () =>
  withServer({ resumeGraceMs: 200 }, async (server) => {
    const host = await joinHost(server, ROOM);
    const a = await joinGuest(server, ROOM, 'A');
    await host.terminate();
    assert.deepEqual(await a.next('peer_left'), { t: 'peer_left', peer_id: host.welcome.peer_id });
    assert.equal((await a.closed()).code, 1000);
    assert.deepEqual((await control(server, 'GET', 'rooms')).body.rooms, []);

    const next = await joinHost(server, 'XYZ789');
    const b = await joinGuest(server, 'XYZ789', 'B');
    next.send({ t: 'bye' });
    assert.equal((await b.next('peer_left')).peer_id, next.welcome.peer_id);
    // The viewer page takes this close for the end of the share.
    assert.deepEqual(await b.closed(), { code: 1000, reason: 'room closed' });
    // A new host may open the room again, under a new identity.
    const again = await joinHost(server, 'XYZ789');
    assert.notEqual(again.welcome.peer_id, next.welcome.peer_id);
  }));
