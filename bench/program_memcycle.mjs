#!/usr/bin/env node
// The program's memory across shares, watched from outside: the program on a
// virtual screen with its test pattern, started, shared to a viewer in
// headless Chromium and stopped again, CYCLES times, through its window.
// Prints and writes to OUT/memcycle.json the program's memory idle, live and
// after each stop (resident, anonymous and file-backed, from /proc), and
// with --heap the allocator's own figures (through gdb's malloc_stats call);
// the summary compares each stopped share with the idle program.
//
//   e2e/netns-run node bench/program_memcycle.mjs [--cycles 4] [--out DIR]
//       [--heap] [--build build]

import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { readText, root, sleep, startProgram, startViewers, waitFor } from './program_env.mjs';

const { values: opts } = parseArgs({
  options: {
    cycles: { type: 'string', default: '4' },
    out: { type: 'string', default: '' },
    heap: { type: 'boolean', default: false },
    build: { type: 'string', default: path.join(root, 'build') },
  },
});
const cycles = Number(opts.cycles);
const build = path.resolve(opts.build);
const out = path.resolve(opts.out || mkdtempSync(path.join(os.tmpdir(), 'velto-memcycle-')));
mkdirSync(out, { recursive: true });

const t0 = Date.now();
const say = (text) => process.stderr.write(`[memcycle ${((Date.now() - t0) / 1000).toFixed(1)}s] ${text}\n`);

const setup = await startProgram({ name: 'memcycle', build, out, say });
const { env, base, rooms, program, drive, status, cpuTicks } = setup;
const pid = program.pid;

// The allocator's totals over every arena, mapped blocks included, as
// malloc_stats writes them to the program's standard error.
const heap = () => {
  if (!opts.heap) return {};
  spawnSync('gdb', ['-p', String(pid), '-batch', '-ex', 'call (void)malloc_stats()'], { stdio: 'ignore' });
  const m = [...readText(program.stderrFile).matchAll(/Total \(incl\. mmap\):\nsystem bytes\s+=\s+(\d+)\nin use bytes\s+=\s+(\d+)/g)].pop();
  return m ? { heap_system_kb: Math.round(Number(m[1]) / 1024), heap_in_use_kb: Math.round(Number(m[2]) / 1024) } : {};
};
const rows = [];
let last = { ticks: cpuTicks(), at: Date.now() };
const sample = (what) => {
  const st = status();
  const now = { ticks: cpuTicks(), at: Date.now() };
  const row = {
    what, rss_kb: parseInt(st.VmRSS, 10), anon_kb: parseInt(st.RssAnon, 10), file_kb: parseInt(st.RssFile, 10),
    threads: Number(st.Threads), cpu_pct: Math.round((10000 * (now.ticks - last.ticks)) / (now.at - last.at)) / 10, ...heap(),
  };
  last = now;
  rows.push(row);
  say(JSON.stringify(row));
};

await sleep(10000);
sample('idle');
const viewers = await startViewers(setup.children);

// The share button and the stop button are one place of the window; the
// window driver knows the idle window only, so later presses go by xdotool.
const pressShareButton = () => {
  const id = spawnSync('xdotool', ['search', '--pid', String(pid)], { env, encoding: 'utf8' }).stdout.trim().split('\n').pop();
  const geometry = spawnSync('xdotool', ['getwindowgeometry', '--shell', id], { env, encoding: 'utf8' }).stdout;
  const x = Number(/X=(\d+)/.exec(geometry)?.[1] ?? 0) + 195;
  const y = Number(/Y=(\d+)/.exec(geometry)?.[1] ?? 0) + 338;
  spawnSync('xdotool', ['mousemove', String(x), String(y), 'click', '1'], { env });
};
for (let c = 1; c <= cycles && program.exit === null; ++c) {
  if (c === 1) {
    const pressed = drive('click:go', 'click?:consent-ok');
    if (pressed.status !== 0) throw new Error(`could not press the share button: ${pressed.stderr}`);
  } else {
    pressShareButton();
  }
  const room = await setup.liveRoom();
  const opened = await viewers.open(`v${c}`, `${base}/${room.code}`, 30);
  if (!opened.ok) throw new Error(`the viewer did not play: ${opened.error}`);
  await sleep(15000);
  sample(`live ${c}`);
  pressShareButton();
  await waitFor('the share to end', async () => !(await rooms()).some((r) => r.live), 30000, 250);
  await viewers.ask({ cmd: 'close', id: `v${c}` });
  await sleep(10000);
  sample(`stopped ${c}`);
}

const idle = rows[0].rss_kb;
const stopped = rows.filter((r) => r.what.startsWith('stopped'));
const summary = {
  idle_rss_kb: idle,
  stopped_rss_kb: stopped.map((r) => r.rss_kb),
  stopped_over_idle_pct: stopped.map((r) => Math.round((1000 * (r.rss_kb - idle)) / idle) / 10),
  aborts: program.exit === null ? 0 : 1,
};
writeFileSync(path.join(out, 'memcycle.json'), `${JSON.stringify({ rows, summary }, null, 1)}\n`);
say(`summary: ${JSON.stringify(summary)}`);
await viewers.ask({ cmd: 'quit' }).catch(() => {});
program.velto.kill('SIGTERM');
setup.end();
process.exit(summary.aborts === 0 && stopped.length === cycles ? 0 : 1);
