// Faults that a test arms for the next hellos of a room: the server then
// answers late, not at all, with an error, with a broken frame, or drops
// the connection, instead of admitting the client.

import { parseRoomCode } from './room-code.js';

export const HELLO_FAULTS = new Set(['delay_welcome', 'withhold_welcome', 'error', 'full', 'malformed', 'drop']);

export class Faults {
  constructor() {
    this.list = [];
    this.nextId = 1;
  }

  // Checks and stores a fault; returns it, or throws an Error with the reason.
  arm(spec) {
    if (spec === null || typeof spec !== 'object') throw new Error('a fault is an object');
    if (!HELLO_FAULTS.has(spec.fault)) {
      throw new Error(`unknown fault ${JSON.stringify(spec.fault)}; one of ${[...HELLO_FAULTS].join(', ')}`);
    }
    const fault = { ...spec, id: this.nextId++ };
    if (spec.room !== undefined && spec.room !== null) {
      fault.room = parseRoomCode(spec.room);
      if (!fault.room) throw new Error('invalid room code');
    } else {
      fault.room = null;
    }
    if (spec.role !== undefined && spec.role !== 'host' && spec.role !== 'guest') {
      throw new Error('role is "host" or "guest"');
    }
    // times: how many hellos it takes; null means every one until cleared.
    if (spec.times === undefined) fault.times = 1;
    else if (spec.times !== null && !(Number.isInteger(spec.times) && spec.times > 0)) {
      throw new Error('times is a positive integer or null');
    }
    if (spec.fault === 'delay_welcome' && !(Number.isFinite(spec.ms) && spec.ms >= 0)) {
      throw new Error('delay_welcome needs "ms"');
    }
    if (spec.retry_after !== undefined && !(Number.isInteger(spec.retry_after) && spec.retry_after >= 0)) {
      throw new Error('retry_after is a non-negative integer');
    }
    this.list.push(fault);
    return fault;
  }

  // The first armed fault for this hello, used up by one.
  take(room, role) {
    const index = this.list.findIndex(
      (f) => (f.room === null || f.room === room) && (f.role === undefined || f.role === role),
    );
    if (index < 0) return null;
    const fault = this.list[index];
    if (fault.times !== null) {
      fault.times -= 1;
      if (fault.times === 0) this.list.splice(index, 1);
    }
    return fault;
  }

  clear() {
    this.list = [];
  }
}
