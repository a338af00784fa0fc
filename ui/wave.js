// Level-to-wave algorithms shared by the settings page (the Try It envelope wave) and the overlay
// (the bar history beside the caret).
//
// A level step is a number from 0 to 1 for 1/30 s of audio, linear in decibels (0 at -60 dBFS or
// below, 1 at 0 dBFS). Steps arrive in deliveries (the `steps` of a recording "overlay" event), oldest
// first; a step that was not a finite number arrives as null and counts as 0.
//
// The wave adapts to the room, not to the voice: a gate sits a little above the tracked noise floor
// and a fixed range of about 24 dB above the gate fills the bars through a soft curve, so a quiet room
// stays a row of dots, speech fills the height and the scale never pumps.
//
// Loaded as a classic script by both pages (after icons.js, before the page script); it also loads in
// Node, where its classes are exported for the page-logic tests.

'use strict';

// The longest stretch of time one advance applies: a long gap (the window was hidden) must not
// replay seconds of wave in one frame.
const WAVE_TIME_STEP_CAP = 0.25;

// A level clamped to 0..1; anything that is not a finite number (null from the shell, NaN,
// undefined) counts as 0.
function clampLevel(value) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return 0;
  return value < 0 ? 0 : value > 1 ? 1 : value;
}

// Shrinks bars towards both ends of a row of `count`: sin(pi (i + 0.5) / count) ^ 0.7.
function endTaper(index, count) {
  if (!(count > 1)) return 1;
  return Math.pow(Math.sin(Math.PI * (index + 0.5) / count), 0.7);
}

// Adds a bar with fully rounded ends to the current path. The radius is limited to half the width
// and half the height, so the thinnest bar becomes a round dot.
function addRoundedBar(ctx, x, y, width, height, radius) {
  const r = Math.max(0, Math.min(radius, width / 2, height / 2));
  ctx.moveTo(x + r, y);
  ctx.lineTo(x + width - r, y);
  ctx.arcTo(x + width, y, x + width, y + r, r);
  ctx.lineTo(x + width, y + height - r);
  ctx.arcTo(x + width, y + height, x + width - r, y + height, r);
  ctx.lineTo(x + r, y + height);
  ctx.arcTo(x, y + height, x, y + height - r, r);
  ctx.lineTo(x, y + r);
  ctx.arcTo(x, y, x + r, y, r);
  ctx.closePath();
}

// Sizes a canvas's pixel buffer for its layout size and the device pixel ratio, scales the drawing
// so that later numbers are layout pixels, and clears it. The buffer is resized only when it differs.
function prepareCanvas(canvas, width, height) {
  const ratio = (typeof window !== 'undefined' && window.devicePixelRatio) || 1;
  const pixelWidth = Math.round(width * ratio);
  const pixelHeight = Math.round(height * ratio);
  if (canvas.width !== pixelWidth || canvas.height !== pixelHeight) {
    canvas.width = pixelWidth;
    canvas.height = pixelHeight;
  }
  const ctx = canvas.getContext('2d');
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, width, height);
  return ctx;
}

// The scrolling envelope wave of the Try It card.
class WaveEnvelope {
  constructor(barCount = 80) {
    const bars = Math.floor(Number(barCount));
    this.barCount = bars >= 1 ? bars : 1;
    this.columnRate = 47;
    this.attack = 0.05;
    this.release = 0.18;
    // The loudness knee until the first delivery replaces it with the room's range.
    this.gate = 0.3;
    this.full = 0.8;
    this.reset();
  }

  reset() {
    this.columns = new Array(this.barCount + 1).fill(0);
    this.phase = 0;
    this.envelope = 0;
    this.latest = 0;
  }

  // The loudest level since the last column wins, so short peaks are not lost between frames.
  push(level) {
    this.latest = Math.max(this.latest, clampLevel(level));
  }

  advance(seconds) {
    // Zero, negative and not-a-number steps are ignored.
    if (!(typeof seconds === 'number' && seconds > 0)) return;
    const dt = Math.min(seconds, WAVE_TIME_STEP_CAP);
    const target = this.loudness(this.latest, this.gate, this.full);
    const tau = target > this.envelope ? this.attack : this.release;
    this.envelope += (target - this.envelope) * (1 - Math.exp(-dt / tau));
    this.phase += dt * this.columnRate;
    let added = false;
    while (this.phase >= 1) {
      this.columns.shift();
      this.columns.push(this.envelope);
      this.phase -= 1;
      added = true;
    }
    if (added) this.latest = 0;
  }

  // Smoothstep of the level's place between gate and full: room noise stays flat, speech fills.
  loudness(level, gate, full) {
    const span = full - gate;
    let x;
    if (span > 0) x = (clampLevel(level) - gate) / span;
    else x = clampLevel(level) >= full ? 1 : 0;
    x = x < 0 ? 0 : x > 1 ? 1 : x;
    return x * x * (3 - 2 * x);
  }

  // Bar heights 0..1, oldest on the left: columns i-2..i+2 weighted 1, 2, 3, 2, 1, then tapered.
  heights() {
    const weights = [1, 2, 3, 2, 1];
    const last = this.barCount;
    const result = new Array(this.barCount);
    for (let i = 0; i < this.barCount; i++) {
      let sum = 0;
      for (let k = 0; k < 5; k++) {
        const index = Math.min(Math.max(i + k - 2, 0), last);
        sum += weights[k] * this.columns[index];
      }
      result[i] = (sum / 9) * this.taper(i, this.barCount);
    }
    return result;
  }

  taper(index, count) {
    return endTaper(index, count);
  }
}

// The overlay's bar history: 40 smoothed levels flowing into the caret.
class CaretHistory {
  constructor() {
    this.count = 40;
    this.rate = 30;
    this.maximumQueue = 6;
    this.reset();
  }

  reset() {
    this.values = new Array(this.count).fill(0);
    this.queue = [];
    this.held = 0;
    this.pending = 0;
  }

  // Queues the levels; when more than maximumQueue wait, the drawing fell behind and the oldest go.
  push(levels) {
    if (!Array.isArray(levels)) return;
    for (const level of levels) this.queue.push(clampLevel(level));
    if (this.queue.length > this.maximumQueue) {
      this.queue.splice(0, this.queue.length - this.maximumQueue);
    }
  }

  advance(seconds) {
    // Not a number counts as 0; a very long step (even an infinite one) is cut to the cap.
    let dt = typeof seconds === 'number' && !Number.isNaN(seconds) ? seconds : 0;
    dt = dt < 0 ? 0 : dt > WAVE_TIME_STEP_CAP ? WAVE_TIME_STEP_CAP : dt;
    this.pending += dt * this.rate;
    while (this.pending >= 1) {
      if (this.queue.length > 0) this.held = this.queue.shift();
      const value = this.values[this.values.length - 1] * 0.45 + this.held * 0.55;
      this.values.push(value);
      this.values.shift();
      this.pending -= 1;
    }
  }

  // For each value a bar { height (px), opacity (0..1) }: smoothed with its neighbours, shaped by
  // `amount`, tapered to dots at both ends, brighter towards the caret, and shrunk and dimmed as the
  // finishing progress grows.
  static bars(values, progress, maxHeight, firstOpacity, amount) {
    const n = values.length;
    const p = clampLevel(progress);
    const shape = typeof amount === 'function' ? amount : clampLevel;
    const result = new Array(n);
    for (let i = 0; i < n; i++) {
      const smoothed = (values[Math.max(0, i - 1)] + 2 * values[i] + values[Math.min(n - 1, i + 1)]) / 4;
      const s = shape(smoothed);
      const taper = Math.pow(Math.sin(Math.PI * (i + 0.5) / n), 0.7);
      const opacity = (firstOpacity + (1 - firstOpacity) * i / Math.max(n - 1, 1)) * (1 - 0.7 * p);
      const height = 3 + s * maxHeight * taper * (1 - p);
      result[i] = { height, opacity };
    }
    return result;
  }

  bars(values, progress, maxHeight, firstOpacity, amount) {
    return CaretHistory.bars(values, progress, maxHeight, firstOpacity, amount);
  }
}

// The room's noise floor: falls quickly to quiet moments, drifts slowly with the room and hardly
// moves with speech.
class LevelRange {
  constructor() {
    this.floor = 0.15;
    this.margin = 0.08;
    this.span = 0.4;
  }

  get gate() {
    return this.floor + this.margin;
  }

  get full() {
    return this.gate + this.span;
  }

  track(level) {
    const x = clampLevel(level);
    let rate;
    if (x < this.floor) rate = 0.3;
    else if (x < this.floor + 0.1) rate = 0.01;
    else rate = 0.0002;
    this.floor += (x - this.floor) * rate;
  }

  // 0 at or below the gate, 1 at or above full, a soft curve (power 0.7) between.
  amount(level) {
    const x = ((typeof level === 'number' ? level : 0) - this.gate) / this.span;
    if (!(x > 0)) return 0;
    return Math.pow(Math.min(x, 1), 0.7);
  }
}

// One per page: both waves and the room's range, fed by deliveries and advanced by display frames.
class WaveFeed {
  constructor(barCount = 80) {
    this.envelope = new WaveEnvelope(barCount);
    this.caret = new CaretHistory();
    // Lives as long as the feed: the room and the voice stay the same from one dictation to the next.
    this.range = new LevelRange();
    this.lastFrame = null;
  }

  push(steps) {
    if (!Array.isArray(steps) || steps.length === 0) return;
    let loudest = 0;
    for (const step of steps) {
      this.range.track(step);
      loudest = Math.max(loudest, clampLevel(step));
    }
    this.envelope.gate = this.range.gate;
    this.envelope.full = this.range.full;
    this.envelope.push(loudest);
    this.caret.push(steps);
  }

  reset() {
    this.envelope.reset();
    this.caret.reset();
    this.lastFrame = null;
  }

  // Called once per display frame with its timestamp in milliseconds; the first frame after
  // creation or reset only starts the clock.
  advance(now) {
    if (typeof now !== 'number' || !Number.isFinite(now)) return;
    if (this.lastFrame !== null) {
      const seconds = (now - this.lastFrame) / 1000;
      this.envelope.advance(seconds);
      this.caret.advance(seconds);
    }
    this.lastFrame = now;
  }
}

function reduceMotion() {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

function increasedContrast() {
  return typeof matchMedia === 'function' && matchMedia('(prefers-contrast: more)').matches;
}

// Draws the feed's envelope on a canvas in one colour: one filled path of rounded bars that slide
// left between column changes, with both edges faded unless more contrast is asked for.
function drawEnvelope(canvas, feed, color, barWidth = 2) {
  const width = canvas.clientWidth;
  const height = canvas.clientHeight;
  const ctx = prepareCanvas(canvas, width, height);
  const wave = feed.envelope;
  const count = wave.barCount;
  const still = reduceMotion();
  let heights;
  if (still) {
    heights = new Array(count);
    for (let i = 0; i < count; i++) heights[i] = wave.envelope * wave.taper(i, count);
  } else {
    heights = wave.heights();
  }
  const step = width / count;
  const shift = still ? 0 : wave.phase * step;
  ctx.beginPath();
  for (let i = 0; i < count; i++) {
    const barHeight = barWidth + (height - barWidth) * heights[i];
    const x = i * step + (step - barWidth) / 2 - shift;
    const y = (height - barHeight) / 2;
    addRoundedBar(ctx, x, y, barWidth, barHeight, barWidth / 2);
  }
  ctx.fillStyle = color;
  ctx.fill();
  if (!increasedContrast()) {
    const fade = ctx.createLinearGradient(0, 0, width, 0);
    fade.addColorStop(0, 'rgba(0, 0, 0, 0.65)');
    fade.addColorStop(0.3, 'rgba(0, 0, 0, 0)');
    fade.addColorStop(0.7, 'rgba(0, 0, 0, 0)');
    fade.addColorStop(1, 'rgba(0, 0, 0, 0.65)');
    ctx.globalCompositeOperation = 'destination-out';
    ctx.fillStyle = fade;
    ctx.fillRect(0, 0, width, height);
    ctx.globalCompositeOperation = 'source-over';
  }
}

if (typeof module !== 'undefined' && module.exports) {
  module.exports = {
    WaveEnvelope,
    CaretHistory,
    LevelRange,
    WaveFeed,
    drawEnvelope,
    reduceMotion,
    increasedContrast,
    clampLevel,
    endTaper,
    addRoundedBar,
    prepareCanvas,
  };
}
