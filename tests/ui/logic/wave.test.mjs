// The level-to-wave algorithms of ui/wave.js, run in Node.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { describe, test } from 'node:test';

const require = createRequire(import.meta.url);
const { WaveEnvelope, CaretHistory, LevelRange, WaveFeed, endTaper } = require('../../../ui/wave.js');

const close = (actual, expected, tolerance = 1e-9, what = '') =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what} ${actual} is not within ${tolerance} of ${expected}`);

describe('LevelRange', () => {
  test('a new range has its gate 4.8 dB above the floor and full 24 dB above the gate', () => {
    const range = new LevelRange();
    close(range.floor, 0.15);
    close(range.gate, 0.23);
    close(range.full, 0.63);
  });

  test('amount: nothing at or below the gate, a soft curve above it, whole from full', () => {
    const cases = [
      [0, 0],
      [0.2, 0],
      [0.23, 0],
      [0.33, Math.pow(0.25, 0.7)],
      [0.43, 0.6156],
      [0.63, 1],
      [0.9, 1],
      [1, 1],
      [null, 0],
      [NaN, 0],
      [undefined, 0],
    ];
    const range = new LevelRange();
    for (const [level, expected] of cases) close(range.amount(level), expected, 1e-4, `amount(${level})`);
  });

  test('track: the floor falls fast to quiet, drifts near the floor, hardly moves with speech', () => {
    // [level, floor after one step from 0.15]
    const cases = [
      [0.05, 0.15 + (0.05 - 0.15) * 0.3],
      [0, 0.15 - 0.15 * 0.3],
      [-1, 0.15 - 0.15 * 0.3], // clamped to 0
      [null, 0.15 - 0.15 * 0.3], // a null step counts as 0
      [NaN, 0.15 - 0.15 * 0.3],
      [0.2, 0.15 + 0.05 * 0.01],
      [0.24, 0.15 + 0.09 * 0.01],
      [0.26, 0.15 + 0.11 * 0.0002],
      [0.9, 0.15 + 0.75 * 0.0002],
      [5, 0.15 + 0.85 * 0.0002], // clamped to 1
    ];
    for (const [level, expected] of cases) {
      const range = new LevelRange();
      range.track(level);
      close(range.floor, expected, 1e-12, `track(${level})`);
    }
  });

  test('gate and full follow the floor as it moves', () => {
    const range = new LevelRange();
    for (let i = 0; i < 200; i++) range.track(0.05);
    close(range.floor, 0.05, 1e-6);
    close(range.gate, 0.13, 1e-6);
    close(range.full, 0.53, 1e-6);
  });
});

describe('WaveEnvelope', () => {
  test('bar count is a whole number of at least 1, with one column more than bars', () => {
    for (const [asked, bars] of [[80, 80], [1, 1], [0, 1], [-4, 1], [2.7, 2], [NaN, 1], [undefined, 80]]) {
      const wave = new WaveEnvelope(asked);
      assert.equal(wave.barCount, bars, `barCount for ${asked}`);
      assert.equal(wave.columns.length, bars + 1);
      assert.ok(wave.columns.every((c) => c === 0));
    }
  });

  test('loudness is a smoothstep between gate and full', () => {
    const wave = new WaveEnvelope();
    const cases = [
      [0.55, 0.3, 0.8, 0.5],
      [0.3, 0.3, 0.8, 0],
      [0.1, 0.3, 0.8, 0],
      [0.8, 0.3, 0.8, 1],
      [1, 0.3, 0.8, 1],
      [0.425, 0.3, 0.8, 0.15625],
      [0.43, 0.23, 0.63, 0.5],
      [null, 0.23, 0.63, 0],
    ];
    for (const [level, gate, full, expected] of cases) {
      close(wave.loudness(level, gate, full), expected, 1e-12, `loudness(${level}, ${gate}, ${full})`);
    }
  });

  test('push keeps the loudest level since the last column, clamped', () => {
    const wave = new WaveEnvelope();
    for (const [level, latest] of [[0.4, 0.4], [0.2, 0.4], [0.7, 0.7], [3, 1], [null, 1]]) {
      wave.push(level);
      assert.equal(wave.latest, latest);
    }
  });

  test('a time step that is not a positive number changes nothing', () => {
    for (const seconds of [0, -0.5, NaN, undefined, null, '0.1', Infinity * 0]) {
      const wave = new WaveEnvelope(10);
      wave.push(1);
      wave.advance(seconds);
      assert.equal(wave.envelope, 0, `envelope after advance(${seconds})`);
      assert.equal(wave.phase, 0, `phase after advance(${seconds})`);
      assert.equal(wave.latest, 1);
    }
  });

  test('one advance of 1 s applies 0.25 s: eleven equal columns, phase 0.75', () => {
    const wave = new WaveEnvelope(20);
    wave.gate = 0;
    wave.full = 1;
    wave.push(1);
    wave.advance(1);
    close(wave.phase, 0.75, 1e-12);
    const expected = 1 - Math.exp(-0.25 / 0.05);
    close(wave.envelope, expected, 1e-12);
    const added = wave.columns.slice(-11);
    assert.ok(added.every((c) => c === wave.envelope), 'the eleven new columns share one value');
    assert.ok(wave.columns.slice(0, -11).every((c) => c === 0));
    assert.equal(wave.latest, 0, 'a column was added, so the loudest level starts over');
  });

  test('at 60 frames a second the envelope covers 28 % of a rise and 8.8 % of a fall per frame', () => {
    const rising = new WaveEnvelope();
    rising.push(1);
    rising.advance(1 / 60);
    close(rising.envelope, 0.2835, 1e-4);
    assert.equal(rising.latest, 1, 'no column yet (phase below 1), the level is kept');

    const falling = new WaveEnvelope();
    falling.envelope = 1;
    falling.advance(1 / 60);
    close(1 - falling.envelope, 0.0885, 1e-4);
  });

  test('columns flow in from the right as phase passes whole numbers', () => {
    const wave = new WaveEnvelope(4);
    wave.gate = 0;
    wave.full = 1;
    wave.push(1);
    wave.advance(0.02); // 0.94 of a column: nothing added yet
    assert.deepEqual(wave.columns, [0, 0, 0, 0, 0]);
    assert.equal(wave.latest, 1);
    wave.advance(0.02); // 1.88: one column
    assert.equal(wave.columns[4], wave.envelope);
    assert.deepEqual(wave.columns.slice(0, 4), [0, 0, 0, 0]);
    close(wave.phase, 0.88, 1e-9);
    assert.equal(wave.latest, 0);
  });

  test('taper shrinks bars towards both ends', () => {
    const cases = [
      [0, 1, 1],
      [0, 0, 1],
      [0, 80, 0.0638],
      [79, 80, 0.0638],
      [40, 80, 0.99993],
      [0, 2, Math.pow(Math.SQRT1_2, 0.7)],
      [1, 3, 1],
    ];
    const wave = new WaveEnvelope();
    for (const [index, count, expected] of cases) {
      close(wave.taper(index, count), expected, 1e-4, `taper(${index}, ${count})`);
      close(endTaper(index, count), expected, 1e-4);
    }
  });

  test('heights weight columns i-2..i+2 by 1, 2, 3, 2, 1, clamped at both ends, then taper', () => {
    // [columns, expected weights per bar / 9 before the taper]
    const cases = [
      [[0, 0, 0, 1, 0, 0], [0, 1, 2, 3, 2]],
      [[1, 0, 0, 0, 0, 0], [6, 3, 1, 0, 0]],
      [[0, 0, 0, 0, 0, 1], [0, 0, 0, 1, 3]],
      [[1, 1, 1, 1, 1, 1], [9, 9, 9, 9, 9]],
    ];
    for (const [columns, weights] of cases) {
      const wave = new WaveEnvelope(5);
      wave.columns = columns.slice();
      const heights = wave.heights();
      assert.equal(heights.length, 5);
      heights.forEach((h, i) => close(h, (weights[i] / 9) * endTaper(i, 5), 1e-12, `bar ${i} of ${columns}`));
    }
  });

  test('with one bar, columns 0 and 1 weigh 6 and 3 and the taper is 1', () => {
    const wave = new WaveEnvelope(1);
    wave.columns = [0.9, 0.3];
    const [height] = wave.heights();
    close(height, (6 * 0.9 + 3 * 0.3) / 9, 1e-12);
  });

  test('reset clears the wave but keeps the knee', () => {
    const wave = new WaveEnvelope(3);
    wave.gate = 0.2;
    wave.full = 0.6;
    wave.push(1);
    wave.advance(0.25);
    wave.reset();
    assert.deepEqual(wave.columns, [0, 0, 0, 0]);
    assert.deepEqual([wave.phase, wave.envelope, wave.latest], [0, 0, 0]);
    assert.deepEqual([wave.gate, wave.full], [0.2, 0.6]);
  });
});

describe('CaretHistory', () => {
  test('a delivery of ten levels leaves the last six queued, clamped', () => {
    const caret = new CaretHistory();
    caret.push([0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 1.5, -1, null]);
    assert.deepEqual(caret.queue, [0.5, 0.6, 0.7, 1, 0, 0]);
    caret.push([0.9]);
    assert.deepEqual(caret.queue, [0.6, 0.7, 1, 0, 0, 0.9]);
  });

  test('advance takes queued levels into a smoothed history on the caret side', () => {
    const caret = new CaretHistory();
    caret.push([1, 0.5]);
    caret.advance(0.07); // 2.1 samples owed
    assert.equal(caret.values.length, 40);
    close(caret.values[38], 0.55, 1e-12);
    close(caret.values[39], 0.55 * 0.45 + 0.5 * 0.55, 1e-12);
    assert.ok(caret.values.slice(0, 38).every((v) => v === 0));
    close(caret.pending, 0.1, 1e-9);
    assert.deepEqual(caret.queue, []);
    assert.equal(caret.held, 0.5);
  });

  test('time steps are clamped to 0..0.25 s; one that is not a number counts as 0', () => {
    // [seconds, samples taken, pending left]
    const cases = [
      [1, 7, 0.5],
      [0.25, 7, 0.5],
      [0.05, 1, 0.5],
      [0, 0, 0],
      [-3, 0, 0],
      [NaN, 0, 0],
      [undefined, 0, 0],
      ['0.1', 0, 0],
      [Infinity, 7, 0.5],
    ];
    for (const [seconds, samples, left] of cases) {
      const caret = new CaretHistory();
      caret.push([1]);
      caret.advance(seconds);
      const taken = caret.values.filter((v) => v !== 0).length;
      assert.equal(taken, samples, `samples for advance(${seconds})`);
      close(caret.pending, left, 1e-9, `pending after advance(${seconds})`);
    }
  });

  test('with the queue empty each sample repeats the last level taken, converging on it', () => {
    const caret = new CaretHistory();
    caret.push([0.5]);
    for (let i = 0; i < 10; i++) caret.advance(0.2); // 60 samples
    // sample k (from 1) is 0.5 (1 - 0.45^k); the history keeps samples 21 to 60
    caret.values.forEach((v, i) => close(v, 0.5 * (1 - Math.pow(0.45, 21 + i)), 1e-12, `value ${i}`));
    assert.deepEqual(caret.queue, []);
  });

  test('reset returns to forty zeros with nothing queued, held or owed', () => {
    const caret = new CaretHistory();
    caret.push([0.7, 0.8]);
    caret.advance(0.05);
    caret.reset();
    assert.deepEqual(caret.values, new Array(40).fill(0));
    assert.deepEqual([caret.queue.length, caret.held, caret.pending], [0, 0, 0]);
  });

  test('bars: progress 1 flattens every bar to a 3 px dot and dims it to 0.3 of its base', () => {
    const values = new Array(40).fill(1);
    const bars = CaretHistory.bars(values, 1, 30, 0.8, (x) => x);
    assert.equal(bars.length, 40);
    assert.ok(bars.every((b) => b.height === 3));
    close(bars[0].opacity, 0.24, 1e-12);
    close(bars[39].opacity, 0.3, 1e-12);
  });

  test('bars: height 3 + amount x maximum x taper x (1 - progress); opacity ramps to the caret', () => {
    const values = new Array(40).fill(1);
    // [progress, height factor, opacity factor]
    const cases = [
      [0, 1, 1],
      [null, 1, 1],
      [-2, 1, 1],
      [0.5, 0.5, 0.65],
      [7, 0, 0.3],
    ];
    for (const [progress, heightFactor, opacityFactor] of cases) {
      const bars = CaretHistory.bars(values, progress, 30, 0.8, (x) => x);
      bars.forEach((bar, i) => {
        close(bar.height, 3 + 30 * endTaper(i, 40) * heightFactor, 1e-9, `height ${i} at ${progress}`);
        close(bar.opacity, (0.8 + 0.2 * (i / 39)) * opacityFactor, 1e-9, `opacity ${i} at ${progress}`);
      });
    }
  });

  test('bars: each value is smoothed 1, 2, 1 with its neighbours, clamped at the ends, then shaped', () => {
    const values = new Array(40).fill(0);
    values[5] = 1;
    values[0] = 1;
    const seen = [];
    const bars = CaretHistory.bars(values, 0, 30, 0.8, (x) => {
      seen.push(x);
      return x;
    });
    assert.equal(seen.length, 40);
    close(seen[0], 0.75); // (1 + 2 + 0) / 4 with the left neighbour clamped to itself
    close(seen[1], 0.25);
    close(seen[4], 0.25);
    close(seen[5], 0.5);
    close(seen[6], 0.25);
    close(bars[5].height, 3 + 0.5 * 30 * endTaper(5, 40), 1e-12);
    assert.equal(bars[20].height, 3);
  });

  test('bars: the amount curve decides what a level shows', () => {
    const range = new LevelRange();
    const quiet = CaretHistory.bars(new Array(40).fill(0.2), 0, 30, 0.8, (l) => range.amount(l));
    assert.ok(quiet.every((b) => b.height === 3), 'room noise below the gate stays a row of dots');
    const loud = CaretHistory.bars(new Array(40).fill(0.63), 0, 30, 0.8, (l) => range.amount(l));
    close(loud[20].height, 3 + 30 * endTaper(20, 40), 1e-9);
  });
});

describe('WaveFeed', () => {
  test('a delivery tracks every step, sets the knee, feeds the loudest to the envelope and all to the caret', () => {
    const feed = new WaveFeed(10);
    feed.push([0.1, 0.9, null]);
    const range = new LevelRange();
    range.track(0.1);
    range.track(0.9);
    range.track(null);
    close(feed.range.floor, range.floor, 1e-15);
    close(feed.envelope.gate, range.gate, 1e-15);
    close(feed.envelope.full, range.full, 1e-15);
    assert.equal(feed.envelope.latest, 0.9);
    assert.deepEqual(feed.caret.queue, [0.1, 0.9, 0]);
  });

  test('an empty delivery changes nothing, not even the floor or the knee', () => {
    const feed = new WaveFeed();
    const before = JSON.stringify(feed);
    feed.push([]);
    feed.push(undefined);
    feed.push(null);
    assert.equal(JSON.stringify(feed), before);
    assert.equal(feed.envelope.gate, 0.3);
    assert.equal(feed.envelope.full, 0.8);
  });

  test('the first frame only starts the clock; later frames advance both waves by the gap', () => {
    const feed = new WaveFeed(10);
    feed.push([1]);
    feed.advance(1000);
    assert.equal(feed.lastFrame, 1000);
    assert.equal(feed.envelope.phase, 0);
    assert.equal(feed.caret.pending, 0);
    feed.advance(1100);
    close(feed.envelope.phase, 0.1 * 47 - 4, 1e-9);
    close(feed.caret.pending, 3 - 3, 1e-9);
    assert.ok(feed.caret.values[39] > 0);
    feed.advance(NaN);
    assert.equal(feed.lastFrame, 1100, 'a frame time that is not a number is ignored');
  });

  test('a frame after a long pause applies at most 0.25 s to both waves', () => {
    const feed = new WaveFeed(100);
    feed.advance(0);
    feed.advance(60_000);
    close(feed.envelope.phase, 0.75, 1e-9);
    close(feed.caret.pending, 0.5, 1e-9);
  });

  test('reset clears both waves and the frame clock but keeps the room', () => {
    const feed = new WaveFeed(10);
    for (let i = 0; i < 50; i++) feed.push([0.05]);
    feed.advance(0);
    feed.advance(100);
    const floor = feed.range.floor;
    const knee = [feed.envelope.gate, feed.envelope.full];
    feed.reset();
    assert.equal(feed.lastFrame, null);
    assert.deepEqual(feed.caret.values, new Array(40).fill(0));
    assert.deepEqual(feed.envelope.columns, new Array(11).fill(0));
    assert.equal(feed.range.floor, floor);
    assert.deepEqual([feed.envelope.gate, feed.envelope.full], knee);
  });
});
