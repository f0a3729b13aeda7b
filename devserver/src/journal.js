// What the server saw and did, kept for tests: a numbered list of events
// (connections, frames in and out, faults) and the telemetry rows. Both are
// bounded; the oldest entries go first.

import { EventEmitter } from 'node:events';

export class Journal {
  constructor({ maxEvents = 50000, maxRows = 20000 } = {}) {
    this.maxEvents = maxEvents;
    this.maxRows = maxRows;
    this.events = [];
    this.rows = [];
    this.seq = 0;
    this.emitter = new EventEmitter();
    this.emitter.setMaxListeners(0);
  }

  record(kind, client, fields = {}) {
    const event = {
      seq: ++this.seq,
      at: Date.now(),
      kind,
      client: client ? client.id : null,
      room: client ? client.room : null,
      role: client ? client.role : null,
      peer_id: client ? client.peerId : null,
      ...fields,
    };
    this.events.push(event);
    if (this.events.length > this.maxEvents) this.events.splice(0, this.events.length - this.maxEvents);
    this.emitter.emit('event', event);
    return event;
  }

  addRow(row) {
    this.rows.push(row);
    if (this.rows.length > this.maxRows) this.rows.splice(0, this.rows.length - this.maxRows);
  }

  // Events after `since` that pass `filter`.
  after(since, filter) {
    // Sequence numbers are consecutive, so the first candidate is found by offset.
    const first = this.events.length ? this.events[0].seq : this.seq + 1;
    const start = Math.max(0, since + 1 - first);
    return this.events.slice(start).filter(filter);
  }

  // Resolves with the matching events after `since`, waiting up to `waitMs`
  // for the first one to happen; resolves with [] when the time runs out.
  waitFor(since, filter, waitMs) {
    const now = this.after(since, filter);
    if (now.length || waitMs <= 0) return Promise.resolve(now);
    return new Promise((resolve) => {
      const onEvent = (event) => {
        if (event.seq > since && filter(event)) done(this.after(since, filter));
      };
      const timer = setTimeout(() => done([]), waitMs);
      const done = (events) => {
        clearTimeout(timer);
        this.emitter.off('event', onEvent);
        resolve(events);
      };
      this.emitter.on('event', onEvent);
    });
  }

  clear() {
    this.events = [];
    this.rows = [];
  }
}
