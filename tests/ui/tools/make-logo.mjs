// Draws ui/logo.png, the product logo: an 80 x 80 RGBA picture. A near-black rounded badge (64 x 64,
// corner radius 14, an 8 px transparent margin, lightening slightly towards the top) carries a bold
// lower-case "m" and a text-cursor I-beam in pearly white with an iridescent pink, violet, cyan and
// yellow sheen on their lower parts. Run: node tests/ui/tools/make-logo.mjs [output]
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const SIZE = 80;
const SAMPLES = 5; // per axis, for smooth edges

function roundedRect(x, y, left, top, right, bottom, radius) {
  const cx = Math.min(Math.max(x, left + radius), right - radius);
  const cy = Math.min(Math.max(y, top + radius), bottom - radius);
  if (x < left || x > right || y < top || y > bottom) return false;
  return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius;
}

// An arch: the upper half of a ring.
function arch(x, y, cx, cy, outer, inner) {
  const d2 = (x - cx) ** 2 + (y - cy) ** 2;
  return y <= cy && d2 <= outer * outer && d2 >= inner * inner;
}

const badge = (x, y) => roundedRect(x, y, 8, 8, 72, 72, 14);

// The letter: three stems joined by two arches, stroke 6.4.
function letter(x, y) {
  const w = 6.4;
  const stems = [18.5, 30.5, 42.5];
  const base = 56;
  const top = 38;
  if (roundedRect(x, y, stems[0], 30, stems[0] + w, base, 1.2)) return true;
  for (const s of stems.slice(1)) if (roundedRect(x, y, s, top, s + w, base, 1.2)) return true;
  const outer = (stems[1] - stems[0] + w) / 2;
  const inner = outer - w;
  if (arch(x, y, stems[0] + outer, top, outer, inner)) return true;
  if (arch(x, y, stems[1] + outer, top, outer, inner)) return true;
  return false;
}

// The I-beam: a stem with a serif at each end.
function cursor(x, y) {
  return (
    roundedRect(x, y, 56.2, 25, 59.4, 61, 1.2) ||
    roundedRect(x, y, 52, 25, 63.6, 28.4, 1.5) ||
    roundedRect(x, y, 52, 57.6, 63.6, 61, 1.5)
  );
}

const mix = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);
const smooth = (e0, e1, x) => {
  const t = Math.min(Math.max((x - e0) / (e1 - e0), 0), 1);
  return t * t * (3 - 2 * t);
};

// The sheen runs across the picture: pink, violet, cyan, yellow.
const SHEEN = [
  [255, 112, 184],
  [166, 132, 255],
  [120, 222, 255],
  [255, 226, 130],
];
function sheen(x) {
  const t = Math.min(Math.max((x - 16) / 48, 0), 1) * (SHEEN.length - 1);
  const i = Math.min(Math.floor(t), SHEEN.length - 2);
  return mix(SHEEN[i], SHEEN[i + 1], t - i);
}

function glyphColour(x, y) {
  const pearl = mix([255, 255, 255], [238, 234, 250], smooth(24, 44, y));
  return mix(pearl, sheen(x + (y - 40) * 0.6), 0.72 * smooth(40, 60, y));
}

function badgeColour(y) {
  const t = smooth(8, 72, y);
  const colour = mix([50, 46, 60], [14, 13, 18], t);
  // A faint light edge along the top.
  return y < 9.5 ? mix(colour, [120, 112, 140], 0.5) : colour;
}

function render() {
  const pixels = Buffer.alloc(SIZE * SIZE * 4);
  for (let py = 0; py < SIZE; py++) {
    for (let px = 0; px < SIZE; px++) {
      let coverage = 0;
      let colour = [0, 0, 0];
      for (let sy = 0; sy < SAMPLES; sy++) {
        for (let sx = 0; sx < SAMPLES; sx++) {
          const x = px + (sx + 0.5) / SAMPLES;
          const y = py + (sy + 0.5) / SAMPLES;
          if (!badge(x, y)) continue;
          coverage += 1;
          const c = letter(x, y) || cursor(x, y) ? glyphColour(x, y) : badgeColour(y);
          colour = colour.map((v, i) => v + c[i]);
        }
      }
      const at = (py * SIZE + px) * 4;
      if (coverage > 0) {
        for (let i = 0; i < 3; i++) pixels[at + i] = Math.round(colour[i] / coverage);
        pixels[at + 3] = Math.round((255 * coverage) / (SAMPLES * SAMPLES));
      }
    }
  }
  return pixels;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

function png(pixels) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(SIZE, 0);
  header.writeUInt32BE(SIZE, 4);
  header[8] = 8; // bits per channel
  header[9] = 6; // RGBA
  const rows = [];
  for (let y = 0; y < SIZE; y++) {
    rows.push(Buffer.from([0]), pixels.subarray(y * SIZE * 4, (y + 1) * SIZE * 4));
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(rows), { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const here = path.dirname(fileURLToPath(import.meta.url));
const output = process.argv[2] || path.resolve(here, '../../../ui/logo.png');
writeFileSync(output, png(render()));
console.log('wrote ' + output);
