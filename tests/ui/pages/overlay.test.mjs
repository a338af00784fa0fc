// The overlay page in headless chromium, driven by "overlay" events through the mocked bridge, with
// the page clock paused and moved by the tests.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { usePages } from '../harness/browser.mjs';
import { recording, finishing, message, HIDDEN } from './overlay-support.mjs';

const pages = usePages();

// Markup as the page's parser writes it back, for comparing icon pictures.
const AS_MARKUP = `window.asMarkup = (html) => { const t = document.createElement('template'); t.innerHTML = html; return t.innerHTML; };`;

const WINDOW = { viewport: { width: 560, height: 124 }, initScripts: [AS_MARKUP] };
const REDUCED = { ...WINDOW, reducedMotion: 'reduce' };


// Speech for `ms` milliseconds: three loud steps per 100 ms, as the shell delivers them.
async function speak(s, ms, level = 0.9, fields = {}) {
  for (let t = 0; t < ms; t += 100) {
    await s.emit('overlay', recording({ steps: [level, level, level], ...fields }));
    await s.clock.runFor(100);
  }
}

// The 40 drawn bars as seen on the canvas: each bar's painted height (layout px) and strongest alpha.
function drawnBars(s) {
  return s.page.evaluate(() => {
    const canvas = document.getElementById('bars');
    const ratio = canvas.width / 198;
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    const bars = [];
    for (let i = 0; i < 40; i++) {
      const x = Math.floor((5 * i + 1.5) * ratio);
      let top = -1;
      let bottom = -1;
      let alpha = 0;
      for (let y = 0; y < canvas.height; y++) {
        const a = data[(y * canvas.width + x) * 4 + 3];
        if (a > 40) {
          if (top < 0) top = y;
          bottom = y;
        }
        alpha = Math.max(alpha, a);
      }
      bars.push({ height: top < 0 ? 0 : (bottom - top + 1) / ratio, alpha: alpha / 255 });
    }
    return bars;
  });
}

// Sends the hidden state and pauses the exit transitions in the same turn, so that a slow machine
// cannot let them run out before the test looks; returns the properties in transition.
// The capsule's style is brought up to date first: a capsule that was never styled since it was
// shown (no frame drawn yet, as on a busy machine) has nothing to transition from.
function hideAndFreeze(s) {
  return s.page.evaluate((hidden) => {
    void getComputedStyle(document.getElementById('capsule')).opacity;
    window.__MUREL_MOCK__.emit('overlay', hidden);
    const running = document.getElementById('capsule').getAnimations();
    running.forEach((a) => a.pause());
    return running.map((a) => a.transitionProperty).sort();
  }, HIDDEN);
}

const allDots = (bars) => bars.every((b) => b.height >= 2 && b.height <= 4);

// Which parts of the capsule are shown.
function shownParts(s) {
  return s.page.evaluate(() =>
    ['mic', 'bars', 'caret', 'label', 'result', 'keys'].filter((id) => !document.getElementById(id).hidden),
  );
}

function fillShare(s) {
  return s.page.evaluate(() => {
    const stem = document.querySelector('#caret .stem').getBoundingClientRect();
    return document.getElementById('fill').getBoundingClientRect().height / stem.height;
  });
}

// Every test has a browser context of its own, so they may run side by side.
describe('overlay page', { concurrency: 4 }, () => {
  test('as loaded: capsule and note hidden, one listener, no command, nothing else fetched', () =>
    pages.with('overlay.html', WINDOW, async (s) => {
      assert.equal(await s.page.title(), 'Murel overlay');
      assert.equal(await s.hidden('#capsule'), true);
      assert.equal(await s.hidden('#note'), true);
      assert.equal(await s.hidden('#result'), true);
      assert.equal(await s.text('#label'), '0:00');
      assert.equal(await s.text('#stop-key'), 'Ctrl');
      assert.equal(await s.text('#keys kbd.secondary'), 'Esc');
      assert.equal(await s.listenerCount('overlay'), 1);
      assert.deepEqual(await s.calls(), []);
      const badge = await s.page.evaluate(() => ({
        own: document.querySelector('#mic i').innerHTML,
        expected: asMarkup(icon('micFill', 'icon')),
      }));
      assert.equal(badge.own, badge.expected);
      const canvas = await s.page.$eval('#bars', (c) => [c.tagName, c.width, c.height]);
      assert.deepEqual(canvas, ['CANVAS', 198, 40]);
      const fetched = s.requests.filter((r) => r !== '/favicon.ico');
      assert.deepEqual(fetched, ['/overlay.html', '/overlay.css', '/icons.js', '/wave.js', '/overlay.js']);
    }));

  test('formatTime shows whole minutes and two-digit seconds', () =>
    pages.with('overlay.html', WINDOW, async (s) => {
      const cases = [
        [0, '0:00'],
        [-5, '0:00'],
        [0.99, '0:00'],
        [59.9, '0:59'],
        [60, '1:00'],
        [75, '1:15'],
        [600, '10:00'],
        [3725, '62:05'],
        [NaN, '0:00'],
      ];
      for (const [seconds, shown] of cases) {
        assert.equal(await s.page.evaluate((x) => formatTime(x), seconds), shown, `formatTime(${seconds})`);
      }
    }));

  test('recording: live badge, the key, and a clock counting whole seconds from the first event', () =>
    pages.with('overlay.html', WINDOW, async (s) => {
      await s.clock.runFor(5000); // time before the dictation does not count
      await s.emit('overlay', recording({ key: 'ScrLk' }));
      assert.equal(await s.hidden('#capsule'), false);
      assert.deepEqual(await shownParts(s), ['mic', 'bars', 'caret', 'label', 'keys']);
      assert.ok((await s.classes('#mic')).includes('live'));
      assert.equal(await s.text('#stop-key'), 'ScrLk');
      assert.equal(await s.text('#label'), '0:00');
      await s.clock.runFor(990);
      assert.equal(await s.text('#label'), '0:00');
      await s.clock.runFor(100);
      assert.equal(await s.text('#label'), '0:01');
      await s.emit('overlay', recording({ key: 'Ctrl' }));
      assert.equal(await s.text('#stop-key'), 'Ctrl');
      await s.clock.runFor(74_000);
      assert.equal(await s.text('#label'), '1:15');
      // no upper limit: an hour later the minutes simply go on
      await s.clock.fastForward(3_600_000);
      await s.clock.runFor(50);
      assert.equal(await s.text('#label'), '61:15');
    }));

  test('bars: a quiet room stays a row of dots, speech fills the middle, the ends stay dots', () =>
    pages.with('overlay.html', WINDOW, async (s) => {
      await s.emit('overlay', recording());
      assert.ok(allDots(await drawnBars(s)), 'a new recording starts as dots');
      await speak(s, 2000, 0.12);
      assert.ok(allDots(await drawnBars(s)), 'room noise below the gate draws dots');
      await speak(s, 2000, 0.9);
      const bars = await drawnBars(s);
      assert.ok(bars[20].height >= 28 && bars[20].height <= 34, `middle bar ${bars[20].height}`);
      assert.ok(bars[0].height <= 8, `first bar ${bars[0].height}`);
      assert.ok(bars[39].height <= 8, `bar by the caret ${bars[39].height}`);
      assert.ok(bars[39].alpha > bars[0].alpha + 0.1, 'bars grow brighter towards the caret');
    }));

  test('bars follow the device pixel ratio without stretching', () =>
    pages.with('overlay.html', { ...WINDOW, deviceScaleFactor: 2 }, async (s) => {
      await speak(s, 1000, 0.9);
      const size = await s.page.$eval('#bars', (c) => [c.width, c.height, c.clientWidth, c.clientHeight]);
      assert.deepEqual(size, [396, 80, 198, 40]);
      const bars = await drawnBars(s);
      assert.ok(bars[20].height > 10, 'drawn at the layout size');
    }));

  test('the caret blinks every half second while recording, and never under reduced motion', async () => {
    for (const [options, blinks] of [[WINDOW, true], [REDUCED, false]]) {
      await pages.with('overlay.html', options, async (s) => {
        await s.emit('overlay', recording());
        const seen = [];
        for (let i = 0; i < 60; i++) {
          await s.clock.runFor(50);
          seen.push((await s.classes('#caret')).includes('dim'));
        }
        const changes = seen.filter((d, i) => i > 0 && d !== seen[i - 1]).length;
        if (!blinks) {
          assert.equal(changes, 0);
          assert.equal(seen[0], false);
          return;
        }
        // 3 s at 50 ms: about six changes, each state held for about ten samples
        assert.ok(changes >= 5 && changes <= 7, `changes ${changes}`);
        let run = 1;
        const runs = [];
        for (let i = 1; i < seen.length; i++) {
          if (seen[i] === seen[i - 1]) run++;
          else {
            runs.push(run);
            run = 1;
          }
        }
        for (const r of runs.slice(1)) assert.ok(r >= 9 && r <= 11, `a blink phase of ${r} samples`);
      });
    }
  });

  test('the badge pulses down to 0.55 every 1.6 s while recording, its glow still; never under reduced motion', async () => {
    for (const [options, pulses] of [[WINDOW, true], [REDUCED, false]]) {
      await pages.with('overlay.html', options, async (s) => {
        await s.emit('overlay', recording());
        const seen = [];
        for (let i = 0; i < 64; i++) {
          await s.clock.runFor(50);
          seen.push(await s.page.$eval('#mic', (m) => Number(getComputedStyle(m, '::before').opacity)));
        }
        assert.equal(await s.style('#mic', 'opacity'), '1', 'the badge and its glow stay whole');
        if (!pulses) {
          assert.ok(seen.every((o) => o === 1), seen.join(' '));
          return;
        }
        const low = Math.min(...seen);
        const high = Math.max(...seen);
        assert.ok(low >= 0.549 && low < 0.6, `lowest ${low}`);
        assert.ok(high > 0.95 && high <= 1, `highest ${high}`);
        // 3.2 s at 50 ms: two cycles, so the lowest points of each half are 32 samples apart
        const lowest = (from, to) => from + seen.slice(from, to).indexOf(Math.min(...seen.slice(from, to)));
        const apart = lowest(32, 64) - lowest(0, 32);
        assert.ok(apart >= 30 && apart <= 34, `lowest points ${apart} samples apart`);
        await s.emit('overlay', finishing(0.1));
        assert.equal(await s.page.$eval('#mic', (m) => Number(getComputedStyle(m, '::before').opacity)), 1, 'still once finishing');
      });
    }
  });

  test('finishing: the percentage and the fill follow the highest progress, in tenths under reduced motion', async () => {
    // [progress events, shown percentage, fill share] for normal motion, then for reduced motion
    const rows = {
      normal: [
        [[0.456], '46%', 0.456],
        [[0.5, 0.3], '50%', 0.5],
        [[null], '0%', 0],
        [[0.2, NaN], '20%', 0.2],
        [[1.5], '100%', 1],
        [[0.999], '100%', 0.999],
      ],
      reduced: [
        [[0.456], '40%', 0.4],
        [[0.999], '90%', 0.9],
        [[0.5, 0.3], '50%', 0.5],
      ],
    };
    for (const [options, table] of [[WINDOW, rows.normal], [REDUCED, rows.reduced]]) {
      await pages.with('overlay.html', options, async (s) => {
        for (const [events, label, share] of table) {
          await s.emit('overlay', recording()); // a new dictation sets progress back to 0
          for (const p of events) await s.emit('overlay', finishing(p));
          assert.equal(await s.text('#label'), label, `label after ${events}`);
          const fill = await fillShare(s);
          assert.ok(Math.abs(fill - share) < 0.01, `fill ${fill} after ${events}, expected ${share}`);
        }
      });
    }
  });

  test('finishing: badge still, caret wide and steady, keys shown, no frames between events', () =>
    pages.with('overlay.html', WINDOW, async (s) => {
      await speak(s, 1500, 0.9, { latched: true });
      await s.clock.runFor(1250); // mid-blink
      await s.emit('overlay', finishing(0.25));
      assert.ok(!(await s.classes('#mic')).includes('live'));
      const caret = await s.classes('#caret');
      assert.ok(caret.includes('processing') && !caret.includes('dim'), String(caret));
      assert.equal(await s.style('#caret .stem', 'width'), '4px');
      assert.equal(await s.hidden('#note'), true);
      assert.deepEqual(await shownParts(s), ['mic', 'bars', 'caret', 'label', 'keys']);
      const before = await drawnBars(s);
      assert.ok(before[20].height > 12, 'the bars stay, shrunk by the progress');
      await s.clock.runFor(2000);
      assert.equal(await s.text('#label'), '25%');
      assert.deepEqual(await drawnBars(s), before, 'nothing moves without an event');
      await s.emit('overlay', finishing(1));
      assert.ok(allDots(await drawnBars(s)), 'at the end of the work the bars are dots');
    }));

  test('finishing straight from the loaded page shows the finishing view', () =>
    pages.with('overlay.html', WINDOW, async (s) => {
      await s.emit('overlay', finishing(0.3));
      assert.equal(await s.hidden('#capsule'), false);
      assert.equal(await s.text('#label'), '30%');
      assert.ok((await s.classes('#caret')).includes('processing'));
    }));

  test('message: each icon value draws its icon, anything else draws info', () =>
    pages.with('overlay.html', WINDOW, async (s) => {
      const cases = [
        ['cancelled', 'cancelled'],
        ['no-speech', 'speakerOff'],
        ['copied', 'clipboard'],
        ['download', 'download'],
        ['warning', 'warning'],
        ['constructor', 'info'],
        ['Copied', 'info'],
        [null, 'info'],
        [undefined, 'info'],
      ];
      await s.emit('overlay', recording());
      for (const [value, name] of cases) {
        await s.emit('overlay', message('No speech detected', value));
        const drawn = await s.page.evaluate((n) => ({
          own: document.getElementById('result-icon').innerHTML,
          expected: asMarkup(icon(n, 'icon')),
          name: document.getElementById('result-icon').dataset.icon,
        }), name);
        assert.equal(drawn.name, name);
        assert.equal(drawn.own, drawn.expected, `icon for ${value}`);
      }
      assert.deepEqual(await shownParts(s), ['result']);
      assert.ok((await s.classes('#capsule')).includes('message'));
      assert.equal(await s.text('#result-text'), 'No speech detected');
    }));

  test('message: the text is plain text, the problem colour only for problem true, long text cut', () =>
    pages.with('overlay.html', WINDOW, async (s) => {
      const markup = '<img src=x onerror="document.title=1">Copied: press <b>Ctrl+V</b>';
      await s.emit('overlay', message(markup, 'copied', false));
      assert.equal(await s.text('#result-text'), markup);
      assert.equal(await s.page.$$eval('#result-text *', (e) => e.length), 0);
      for (const [problem, coloured] of [[true, true], [false, false], ['true', false], [1, false], [undefined, false]]) {
        await s.emit('overlay', message('Microphone unavailable', 'warning', problem));
        assert.equal((await s.classes('#result')).includes('problem'), coloured, `problem ${problem}`);
      }
      assert.equal(await s.style('#result', 'color'), 'rgb(255, 255, 255)');
      await s.emit('overlay', message('Microphone unavailable', 'warning', true));
      assert.equal(await s.style('#result', 'color'), 'rgb(255, 176, 103)');
      const long = 'a very long result '.repeat(20) + 'and its advice';
      await s.emit('overlay', message(long, 'info'));
      const box = await s.page.$eval('#result-text', (e) => [e.clientHeight, e.scrollHeight, e.textContent]);
      const result = await s.page.$eval('#result', (e) => e.getBoundingClientRect().width);
      assert.ok(result <= 480, `result ${result} px wide`);
      assert.ok(box[1] <= box[0] + 1, 'the shortened text fits');
      assert.ok(box[2].length < long.length, 'the text is cut');
      assert.match(box[2], /^a very long result .*\u2026.* and its advice$/, 'cut in its middle');
      assert.equal(await s.page.title(), 'Murel overlay');
    }));

  test('hidden: the capsule shrinks towards the caret as it fades, the note goes, frames stop', () =>
    pages.with('overlay.html', WINDOW, async (s) => {
      await s.emit('overlay', HIDDEN);
      assert.ok(!(await s.classes('#capsule')).includes('leaving'), 'hidden at load changes nothing');
      await s.emit('overlay', recording({ latched: true }));
      await s.clock.runFor(1100);
      assert.deepEqual(await hideAndFreeze(s), ['opacity', 'transform']);
      assert.ok((await s.classes('#capsule')).includes('leaving'));
      assert.equal(await s.hidden('#capsule'), false, 'the capsule stays in the layout');
      assert.equal(await s.hidden('#note'), true);
      await s.clock.runFor(2000);
      assert.equal(await s.text('#label'), '0:01', 'no frames after the hidden state');
      const end = await s.page.evaluate(() => {
        const capsule = document.getElementById('capsule');
        capsule.getAnimations().forEach((a) => a.finish());
        const style = getComputedStyle(capsule);
        return { opacity: style.opacity, transform: style.transform, origin: style.transformOrigin, width: capsule.offsetWidth };
      });
      assert.equal(end.opacity, '0');
      assert.equal(end.transform, 'matrix(0.9, 0, 0, 0.9, 0, 0)');
      const [x, y] = end.origin.split(' ').map(parseFloat);
      assert.ok(Math.abs(x - end.width * 0.62) < 0.5 && Math.abs(y - 28) < 0.5, end.origin);
    }));

  test('hidden under reduced motion: the capsule only fades', () =>
    pages.with('overlay.html', REDUCED, async (s) => {
      await s.emit('overlay', recording());
      await s.emit('overlay', HIDDEN);
      const end = await s.page.evaluate(() => {
        const capsule = document.getElementById('capsule');
        capsule.getAnimations().forEach((a) => a.finish());
        return [getComputedStyle(capsule).opacity, getComputedStyle(capsule).transform];
      });
      assert.deepEqual(end, ['0', 'none']);
      assert.equal(await s.style('#mic', 'animation-name'), 'none');
    }));

  test('an event during the exit brings the capsule back at once, at full size and opacity', async () => {
    for (const next of [recording(), finishing(0.4), message('Copied: press Ctrl+V', 'copied')]) {
      await pages.with('overlay.html', WINDOW, async (s) => {
        await s.emit('overlay', recording());
        assert.equal((await hideAndFreeze(s)).length, 2);
        const midway = await s.page.evaluate(() => {
          const capsule = document.getElementById('capsule');
          for (const a of capsule.getAnimations()) a.currentTime = 125;
          return parseFloat(getComputedStyle(capsule).opacity);
        });
        assert.ok(midway > 0.05 && midway < 0.95, `the exit is under way (${midway})`);
        await s.emit('overlay', next);
        const back = await s.page.evaluate(() => {
          const capsule = document.getElementById('capsule');
          const style = getComputedStyle(capsule);
          return [capsule.className, style.opacity, style.transform, capsule.getAnimations().length, capsule.style.transition];
        });
        assert.equal(back[0].includes('leaving'), false, next.mode);
        assert.deepEqual(back.slice(1), ['1', 'none', 0, ''], next.mode);
      });
    }
  });

  test('the tap hint fades after 4 s for good; a warning replaces it; it returns for a fresh 4 s', () =>
    pages.with('overlay.html', WINDOW, async (s) => {
      const latched = recording({ latched: true, steps: [0.3] });
      await s.emit('overlay', latched);
      assert.equal(await s.hidden('#note'), false);
      assert.equal(await s.text('#note'), 'Tap Right Ctrl again to finish · Esc cancels');
      assert.deepEqual(await s.page.$$eval('#note kbd', (k) => k.map((e) => e.textContent)), ['Right Ctrl', 'Esc']);
      assert.deepEqual(await s.classes('#note'), ['note']);
      for (let t = 0; t < 3900; t += 300) {
        await s.emit('overlay', latched);
        await s.clock.runFor(300);
      }
      assert.ok(!(await s.classes('#note')).includes('fading'), 'still shown before 4 s');
      await s.clock.runFor(200);
      assert.ok((await s.classes('#note')).includes('fading'), 'faded after 4 s');
      assert.equal(await s.hidden('#note'), false, 'the faded hint keeps its place');
      await s.emit('overlay', latched);
      await s.clock.runFor(5000);
      assert.ok((await s.classes('#note')).includes('fading'), 'it does not come back');

      const warning = 'Microphone is muted <b>in Windows</b>';
      await s.emit('overlay', recording({ latched: true, note: warning }));
      assert.deepEqual((await s.classes('#note')).sort(), ['note', 'warning']);
      assert.equal(await s.page.$eval('#note', (n) => [...n.children].map((c) => c.className + ':' + c.textContent).join()), 'clip:' + warning);
      await s.clock.runFor(10_000);
      await s.emit('overlay', recording({ latched: true, note: warning }));
      assert.ok(!(await s.classes('#note')).includes('fading'), 'a warning stays while it comes');
      assert.equal(await s.style('#note', 'color'), 'rgb(255, 176, 103)');

      await s.emit('overlay', latched);
      assert.deepEqual(await s.classes('#note'), ['note'], 'the hint is back, not faded');
      assert.equal(await s.text('#note'), 'Tap Right Ctrl again to finish · Esc cancels');
      await s.clock.runFor(3900);
      assert.ok(!(await s.classes('#note')).includes('fading'));
      await s.clock.runFor(200);
      assert.ok((await s.classes('#note')).includes('fading'));
    }));

  test('the note: its words, its fallbacks, and who hides it', () =>
    pages.with('overlay.html', WINDOW, async (s) => {
      // [recording fields, note text or null when hidden]
      const cases = [
        [{ latched: false }, null],
        [{ latched: true, key_verb: 'Press' }, 'Press Right Ctrl again to finish · Esc cancels'],
        [{ latched: true, key_verb: undefined, key_name: undefined, key: 'ScrLk' }, 'Tap ScrLk again to finish · Esc cancels'],
        [{ latched: true, key_name: '' }, 'Tap Ctrl again to finish · Esc cancels'],
        [{ latched: true, note: '' }, 'Tap Right Ctrl again to finish · Esc cancels'],
        [{ latched: false, note: 'Microphone is quiet' }, 'Microphone is quiet'],
        [{ latched: 'yes' }, null],
      ];
      for (const [fields, shown] of cases) {
        await s.emit('overlay', HIDDEN);
        await s.emit('overlay', recording(fields));
        const note = await s.page.$eval('#note', (n) => (n.hidden ? null : n.textContent));
        assert.equal(note, shown, JSON.stringify(fields));
      }
      for (const next of [finishing(0.1), message('Cancelled', 'cancelled'), HIDDEN]) {
        await s.emit('overlay', recording({ latched: true }));
        assert.equal(await s.hidden('#note'), false);
        await s.emit('overlay', next);
        assert.equal(await s.hidden('#note'), true, `${next.mode} hides the note`);
      }
      // a long warning is cut in its middle inside the 540 px note: its start and its end are read
      const long = 'The microphone level is very low. '.repeat(7) + 'Raise it in the sound settings';
      await s.emit('overlay', recording({ note: long }));
      const width = await s.page.$eval('#note', (n) => n.getBoundingClientRect().width);
      const clip = await s.page.$eval('#note .clip', (c) => [c.clientWidth, c.scrollWidth, c.textContent]);
      assert.ok(width <= 540, `note ${width} px wide`);
      assert.ok(clip[1] <= clip[0] + 1, 'the shortened warning fits');
      assert.match(clip[2], /^The microphone level is very low\..*\u2026.*Raise it in the sound settings$/);
      assert.ok(clip[2].length < long.length, 'the warning is cut');
    }));

  test('a new recording after a result restores the view, the clock at 0:00 and the bars as dots', () =>
    pages.with('overlay.html', WINDOW, async (s) => {
      await speak(s, 1500, 0.9);
      await s.emit('overlay', message('Copied: press Ctrl+V', 'copied'));
      await s.clock.runFor(3000);
      await s.emit('overlay', recording());
      assert.deepEqual(await shownParts(s), ['mic', 'bars', 'caret', 'label', 'keys']);
      assert.ok(!(await s.classes('#capsule')).includes('message'));
      assert.equal(await s.text('#label'), '0:00');
      assert.ok(allDots(await drawnBars(s)));
      assert.ok((await s.classes('#mic')).includes('live'));
    }));

  test('a recording that follows finishing restarts the clock, clears the bars and the progress', () =>
    pages.with('overlay.html', WINDOW, async (s) => {
      await speak(s, 2000, 0.9);
      await s.emit('overlay', finishing(0.5));
      await s.emit('overlay', recording());
      assert.equal(await s.text('#label'), '0:00');
      assert.ok(allDots(await drawnBars(s)));
      assert.ok(!(await s.classes('#caret')).includes('processing'));
      assert.ok((await fillShare(s)) < 0.001);
      await s.emit('overlay', finishing(0.2));
      assert.equal(await s.text('#label'), '20%');
    }));

  test('odd payloads: null steps, missing fields, unknown modes change nothing or count as 0', () =>
    pages.with('overlay.html', WINDOW, async (s) => {
      await s.emit('overlay', null);
      await s.emit('overlay', { mode: 'exploded' });
      assert.equal(await s.hidden('#capsule'), true);
      await s.emit('overlay', { mode: 'recording' });
      await s.emit('overlay', recording({ steps: [null, null, 0.9, null] }));
      await s.clock.runFor(500);
      assert.equal(await s.text('#stop-key'), 'Ctrl');
      await s.emit('overlay', { mode: 'finishing' });
      assert.equal(await s.text('#label'), '0%');
      await s.emit('overlay', { mode: 'message' });
      assert.equal(await s.text('#result-text'), '');
    }));

  test('the capsule and the note sit at the window bottom, 12 px free below, 8 px apart', () =>
    pages.with('overlay.html', WINDOW, async (s) => {
      await s.emit('overlay', recording({ latched: true }));
      const boxes = await s.page.evaluate(() =>
        Object.fromEntries(['capsule', 'note', 'bars', 'caret', 'mic', 'label', 'stop-key'].map((id) => {
          const r = document.getElementById(id).getBoundingClientRect();
          return [id, { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width, height: r.height }];
        })),
      );
      assert.equal(boxes.capsule.bottom, 112);
      assert.equal(boxes.capsule.height, 56);
      assert.ok(boxes.capsule.width >= 380);
      assert.equal(Math.round(boxes.capsule.left + boxes.capsule.width / 2), 280, 'centred');
      assert.equal(boxes.note.bottom, boxes.capsule.top - 8);
      assert.equal(boxes.note.height, 30);
      assert.deepEqual([boxes.bars.width, boxes.bars.height], [198, 40]);
      assert.deepEqual([boxes.caret.width, boxes.caret.height], [10, 30]);
      assert.deepEqual([boxes.mic.width, boxes.mic.height], [34, 34]);
      assert.equal(boxes.label.width, 40);
      assert.ok(boxes['stop-key'].width >= 38 && boxes['stop-key'].height === 28);
      assert.ok(boxes.caret.left > boxes.bars.right && boxes.label.left > boxes.caret.right);
      assert.equal(await s.style('#capsule', 'border-radius'), '28px');
    }));
});
