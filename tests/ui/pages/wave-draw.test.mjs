// drawEnvelope on a real canvas: pixel buffer sizing, dots for silence, the edge fade and its
// absence under more contrast, and the still hill under reduced motion.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { usePages } from '../harness/browser.mjs';

const pages = usePages();
const PROBE = '__fixtures__/wave-probe.html';

// Draws a feed prepared by `setup` (given the feed) and reads back, for each of the 80 bar slots,
// the painted height (layout px), the strongest alpha (0..1) and the left edge of the paint.
function drawAndRead(s, setup) {
  return s.page.evaluate((setupSource) => {
    const canvas = document.getElementById('wave');
    const feed = new WaveFeed(80);
    new Function('feed', setupSource)(feed);
    drawEnvelope(canvas, feed, '#000');
    const ratio = canvas.width / canvas.clientWidth;
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    const alphaAt = (x, y) => data[(y * canvas.width + x) * 4 + 3];
    const step = canvas.clientWidth / 80;
    const bars = [];
    for (let i = 0; i < 80; i++) {
      let top = -1;
      let bottom = -1;
      let alpha = 0;
      let left = -1;
      const from = Math.max(0, Math.floor((i * step - step / 2) * ratio));
      const to = Math.min(canvas.width, Math.ceil((i + 1) * step * ratio));
      for (let x = from; x < to; x++) {
        for (let y = 0; y < canvas.height; y++) {
          const a = alphaAt(x, y);
          if (a > 8) {
            if (left < 0) left = x;
            if (top < 0 || y < top) top = y;
            if (y > bottom) bottom = y;
          }
          alpha = Math.max(alpha, a);
        }
      }
      bars.push({ height: top < 0 ? 0 : (bottom - top + 1) / ratio, alpha: alpha / 255, left: left / ratio });
    }
    // left edges of the paint along the middle row, in layout px
    const edges = [];
    const row = Math.floor(canvas.height / 2);
    for (let x = 1; x < canvas.width; x++) {
      if (alphaAt(x, row) > 8 && alphaAt(x - 1, row) <= 8) edges.push(x / ratio);
    }
    return { bars, edges, size: [canvas.width, canvas.height] };
  }, setup);
}

const LOUD = 'feed.envelope.columns.fill(1); feed.envelope.envelope = 1;';

describe('drawEnvelope', { concurrency: 2 }, () => {
  test('the pixel buffer follows the displayed size and the pixel ratio, and is kept when unchanged', async () => {
    for (const [ratio, size] of [[1, [400, 48]], [2, [800, 96]], [1.5, [600, 72]]]) {
      await pages.with(PROBE, { deviceScaleFactor: ratio }, async (s) => {
        const first = await drawAndRead(s, '');
        assert.deepEqual(first.size, size);
        const resized = await s.page.evaluate(() => {
          const canvas = document.getElementById('wave');
          let sets = 0;
          const proto = HTMLCanvasElement.prototype;
          const width = Object.getOwnPropertyDescriptor(proto, 'width');
          Object.defineProperty(canvas, 'width', {
            get() { return width.get.call(this); },
            set(v) { sets++; width.set.call(this, v); },
          });
          drawEnvelope(canvas, new WaveFeed(80), '#000');
          drawEnvelope(canvas, new WaveFeed(80), '#000');
          return sets;
        });
        assert.equal(resized, 0, 'no resize while the size holds');
      });
    }
  });

  test('silence draws a row of round dots barWidth across', () =>
    pages.with(PROBE, { deviceScaleFactor: 2 }, async (s) => {
      const { bars } = await drawAndRead(s, '');
      for (const bar of bars.slice(10, 70)) assert.ok(bar.height >= 1.5 && bar.height <= 2.5, `dot ${bar.height}`);
    }));

  test('a loud wave spans the height in the middle and fades to about 35 % at the edges', () =>
    pages.with(PROBE, { deviceScaleFactor: 2 }, async (s) => {
      const { bars } = await drawAndRead(s, LOUD);
      assert.ok(bars[40].height >= 46, `middle ${bars[40].height}`);
      assert.ok(bars[40].alpha > 0.98, 'the middle is untouched');
      assert.ok(bars[0].alpha > 0.25 && bars[0].alpha < 0.45, `left edge ${bars[0].alpha}`);
      assert.ok(bars[79].alpha > 0.25 && bars[79].alpha < 0.45, `right edge ${bars[79].alpha}`);
      assert.ok(bars[10].alpha > bars[0].alpha && bars[10].alpha < 1, 'the fade is gradual');
    }));

  test('under more contrast the edges are not faded', () =>
    pages.with(PROBE, { deviceScaleFactor: 2, contrast: 'more' }, async (s) => {
      const { bars } = await drawAndRead(s, LOUD);
      assert.ok(bars[0].alpha > 0.98 && bars[79].alpha > 0.98, `${bars[0].alpha} ${bars[79].alpha}`);
    }));

  test('bars slide left with the phase, except under reduced motion', async () => {
    for (const [motion, slides] of [['no-preference', true], ['reduce', false]]) {
      await pages.with(PROBE, { deviceScaleFactor: 2, reducedMotion: motion }, async (s) => {
        const still = await drawAndRead(s, LOUD);
        const moved = await drawAndRead(s, LOUD + ' feed.envelope.phase = 0.5;');
        // for each edge in the middle, how far left its bar went (one bar is 5 px)
        const shifts = still.edges
          .filter((e) => e > 100 && e < 300)
          .map((e) => e - moved.edges.find((m) => m > e - 5 && m <= e));
        assert.ok(shifts.length > 30);
        const expected = slides ? 2.5 : 0;
        for (const shift of shifts) assert.ok(Math.abs(shift - expected) <= 0.5, `${motion}: shift ${shift}`);
      });
    }
  });

  test('under reduced motion every bar is the current envelope times its taper', async () => {
    // the columns are silent but the envelope is loud: only the still hill shows it
    const setup = 'feed.envelope.envelope = 1;';
    for (const [motion, tall] of [['reduce', true], ['no-preference', false]]) {
      await pages.with(PROBE, { deviceScaleFactor: 2, reducedMotion: motion }, async (s) => {
        const { bars } = await drawAndRead(s, setup);
        assert.equal(bars[40].height > 40, tall, `${motion}: middle ${bars[40].height}`);
        if (tall) assert.ok(bars[2].height < bars[20].height && bars[20].height < bars[40].height, 'a hill');
      });
    }
  });
});
