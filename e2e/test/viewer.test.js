// The viewer page in headless Chromium, driven through the harness, inside
// the loopback-only namespace that e2e/netns-run makes.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { startDevserver, Harness, control } from '../lib/processes.js';

let server;
let harness;

before(async () => {
  server = await startDevserver();
  harness = await Harness.start();
});

after(async () => {
  if (harness) await harness.quit();
  if (server) await server.stop();
});

function scriptedHost(room, extra = {}) {
  const ws = new WebSocket(`ws://127.0.0.1:${server.port}/rooms/${room}/ws`);
  const got = [];
  const waiters = [];
  ws.on('message', (data) => {
    got.push(JSON.parse(data.toString()));
    for (const w of waiters.splice(0)) w();
  });
  const next = (t) =>
    new Promise((resolve) => {
      const look = () => {
        const i = got.findIndex((m) => m.t === t);
        if (i >= 0) resolve(got.splice(i, 1)[0]);
        else waiters.push(look);
      };
      look();
    });
  ws.on('open', () => ws.send(JSON.stringify({ t: 'hello', name: 'Scripted', role: 'host', v: 1, ...extra })));
  return { ws, next };
}

test('the viewer page joins as a guest of a scripted host', async () => {
  const room = 'PAGE01';
  const host = scriptedHost(room, { fps: 30, width: 1280, height: 720 });
  const welcome = await host.next('welcome');
  const since = (await control(server, 'GET', 'events?since=0&wait=0')).last;

  await harness.request({ cmd: 'open', id: 'solo', url: `${server.url}/${room}`, name: 'Ana' });
  const { events } = await control(server, 'GET', `events?since=${since}&room=${room}&kind=recv&t=hello&wait=30000`);
  assert.equal(events.length, 1);
  const hello = JSON.parse(events[0].text);
  assert.match(hello.client, /^web-viewer-[0-9a-f]{16}$/);
  assert.deepEqual(hello, { t: 'hello', name: 'Ana', role: 'guest', v: 1, client: hello.client });

  const joined = await host.next('peer_joined');
  assert.equal(joined.peer.name, 'Ana');
  const { state } = await harness.request({ cmd: 'wait', id: 'solo', until: 's.signal === "joined"' });
  assert.equal(state.host_id, welcome.peer_id);
  assert.equal(state.peer_id, joined.peer.id);
  assert.deepEqual(state.live, { fps: 30, width: 1280, height: 720 });

  // The page's answer to a bad offer does not break it, and it leaves cleanly.
  host.ws.send(JSON.stringify({ t: 'offer', to: joined.peer.id, sdp: 'not sdp' }));
  await harness.request({ cmd: 'wait', id: 'solo', until: 's.error !== null && s.error.startsWith("signaling:")' });
  await harness.request({ cmd: 'close', id: 'solo' });
  assert.equal((await host.next('peer_left')).peer_id, joined.peer.id);
  host.ws.close();
});

test('two viewers receive picture and sound from a browser host, and survive an ICE restart', async () => {
  const room = 'MEDIA1';
  await harness.request({
    cmd: 'open',
    id: 'host',
    fixture: 'test-host',
    params: { server: `127.0.0.1:${server.port}`, room, codec: 'H264' },
  });
  await harness.request({ cmd: 'wait', id: 'host', until: 's.signal === "joined"' });
  await Promise.all(
    ['v1', 'v2'].map((id) => harness.request({ cmd: 'open', id, url: `${server.url}/${room}`, name: id })),
  );

  const playing =
    's.connection === "connected" && s.video && s.video.frames_decoded >= 30 && s.audio && s.audio.total_samples_received > 48000 && s.audio.level > 0.05';
  for (const id of ['v1', 'v2']) {
    const { state } = await harness.request({ cmd: 'wait', id, until: playing, timeout_ms: 60000 });
    assert.equal(state.video.codec, 'H264');
    assert.equal(state.video.frame_width, 640);
    assert.equal(state.video.frame_height, 360);
    assert.equal(state.audio.codec, 'opus');
    assert.equal(state.pair.local_type, 'host');
    assert.match(state.pair.remote_address, /^127\.0\.0\.1:/);
    assert.equal(state.element.playing, true);
    assert.equal(typeof state.video.nack_count, 'number');
    assert.equal(typeof state.video.pli_count, 'number');
  }

  // The viewer asks for an ICE restart; the host's new offer arrives on the
  // same connection, which the page answers without starting over.
  await harness.request({ cmd: 'eval', id: 'v1', js: 'window.veltoIceNeed("stuck")' });
  const { state } = await harness.request({
    cmd: 'wait',
    id: 'v1',
    until: 's.offers === 2 && s.answers === 2 && s.connection === "connected"',
    timeout_ms: 60000,
  });
  assert.equal(state.peer_connections, 1);
  const before = state.video.frames_decoded;
  await harness.request({ cmd: 'wait', id: 'v1', until: `s.video.frames_decoded > ${before + 15}` });

  // Kicked by the host: the page stops and stays out.
  const v2 = (await harness.request({ cmd: 'state', id: 'v2' })).state;
  await harness.request({ cmd: 'eval', id: 'host', js: `window.veltoKick(${JSON.stringify(v2.peer_id)})` });
  const kicked = (await harness.request({ cmd: 'wait', id: 'v2', until: 's.kicked && s.signal === "closed" || s.kicked' })).state;
  assert.equal(kicked.connection, null);
  for (const id of ['v1', 'v2', 'host']) await harness.request({ cmd: 'close', id });
});

test('a room with a password asks for it, and the page joins once it is given', async () => {
  const room = 'PASS22';
  const host = scriptedHost(room, { pass: 'open sesame' });
  await host.next('welcome');
  await harness.request({ cmd: 'open', id: 'p', url: `${server.url}/${room}`, pass: 'wrong' });
  const { state } = await harness.request({ cmd: 'wait', id: 'p', until: 's.signal === "password"' });
  assert.equal(state.error, 'wrong password');
  const shown = await harness.request({ cmd: 'eval', id: 'p', js: '!document.getElementById("password").hidden' });
  assert.equal(shown.value, true);

  await harness.request({ cmd: 'eval', id: 'p', js: 'window.veltoSetPassword("open sesame")' });
  await harness.request({ cmd: 'wait', id: 'p', until: 's.signal === "joined"' });
  assert.equal((await host.next('peer_joined')).peer.name, 'viewer');
  await harness.request({ cmd: 'close', id: 'p' });
  host.ws.close();
});

test('a viewer whose connection drops joins again by itself', async () => {
  const room = 'DR0P33';
  const host = scriptedHost(room);
  await host.next('welcome');
  await harness.request({ cmd: 'open', id: 'd', url: `${server.url}/${room}` });
  const first = (await harness.request({ cmd: 'wait', id: 'd', until: 's.signal === "joined"' })).state;
  await host.next('peer_joined');

  await control(server, 'POST', 'drop', { room, peer_id: first.peer_id });
  assert.equal((await host.next('peer_left')).peer_id, first.peer_id);
  const again = (await harness.request({ cmd: 'wait', id: 'd', until: 's.joins === 2 && s.signal === "joined"' })).state;
  assert.notEqual(again.peer_id, first.peer_id);
  assert.equal((await host.next('peer_joined')).peer.id, again.peer_id);
  await harness.request({ cmd: 'close', id: 'd' });
  host.ws.close();
});

test('the page says when the share ended, and tells a code with no share apart', async () => {
  const room = 'END444';
  const host = scriptedHost(room);
  await host.next('welcome');
  await harness.request({ cmd: 'open', id: 'e', url: `${server.url}/${room}` });
  await harness.request({ cmd: 'wait', id: 'e', until: 's.signal === "joined"' });
  await host.next('peer_joined');
  // The host's goodbye: the server tells the guest and closes it; the page
  // keeps saying so after its socket has gone, and joins nothing more.
  host.ws.send(JSON.stringify({ t: 'bye' }));
  const { state } = await harness.request({ cmd: 'wait', id: 'e', until: 's.ended && !s.socket' });
  assert.equal(state.status, 'the share ended');
  assert.equal(state.signal, 'ended');
  assert.equal(state.connection, null);
  host.ws.close();

  // A code that no share has is not "ended": the page says so and keeps
  // trying, and joins once a host comes.
  const later = 'EMPTY7';
  await harness.request({ cmd: 'open', id: 'n', url: `${server.url}/${later}` });
  const waiting = (
    await harness.request({ cmd: 'wait', id: 'n', until: 's.status.startsWith("no share is live with the code")' })
  ).state;
  assert.equal(waiting.ended, false);
  assert.match(waiting.status, /^no share is live with the code EMPTY7; trying again in \d+ s$/);
  const comes = scriptedHost(later);
  await comes.next('welcome');
  await harness.request({ cmd: 'wait', id: 'n', until: 's.signal === "joined"' });

  // A share that is gone when the page comes back without having seen it
  // end (a server that started again has no room until its host returns)
  // is waited for, not taken as ended.
  const gone = 'G0NE55';
  const first = scriptedHost(gone);
  await first.next('welcome');
  await harness.request({ cmd: 'open', id: 'g', url: `${server.url}/${gone}` });
  const joined = (await harness.request({ cmd: 'wait', id: 'g', until: 's.signal === "joined"' })).state;
  await first.next('peer_joined');
  await control(server, 'POST', 'drop', { room: gone, peer_id: joined.peer_id });
  first.ws.send(JSON.stringify({ t: 'bye' }));
  const away = (
    await harness.request({ cmd: 'wait', id: 'g', until: 's.status.startsWith("the share G0NE55 is not live now")' })
  ).state;
  assert.equal(away.ended, false);
  const back = scriptedHost(gone);
  await back.next('welcome');
  await harness.request({ cmd: 'wait', id: 'g', until: 's.joins === 2 && s.signal === "joined"' });
  for (const id of ['e', 'n', 'g']) await harness.request({ cmd: 'close', id });
  for (const h of [comes, first, back]) h.ws.close();
});

test('the viewer page decodes AV1 too', async () => {
  const room = 'AV1AV1';
  await harness.request({
    cmd: 'open',
    id: 'av1-host',
    fixture: 'test-host',
    params: { server: `127.0.0.1:${server.port}`, room, codec: 'AV1' },
  });
  await harness.request({ cmd: 'wait', id: 'av1-host', until: 's.signal === "joined"' });
  await harness.request({ cmd: 'open', id: 'av1', url: `${server.url}/${room}` });
  const { state } = await harness.request({
    cmd: 'wait',
    id: 'av1',
    until: 's.video && s.video.frames_decoded >= 10',
    timeout_ms: 60000,
  });
  assert.equal(state.video.codec, 'AV1');
  for (const id of ['av1', 'av1-host']) await harness.request({ cmd: 'close', id });
});
