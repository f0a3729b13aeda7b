import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

const MAIN = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'main.js');

test('the command line server reports its port and serves the viewer page', async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'devserver-'));
  const portFile = path.join(dir, 'port');
  const child = spawn(process.execPath, [MAIN, '--port', '0', '--port-file', portFile, '--quiet'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  try {
    const first = await new Promise((resolve) => createInterface({ input: child.stdout }).once('line', resolve));
    const line = JSON.parse(first);
    assert.equal(line.event, 'listening');
    assert.equal(line.host, '127.0.0.1');
    assert.equal(line.url, `http://127.0.0.1:${line.port}`);
    assert.equal(readFileSync(portFile, 'utf8'), `${line.port}\n`);

    const page = await fetch(`${line.url}/ABC123`);
    assert.equal(page.status, 200);
    assert.match(await page.text(), /<script src="\/static\/viewer.js">/);
    const lenient = await fetch(`${line.url}/abc-123?x=1`, { redirect: 'manual' });
    assert.equal(lenient.status, 302);
    assert.equal(lenient.headers.get('location'), '/ABC123?x=1');
    assert.equal((await fetch(`${line.url}/static/viewer.js`)).status, 200);
    assert.equal((await fetch(`${line.url}/ABCU23`)).status, 404);

    // Websockets only on a room's path.
    const refused = await new Promise((resolve) => {
      const ws = new WebSocket(`ws://127.0.0.1:${line.port}/rooms/NOPE/ws`);
      ws.on('unexpected-response', (req, res) => resolve(res.statusCode));
      ws.on('error', () => {});
    });
    assert.equal(refused, 404);
  } finally {
    child.kill('SIGTERM');
    assert.equal(await exited, 0);
    rmSync(dir, { recursive: true, force: true });
  }
});

test('bad options are refused', async () => {
  const child = spawn(process.execPath, [MAIN, '--port', 'many'], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const code = await new Promise((resolve) => child.once('exit', resolve));
  assert.equal(code, 2);
  assert.match(err, /--port wants an integer/);
});
