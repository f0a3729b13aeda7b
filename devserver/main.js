#!/usr/bin/env node
// Development signaling server: `node main.js [options]`. Prints one JSON
// line {"event":"listening",...} on standard output once it listens; logs
// go to standard error.

import { writeFileSync, renameSync } from 'node:fs';
import { parseArgs } from 'node:util';
import { startServer } from './src/server.js';

const USAGE = `usage: node main.js [options]
  --host ADDR          address to listen on (default 127.0.0.1)
  --port N             port to listen on; 0 picks a free one (default 8787)
  --port-file PATH     also write the chosen port to PATH once listening
  --ice URL            an ICE server URL handed out in welcomes (repeatable)
  --max-guests N       guests per room (default 16)
  --resume-grace SEC   how long a room waits for its host to come back (default 120)
  --no-control         turn the /_control/ test endpoints off
  --quiet              no log lines on standard error
`;

function fail(message) {
  process.stderr.write(`devserver: ${message}\n${USAGE}`);
  process.exit(2);
}

let values;
try {
  ({ values } = parseArgs({
    options: {
      host: { type: 'string', default: '127.0.0.1' },
      port: { type: 'string', default: '8787' },
      'port-file': { type: 'string' },
      ice: { type: 'string', multiple: true, default: [] },
      'max-guests': { type: 'string', default: '16' },
      'resume-grace': { type: 'string', default: '120' },
      'no-control': { type: 'boolean', default: false },
      quiet: { type: 'boolean', default: false },
      help: { type: 'boolean', default: false },
    },
    strict: true,
  }));
} catch (e) {
  fail(e.message);
}
if (values.help) {
  process.stdout.write(USAGE);
  process.exit(0);
}

const integer = (name, min) => {
  const n = Number(values[name]);
  if (!Number.isInteger(n) || n < min) fail(`--${name} wants an integer of at least ${min}`);
  return n;
};
const port = integer('port', 0);
if (port > 65535) fail('--port wants a port number');

const log = values.quiet ? () => {} : (line) => process.stderr.write(`[devserver] ${line}\n`);
const server = await startServer({
  host: values.host,
  port,
  iceServers: values.ice.length ? [{ urls: values.ice }] : [],
  maxGuests: integer('max-guests', 1),
  resumeGraceMs: integer('resume-grace', 0) * 1000,
  control: !values['no-control'],
  log,
}).catch((e) => fail(`cannot listen on ${values.host}:${port}: ${e.message}`));

if (values['port-file']) {
  const tmp = `${values['port-file']}.tmp`;
  writeFileSync(tmp, `${server.port}\n`);
  renameSync(tmp, values['port-file']);
}
process.stdout.write(`${JSON.stringify({ event: 'listening', host: server.host, port: server.port, url: server.url })}\n`);
log(`listening on ${server.url}; open ${server.url}/ROOMCODE to watch a room`);

const stop = () => server.close().then(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
