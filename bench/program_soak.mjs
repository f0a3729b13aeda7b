#!/usr/bin/env node
// A long share of the real program, watched from outside: the program on a
// virtual screen with its test pattern, a private PulseAudio server, the
// development signaling server and viewers in headless Chromium, while short
// processes start and end all the time and the signaling server is killed
// and started again. Every 10 s it writes the program's memory, threads,
// descriptors and CPU to samples.csv; at the end summary.json and a plot.
//
//   e2e/netns-run node bench/program_soak.mjs [--minutes 30] [--out DIR]
//       [--viewers 3] [--reload-every 30] [--restarts 2] [--churn 40]
//       [--churn-loops 3]
//       [--build build]
//
// It needs a loopback-only network namespace (WebRTC on 127.0.0.1, and
// nothing leaves the machine), hence e2e/netns-run, which needs root.

import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, writeFileSync, existsSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { readText, root, sleep, startProgram, startViewers, waitFor } from './program_env.mjs';

const { values: opts } = parseArgs({
  options: {
    minutes: { type: 'string', default: '30' },
    out: { type: 'string', default: '' },
    viewers: { type: 'string', default: '3' },
    'reload-every': { type: 'string', default: '30' },
    restarts: { type: 'string', default: '2' },
    churn: { type: 'string', default: '40' },
    'churn-loops': { type: 'string', default: '3' },
    build: { type: 'string', default: path.join(root, 'build') },
  },
});
const minutes = Number(opts.minutes);
const viewerCount = Number(opts.viewers);
const reloadEvery = Number(opts['reload-every']) * 1000;
const restarts = Number(opts.restarts);
const build = path.resolve(opts.build);
const out = path.resolve(opts.out || mkdtempSync(path.join(os.tmpdir(), 'velto-soak-')));
mkdirSync(out, { recursive: true });

const t0 = Date.now();
const since = () => (Date.now() - t0) / 1000;
const say = (text) => process.stderr.write(`[soak ${since().toFixed(1)}s] ${text}\n`);

const setup = await startProgram({ name: 'soak', build, out, say });
const { env, start, children, signaling, base, rooms, program, drive, status, cpuTicks } = setup;
const velto = program.velto;
const pressed = drive('click:go', 'click?:consent-ok');
if (pressed.status !== 0) throw new Error(`could not press the share button: ${pressed.stderr}`);
const room = await setup.liveRoom();
say(`live in room ${room.code}`);

// --- viewers -------------------------------------------------------------------

const viewers = await startViewers(children);
const { ask, state } = viewers;
const link = `${base}/${room.code}`;
const ids = Array.from({ length: viewerCount }, (_, i) => `v${i + 1}`);
const openViewer = (id) => viewers.open(id, link);
for (const id of ids) {
  const r = await openViewer(id);
  if (!r.ok) throw new Error(`viewer ${id} did not play: ${r.error}`);
  say(`viewer ${id} plays after ${r.ms} ms`);
}

// --- load: short processes all the time ------------------------------------------

const churnBatch = Number(opts.churn);
// One shell forks only so fast: a few of them side by side.
const churners = Array.from({ length: Number(opts['churn-loops']) }, () =>
  start('sh', ['-c', `while :; do i=0; while [ $i -lt ${churnBatch} ]; do /bin/true & i=$((i+1)); done; wait; done`]));
const lastPid = () => Number(readText('/proc/loadavg').trim().split(/\s+/).pop());
const pidMax = Number(readText('/proc/sys/kernel/pid_max').trim());

// --- the run -------------------------------------------------------------------

const clk = 100;
const fdCount = () => { try { return readdirSync(`/proc/${velto.pid}/fd`).length; } catch { return 0; } };

const samples = [];
const reloads = [];
const restartsDone = [];
const endAt = t0 + minutes * 60000;
const restartAt = Array.from({ length: restarts }, (_, i) => t0 + ((i + 1) * minutes * 60000) / (restarts + 1));
let lastTicks = cpuTicks();
let lastSample = Date.now();
let lastPidSeen = lastPid();
let nextSample = Date.now() + 10000;
let nextReload = Date.now() + reloadEvery;

async function restartServer() {
  const frames = {};
  const joins = {};
  for (const id of ids) {
    const s = await state(id);
    frames[id] = s?.video?.frames_decoded ?? 0;
    joins[id] = s?.joins ?? 0;
  }
  const server = signaling.process;
  server.kill('SIGKILL');
  await new Promise((done) => server.once('exit', done));
  const killedAt = Date.now();
  await signaling.start();
  const startedAt = Date.now();
  say(`signaling server killed and started again (${startedAt - killedAt} ms)`);
  const back = {};
  await waitFor('every viewer back', async () => {
    for (const id of ids) {
      if (back[id] !== undefined) continue;
      const s = await state(id);
      const decoded = s?.video?.frames_decoded ?? 0;
      // Back: joined to the room again, connected, and its picture coming
      // (a new offer makes a new connection, whose count starts again).
      if (s && s.joins > joins[id] && s.signal === 'joined' && s.connection === 'connected' && decoded !== frames[id]) {
        back[id] = Date.now() - startedAt;
      }
      frames[id] = decoded;
    }
    return Object.keys(back).length === ids.length;
  }, 120000, 100).catch((e) => say(e.message));
  const hostBack = (await rooms()).some((r) => r.code === room.code && r.host.connected);
  restartsDone.push({ at_s: (startedAt - t0) / 1000, viewers_back_ms: back, host_back: hostBack });
  say(`after the restart: ${JSON.stringify(back)} host ${hostBack ? 'back' : 'missing'}`);
}

while (Date.now() < endAt && program.exit === null) {
  const now = Date.now();
  if (restartAt.length && now >= restartAt[0]) {
    restartAt.shift();
    await restartServer();
    continue;
  }
  if (now >= nextReload) {
    nextReload += reloadEvery;
    const id = ids[ids.length - 1];
    await ask({ cmd: 'close', id });
    const r = await openViewer(id);
    reloads.push({ at_s: since(), ...r });
    if (!r.ok) say(`reload of ${id} failed: ${r.error}`);
    continue;
  }
  if (now >= nextSample) {
    // A sample that a restart or a reload held up is taken late, not twice.
    while (nextSample <= now) nextSample += 10000;
    const ticks = cpuTicks();
    const st = status();
    const pidNow = lastPid();
    const row = {
      t_s: Math.round(since()),
      rss_kb: parseInt(st.VmRSS ?? '0', 10),
      threads: Number(st.Threads ?? 0),
      fds: fdCount(),
      cpu_pct: (100 * (ticks - lastTicks) / clk) / ((now - lastSample) / 1000),
      load1: Number(readText('/proc/loadavg').split(' ')[0]),
      procs_per_s: ((pidNow - lastPidSeen + pidMax) % pidMax) / ((now - lastSample) / 1000),
    };
    for (const id of ids) row[`${id}_frames`] = (await state(id))?.video?.frames_decoded ?? 0;
    lastTicks = ticks;
    lastSample = now;
    lastPidSeen = pidNow;
    samples.push(row);
    say(`rss ${row.rss_kb} kB threads ${row.threads} fds ${row.fds} cpu ${row.cpu_pct.toFixed(1)} % procs/s ${row.procs_per_s.toFixed(0)}`);
    continue;
  }
  await sleep(Math.max(10, Math.min(nextSample, nextReload, restartAt[0] ?? Infinity) - Date.now()));
}

for (const churn of churners) churn.kill('SIGKILL');
const aliveAtEnd = program.exit === null;
// Quit as a person would: the window's close button. The viewers' pages
// must say the share ended; the time is counted from the driver's start, so
// it holds the driver's own look at the window too.
const quit = { ended_ms: {} };
if (aliveAtEnd) {
  const clickAt = Date.now();
  const driver = spawn(path.join(build, 'tools/velto-ui-drive'), ['--wait', '60', 'click:close'], { env, stdio: 'ignore' });
  await waitFor('every viewer told the share ended', async () => {
    for (const id of ids) {
      if (quit.ended_ms[id] !== undefined) continue;
      const s = await state(id);
      if (s?.ended) quit.ended_ms[id] = Date.now() - clickAt;
    }
    return Object.keys(quit.ended_ms).length === ids.length;
  }, 20000, 20).catch((e) => say(e.message));
  await waitFor('the program to end', () => program.exit !== null, 10000).catch(() => velto.kill('SIGKILL'));
  quit.exit_ms = program.exit ? program.exit.at - clickAt : null;
  driver.kill('SIGKILL');
  say(`quit: ${JSON.stringify(quit)}`);
}

// --- what it shows ---------------------------------------------------------------

const log = readText(program.stderrFile);
const columns = Object.keys(samples[0] ?? { t_s: 0 });
writeFileSync(path.join(out, 'samples.csv'), [columns.join(','), ...samples.map((r) => columns.map((c) => r[c]).join(','))].join('\n') + '\n');
const settled = samples.filter((r) => r.t_s >= 60);
const spread = (key) => {
  const values = settled.map((r) => r[key]);
  if (!values.length) return null;
  const lo = Math.min(...values);
  const hi = Math.max(...values);
  return { min: lo, max: hi, first: values[0], last: values[values.length - 1], spread_pct: lo ? (100 * (hi - lo)) / lo : null };
};
const summary = {
  minutes, viewers: viewerCount, aborts: aliveAtEnd ? 0 : 1,
  exit: program.exit && { code: program.exit.code, signal: program.exit.signal, at_s: (program.exit.at - t0) / 1000 },
  rss_kb: spread('rss_kb'), threads: spread('threads'), fds: spread('fds'),
  cpu_pct_mean: settled.length ? settled.reduce((a, r) => a + r.cpu_pct, 0) / settled.length : null,
  procs_per_s_mean: settled.length ? settled.reduce((a, r) => a + r.procs_per_s, 0) / settled.length : null,
  reloads: { count: reloads.length, failed: reloads.filter((r) => !r.ok).length,
    join_ms: reloads.filter((r) => r.ok).map((r) => r.ms) },
  restarts: restartsDone,
  quit,
  log_lines: { error: (log.match(/\] ?ERROR|\[\S+ ERROR/g) ?? []).length, warn: (log.match(/ WARN /g) ?? []).length,
    terminate: /terminate called|Aborted|core dumped/.test(log),
    nothing_received: (log.match(/nothing received for/g) ?? []).length },
};
writeFileSync(path.join(out, 'summary.json'), `${JSON.stringify(summary, null, 2)}\n`);
if (spawnSync('which', ['gnuplot']).status === 0 && samples.length) {
  const plot = `set datafile separator ','
set terminal png size 1200,700
set output '${out}/soak.png'
set multiplot layout 2,1 title 'Velto soak: ${viewerCount} viewers, process churn, ${restarts} server restarts'
set xlabel 'time (s)'
set ylabel 'RSS (MB)'
set y2label 'threads'
set y2tics
set ytics nomirror
plot '${out}/samples.csv' using 1:($2/1024) with lines title 'RSS (MB)', '' using 1:3 axes x1y2 with lines title 'threads'
set ylabel 'CPU (% of one core)'
unset y2label
unset y2tics
plot '${out}/samples.csv' using 1:5 with lines title 'CPU %', '' using 1:6 with lines title 'load average'
unset multiplot
`;
  writeFileSync(path.join(out, 'soak.gp'), plot);
  spawnSync('gnuplot', [path.join(out, 'soak.gp')]);
}
say(`summary: ${JSON.stringify(summary)}`);
say(`written to ${out}`);

await ask({ cmd: 'quit' }).catch(() => {});
setup.end();
process.exit(summary.aborts === 0 && existsSync(path.join(out, 'samples.csv')) ? 0 : 1);
