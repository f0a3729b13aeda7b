// Room codes: six symbols of a Base32 alphabet without I, L, O and U, read
// leniently so that a code typed by a person (lower case, hyphens, blanks,
// look-alike letters) finds the same room as the program's own spelling.

export const ALPHABET = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';

// \s in JavaScript is a superset of Unicode White_Space (it adds U+FEFF), and
// U+0085 is White_Space but not \s.
const DROPPED = /[\s\u0085-]/gu;

export function parseRoomCode(text) {
  if (typeof text !== 'string') return null;
  let out = '';
  for (const ch of text.replace(DROPPED, '')) {
    let c = ch >= 'a' && ch <= 'z' ? ch.toUpperCase() : ch;
    if (c === 'I' || c === 'L') c = '1';
    else if (c === 'O') c = '0';
    out += c;
  }
  if (Buffer.byteLength(out, 'utf8') !== 6) return null;
  for (const c of out) if (!ALPHABET.includes(c)) return null;
  return out;
}

export function randomRoomCode(randomBytes) {
  const bytes = randomBytes(6);
  let out = '';
  for (const b of bytes) out += ALPHABET[b & 31];
  return out;
}
