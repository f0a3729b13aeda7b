// What the program benchmarks that run it from outside share: the program on
// a virtual screen with its test pattern, a private PulseAudio server, the
// development signaling server (which can be killed and started again) and
// viewers in headless Chromium through e2e/harness.js. Each needs a
// loopback-only network namespace (e2e/netns-run).

import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
export const readText = (file) => { try { return readFileSync(file, 'utf8'); } catch { return ''; } };

export async function waitFor(what, test, ms = 30000, every = 100) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(every);
  }
}

// Starts everything but the viewers; `say` writes a progress line. The
// program's standard error goes to OUT/velto-stderr.log.
export async function startProgram({ name, build, out, say }) {
  const outside = readText('/proc/net/dev').split('\n').slice(2)
    .map((l) => l.split(':')[0].trim()).filter((n) => n && n !== 'lo');
  if (outside.length) {
    say(`not in a loopback-only network namespace (${outside.join(', ')}): run it through e2e/netns-run`);
    process.exit(2);
  }
  const work = mkdtempSync(path.join(os.tmpdir(), `velto-${name}-work-`));
  const children = [];
  const start = (cmd, args, options = {}) => {
    const child = spawn(cmd, args, { stdio: ['ignore', 'ignore', 'ignore'], ...options });
    children.push(child);
    return child;
  };

  const env = { ...process.env };
  delete env.DISPLAY;
  const xvfb = start('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let displayText = '';
  xvfb.stdio[3].on('data', (d) => { displayText += d; });
  await waitFor('Xvfb', () => displayText.includes('\n'));
  env.DISPLAY = `:${displayText.trim()}`;
  env.LIBGL_ALWAYS_SOFTWARE = '1';

  const pulseDir = path.join(work, 'pulse');
  mkdirSync(pulseDir);
  Object.assign(env, { PULSE_RUNTIME_PATH: pulseDir, PULSE_STATE_PATH: pulseDir, PULSE_SERVER: `unix:${pulseDir}/native` });
  start('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disable-shm=yes',
    '-L', `module-native-protocol-unix socket=${pulseDir}/native auth-anonymous=1`,
    '-L', 'module-null-sink sink_name=out rate=48000 channels=2', '-L', 'module-always-sink'], { env });
  await waitFor('PulseAudio', () => spawnSync('pactl', ['info'], { env, stdio: 'ignore' }).status === 0);
  spawnSync('pactl', ['set-default-sink', 'out'], { env, stdio: 'ignore' });

  const signaling = { port: 0, process: null };
  // Started again on the same port, so that the program finds it where it was.
  signaling.start = async () => {
    const portFile = path.join(work, `port-${Date.now()}`);
    signaling.process = start('node', [path.join(root, 'devserver/main.js'), '--port', String(signaling.port),
      '--port-file', portFile, '--quiet']);
    signaling.port = Number(await waitFor('the signaling server', () => readText(portFile).trim()));
  };
  await signaling.start();
  const base = `http://127.0.0.1:${signaling.port}`;
  const rooms = async () => {
    try { return (await (await fetch(`${base}/_control/rooms`)).json()).rooms; } catch { return []; }
  };

  const home = path.join(work, 'home');
  mkdirSync(home);
  Object.assign(env, {
    HOME: home, XDG_STATE_HOME: path.join(home, 'state'), XDG_CONFIG_HOME: path.join(home, 'config'),
    VELTO_TESTSRC: '1', VELTO_SIGNAL_URL: base,
  });
  const stderrFile = path.join(out, 'velto-stderr.log');
  const velto = start('sh', ['-c', `exec "$0" 2>"$1"`, path.join(build, 'app/velto'), stderrFile], { env });
  const program = { velto, pid: velto.pid, exit: null, stderrFile };
  velto.on('exit', (code, signal) => { program.exit = { code, signal, at: Date.now() }; say(`the program ended: ${code ?? signal}`); });

  // The window, clicked at the places its own layout gives.
  const drive = (...steps) => spawnSync(path.join(build, 'tools/velto-ui-drive'), ['--wait', '60', ...steps],
    { env, encoding: 'utf8' });
  const liveRoom = () => waitFor('the live room', async () => (await rooms()).find((r) => r.host.connected && r.live),
    60000, 250);

  // The program's memory, threads and CPU time (in clock ticks) from /proc.
  const status = () => Object.fromEntries(readText(`/proc/${velto.pid}/status`).split('\n')
    .map((l) => l.split(':')).filter((p) => p.length === 2).map(([k, v]) => [k, v.trim()]));
  const cpuTicks = () => {
    const stat = readText(`/proc/${velto.pid}/stat`);
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[11]) + Number(fields[12]);
  };

  const end = () => {
    for (const child of children.reverse()) if (child.exitCode === null) child.kill('SIGTERM');
    spawnSync('rm', ['-rf', work]);
  };
  return { env, work, start, children, signaling, base, rooms, program, drive, liveRoom, status, cpuTicks, end };
}

// Viewers in headless Chromium, driven through e2e/harness.js.
export async function startViewers(children) {
  const harness = spawn('node', [path.join(root, 'e2e/harness.js')], { stdio: ['pipe', 'pipe', 'ignore'] });
  children.push(harness);
  const pending = new Map();
  let reqs = 0;
  let ready;
  const readyP = new Promise((done) => { ready = done; });
  createInterface({ input: harness.stdout }).on('line', (line) => {
    let msg;
    try { msg = JSON.parse(line); } catch { return; }
    if (msg.event === 'ready') ready(msg);
    if (msg.reply !== undefined && pending.has(msg.req)) {
      pending.get(msg.req)(msg);
      pending.delete(msg.req);
    }
  });
  const ask = (cmd) => new Promise((done) => {
    const req = ++reqs;
    pending.set(req, done);
    harness.stdin.write(`${JSON.stringify({ ...cmd, req })}\n`);
  });
  await readyP;
  // Opens viewer `id` on `link` and waits for its first decoded picture.
  const open = async (id, link, frames = 1) => {
    const began = Date.now();
    const opened = await ask({ cmd: 'open', id, url: link, name: id, timeout_ms: 60000 });
    if (!opened.ok) return { ok: false, error: opened.error };
    const playing = await ask({ cmd: 'wait', id, until: `s.video && s.video.frames_decoded >= ${frames}`,
      timeout_ms: 60000, poll_ms: 50 });
    return { ok: playing.ok, ms: Date.now() - began, error: playing.error };
  };
  const state = async (id) => (await ask({ cmd: 'state', id })).state ?? null;
  return { ask, open, state };
}
