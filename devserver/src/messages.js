// Reading what clients send. The host's messages and the viewer page's use
// the same shapes; anything that breaks them is refused with a reason.

const isText = (v) => typeof v === 'string';
const isOptText = (v) => v === undefined || v === null || isText(v);
const isUint = (v, max) => Number.isInteger(v) && v >= 0 && v <= max;
const isOptUint = (v, max) => v === undefined || v === null || isUint(v, max);
const U32 = 0xffffffff;

// Field rules per message type: [name, check, required].
const SHAPES = {
  hello: [
    ['name', isText, true],
    ['role', (v) => v === 'host' || v === 'guest', true],
    ['v', (v) => isUint(v, U32), true],
    ['pass', isOptText],
    ['fps', (v) => isOptUint(v, U32)],
    ['width', (v) => isOptUint(v, U32)],
    ['height', (v) => isOptUint(v, U32)],
    ['session', isOptText],
    ['release', isOptText],
    ['os', isOptText],
    ['client', isOptText],
    ['resume', isOptText],
  ],
  obs: [
    ['session', isText, true],
    ['event', isText, true],
    ['fingerprint', isOptText],
    ['msg', isOptText],
    ['release', isOptText],
    ['os', isOptText],
  ],
  obs_batch: [
    ['session', isText, true],
    ['rows', (v) => Array.isArray(v) && v.every(isRow), true],
    ['release', isOptText],
    ['os', isOptText],
  ],
  offer: [
    ['to', isText, true],
    ['sdp', isText, true],
  ],
  answer: [
    ['to', isText, true],
    ['sdp', isText, true],
  ],
  ice: [
    ['to', isText, true],
    ['candidate', isText, true],
    ['sdp_mid', isOptText],
    ['sdp_mline_index', (v) => isOptUint(v, 65535)],
  ],
  ice_need: [
    ['to', isText, true],
    ['why', isOptText],
  ],
  bye: [],
  kick: [['peer_id', isText, true]],
};

function isRow(row) {
  return (
    row !== null &&
    typeof row === 'object' &&
    !Array.isArray(row) &&
    isText(row.event) &&
    isOptText(row.fingerprint) &&
    isOptText(row.msg)
  );
}

// Returns { msg } with absent optional members left out, or { error }.
export function readClientMessage(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch (e) {
    return { error: `bad message: ${e.message}` };
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    return { error: 'bad message: not an object' };
  }
  if (!isText(value.t)) return { error: 'bad message: missing "t"' };
  const shape = SHAPES[value.t];
  if (!shape) return { error: `bad message: unknown type ${JSON.stringify(value.t)}` };
  const msg = { t: value.t };
  for (const [name, check, required] of shape) {
    const v = value[name];
    if (v === undefined || v === null) {
      if (required) return { error: `bad message: ${value.t} without "${name}"` };
      continue;
    }
    if (!check(v)) return { error: `bad message: ${value.t} has a bad "${name}"` };
    msg[name] = v;
  }
  return { msg };
}
