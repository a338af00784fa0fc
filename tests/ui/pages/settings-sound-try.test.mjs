// The Sound page (short labels, the picker and its menu, the test with its meter and verdicts)
// and Home's Try It field (button faces following the overlay events, starting and stopping).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages } from '../harness/browser.mjs';
import { commands, fixture, rendered, saves, settingsPage, showPage, until, variant } from './settings-support.mjs';

const pages = usePages();
const READY = fixture('ui-state-ready');
const USUAL = fixture('microphones-usual');
const NONE = fixture('microphones-none');
const LINE_ONLY = fixture('microphones-line-only');

function menu(session) {
  return session.page.$$eval('#flyout-list > *', (rows) => rows.map((row) => {
    if (row.classList.contains('flyout-group')) return `# ${row.textContent}`;
    const label = row.querySelector('.entry-label').textContent;
    const sub = row.querySelector('.sub')?.textContent ?? '';
    return [label, sub, row.classList.contains('chosen') ? 'chosen' : '', row.classList.contains('dim') ? 'dim' : '']
      .filter(Boolean).join(' | ');
  }));
}

test('input names become short labels, device first', () =>
  pages.with('index.html', settingsPage({ state: READY }), async (s) => {
    const cases = [
      ['Microphone (USB Audio Device)', 'USB Audio Device'],
      ['Line In (Capture Card (1) Audio)', 'Capture Card (1) Audio'],
      ['Stereo Mix (High Definition Audio)', 'High Definition Audio · Stereo Mix'],
      ['Mic (A) (B)', 'A) (B'],
      ['HEADSET MICROPHONE (Jabra)', 'Jabra'],
      ['  internal mic  (Realtek)', 'Realtek'],
      ['Studio Mic', 'Studio Mic'],
      ['Microphone (USB) extra', 'Microphone (USB) extra'],
      ['Microphone ()', 'Microphone ()'],
      ['(Realtek)', '(Realtek)'],
      ['Microphone(Realtek)', 'Microphone(Realtek)'],
      ['', ''],
    ];
    for (const [name, label] of cases) assert.equal(await s.page.evaluate((n) => microphoneLabel(n), name), label, name);
  }));

const PICKER_CASES = [
  { name: 'automatic with a microphone', list: USUAL, chosen: null, label: 'Automatic: USB Audio Device', title: 'Automatic: Microphone (USB Audio Device)', warning: null },
  { name: 'a chosen, connected input', list: USUAL, chosen: 'Microphone 2', label: 'Microphone 2', title: 'Microphone 2', warning: null },
  { name: 'a chosen input that is unplugged', list: USUAL, chosen: 'Microphone (Old Webcam)', label: 'Old Webcam (not connected)', title: 'Microphone (Old Webcam)', warning: null },
  { name: 'no input at all', list: NONE, chosen: null, label: 'Automatic', title: 'Automatic', warning: null },
  {
    name: 'only a line input', list: LINE_ONLY, chosen: null, label: 'Automatic: Capture Card (1) Audio', title: 'Automatic: Line In (Capture Card (1) Audio)',
    warning: 'No microphone found. Plug one in and Murel uses it at once; until then it listens to Capture Card (1) Audio.',
  },
  { name: 'the line input chosen', list: LINE_ONLY, chosen: 'Line In (Capture Card (1) Audio)', label: 'Capture Card (1) Audio', title: 'Line In (Capture Card (1) Audio)', warning: null },
];

test('the picker and the warning line follow the list and the choice', () =>
  pages.with('index.html', settingsPage({ state: READY }), async (s) => {
    await rendered(s);
    await showPage(s, 'sound');
    for (const c of PICKER_CASES) {
      const before = (await commands(s, 'list_microphones')).length;
      await s.answer('list_microphones', { value: c.list });
      await s.emit('state', variant(READY, {}, { microphone: c.chosen }));
      await s.emit('microphones-changed', null);
      await until(s, (n) => window.__MUREL_MOCK__.calls.filter((call) => call.command === 'list_microphones').length > n, before);
      assert.equal(await s.text('#mic-label'), c.label, c.name);
      assert.equal(await s.page.$eval('#microphone', (b) => b.title), c.title, c.name);
      assert.equal(await s.hidden('#no-mic'), c.warning === null, c.name);
      if (c.warning) assert.equal(await s.text('#no-mic'), c.warning, c.name);
    }
  }));

test('until a list arrives, and when listing fails, a chosen name reads as not connected', () =>
  pages.with('index.html', settingsPage({ state: variant(READY, {}, { microphone: 'Microphone (USB Audio Device)' }), answers: { list_microphones: { hold: true } } }), async (s) => {
    await rendered(s);
    assert.equal(await s.text('#mic-label'), 'USB Audio Device (not connected)');
    const [held] = (await s.pending()).filter((p) => p.command === 'list_microphones');
    await s.settle(held.id, { error: 'enumeration failed' });
    await showPage(s, 'sound');
    assert.equal(await s.text('#mic-label'), 'USB Audio Device (not connected)');
    await s.page.click('#microphone');
    assert.deepEqual(await menu(s), [
      'Automatic | No input connected',
      '# Not connected',
      'USB Audio Device | Used again when it is back | chosen | dim',
    ]);
  }));

test('the menu groups voice inputs and other inputs, the default first, in natural order', () =>
  pages.with('index.html', settingsPage({ state: READY }), async (s) => {
    await rendered(s);
    await showPage(s, 'sound');
    await until(s, () => document.getElementById('mic-label').textContent !== 'Automatic');
    await s.page.click('#microphone');
    assert.equal(await s.page.$eval('#flyout', (f) => f.classList.contains('wide')), true);
    assert.equal(await s.hidden('#flyout-search'), true);
    assert.deepEqual(await menu(s), [
      'Automatic | Now USB Audio Device | chosen',
      '# Microphones',
      'USB Audio Device | Microphone · Windows default',
      'Jabra Evolve 65 | Headset',
      'Microphone 2 | Microphone',
      'Microphone 10 | Microphone',
      '# Other inputs',
      'Capture Card (1) Audio | Line in | dim',
      'High Definition Audio · Stereo Mix | Other | dim',
    ]);
    assert.equal(await s.page.$eval('#flyout-list .flyout-item >> nth=1', (b) => b.title), 'Microphone (USB Audio Device)');

    await s.page.click('#flyout-list .flyout-item:has-text("Microphone 10")');
    assert.equal((await saves(s)).at(-1).microphone, 'Microphone 10');
    await s.emit('state', variant(READY, {}, { microphone: 'Microphone (Gone)' }));
    await s.page.click('#microphone');
    const rows = await menu(s);
    assert.equal(rows[0], 'Automatic | Now USB Audio Device');
    assert.deepEqual(rows.slice(-2), ['# Not connected', 'Gone | Used again when it is back | chosen | dim']);
    await s.page.click('#flyout-list .flyout-item >> nth=0');
    assert.equal((await saves(s)).at(-1).microphone, null);

    // A device plugged in while the menu is open shows at once.
    await s.emit('state', READY);
    await s.page.click('#microphone');
    await s.answer('list_microphones', { value: LINE_ONLY });
    await s.emit('microphones-changed', null);
    await until(s, () => document.querySelector('#flyout-list .flyout-item .sub').textContent.startsWith('No microphone'));
    assert.deepEqual(await menu(s), [
      'Automatic | No microphone found · now Capture Card (1) Audio | chosen',
      '# Other inputs',
      'Capture Card (1) Audio | Line in · Windows default | dim',
    ]);
  }));

const VERDICTS = [
  [{ device: '', peak: 0, error: 'no microphone is connected', muted: false, volume: null }, 'no microphone is connected'],
  [{ device: 'Microphone (USB Audio Device)', peak: 0, error: null, muted: true, volume: 0 }, 'USB Audio Device is muted in Windows: unmute it in Settings → System → Sound → Input.'],
  [{ device: 'Microphone (USB Audio Device)', peak: 0, error: null, muted: false, volume: 0.005 }, 'USB Audio Device is at level 0 in Windows: raise it in Settings → System → Sound → Input.'],
  [{ device: 'Microphone (USB Audio Device)', peak: 0, error: null, muted: false, volume: null }, 'No sound from USB Audio Device. Choose another microphone, or allow access in Windows privacy settings.'],
  [{ device: 'Microphone (USB Audio Device)', peak: 0.02, error: null, muted: false, volume: 0.9 }, 'Heard almost nothing from USB Audio Device, and Windows already has its level at full. Speak closer to it while the test runs, or choose the microphone you speak into.'],
  [{ device: 'Microphone (USB Audio Device)', peak: 0.01, error: null, muted: false, volume: 0.45 }, 'Heard almost nothing from USB Audio Device. Speak while the test runs, or raise its level in Windows Settings → System → Sound → Input (now 45 %).'],
  [{ device: 'Microphone (USB Audio Device)', peak: 0.01, error: null, muted: true, volume: null }, 'Heard almost nothing from USB Audio Device. Speak while the test runs; if your voice still barely shows, raise its level in Windows Settings → System → Sound → Input.'],
  [{ device: 'Microphone (USB Audio Device)', peak: 0.03, error: null, muted: false, volume: 0.45 }, 'Works: USB Audio Device.'],
  [{ device: 'Stereo Mix (Realtek)', peak: 0.5, error: '', muted: false, volume: 0.1 }, 'Works: Realtek · Stereo Mix.'],
];

test('the test runs the meter and ends with one verdict', () =>
  pages.with('index.html', settingsPage({ state: variant(READY, {}, { microphone: 'Microphone 2' }) }), async (s) => {
    await rendered(s);
    await showPage(s, 'sound');
    for (const [result, verdict] of VERDICTS) {
      await s.page.click('#mic-test');
      assert.equal(await s.page.$eval('#mic-test', (b) => b.disabled), true);
      assert.equal(await s.text('#mic-result'), 'Speak now…');
      for (const [level, width] of [[0.01, 12], [0.25, 60], [0.7, 100], [null, 0]]) {
        await s.emit('mic-level', level);
        const got = await s.page.$eval('#mic-level', (bar) => parseFloat(bar.style.width));
        assert.ok(Math.abs(got - width) < 1e-9, `level ${level}: ${got}`);
      }
      await s.emit('mic-test', result);
      assert.equal(await s.text('#mic-result'), verdict);
      assert.equal(await s.page.$eval('#mic-test', (b) => b.disabled), false);
      assert.equal(await s.page.$eval('#mic-level', (bar) => bar.style.width), '0%');
    }
    const tested = await commands(s, 'test_microphone');
    assert.equal(tested.length, VERDICTS.length);
    assert.deepEqual(tested[0], { name: 'Microphone 2' });

    await s.emit('state', READY);
    await s.page.click('#mic-test');
    assert.deepEqual((await commands(s, 'test_microphone')).at(-1), { name: null });
  }));

test('a refused test start ends the run with its reason', () =>
  pages.with('index.html', settingsPage({ state: READY, answers: { test_microphone: { error: 'the microphone test could not start' } } }), async (s) => {
    await rendered(s);
    await showPage(s, 'sound');
    await s.page.click('#mic-test');
    await until(s, () => !document.getElementById('mic-test').disabled);
    assert.equal(await s.text('#mic-result'), 'the microphone test could not start');
  }));

function tryButton(session) {
  return session.page.$eval('#try-mic', (b) => ({
    label: b.getAttribute('aria-label'),
    title: b.title,
    disabled: b.disabled,
    stop: b.querySelector('svg').innerHTML === (() => { const p = document.createElement('span'); p.innerHTML = icon('stopFill'); return p.firstElementChild.innerHTML; })(),
  }));
}

const START_TITLE = 'Speak, and the text appears in this field. In any other app, tap or hold your dictation key.';

test('the Try It button follows every overlay event and waits for the model', () =>
  pages.with('index.html', settingsPage(), async (s) => {
    assert.deepEqual(await tryButton(s), { label: 'Start Recording', title: START_TITLE, disabled: false, stop: false });
    const [held] = await s.pending();
    await s.settle(held.id, { value: fixture('ui-state-downloading') });
    await rendered(s);
    assert.equal((await tryButton(s)).disabled, true, 'no start before the model is ready');

    await s.emit('overlay', { mode: 'recording', steps: [0.2, 0.5], key: 'Ctrl', key_name: 'Right Ctrl', key_verb: 'Tap', latched: true, note: null });
    assert.deepEqual(await tryButton(s), { label: 'Stop Recording', title: 'Stop and put the text in the field.', disabled: false, stop: true });
    for (const mode of [{ mode: 'finishing', progress: 0.3 }, { mode: 'message', text: 'No speech detected', icon: 'no-speech', problem: false }, { mode: 'hidden' }]) {
      await s.emit('overlay', { mode: 'recording', steps: [], key: 'Ctrl', key_name: 'Right Ctrl', key_verb: 'Tap', latched: true, note: null });
      await s.emit('overlay', mode);
      assert.deepEqual(await tryButton(s), { label: 'Start Recording', title: START_TITLE, disabled: true, stop: false }, mode.mode);
    }

    await s.emit('state', READY);
    assert.equal((await tryButton(s)).disabled, false);
    await s.page.click('#try-mic');
    assert.equal(await s.page.evaluate(() => document.activeElement.id), 'try-text');
    await s.emit('overlay', { mode: 'recording', steps: [0.4], key: 'Ctrl', key_name: 'Right Ctrl', key_verb: 'Tap', latched: true, note: null });
    await s.page.click('#try-mic');
    assert.deepEqual(await commands(s, 'try_dictation'), [{ start: true }, { start: false }]);
    await s.clock.runFor(200);
  }));

test('the Clear button shows while the field holds text', () =>
  pages.with('index.html', settingsPage({ state: READY }), async (s) => {
    await rendered(s);
    assert.equal(await s.hidden('#try-clear'), true);
    await s.page.fill('#try-text', 'Hello there. ');
    assert.equal(await s.hidden('#try-clear'), false);
    await s.page.click('#try-clear');
    assert.equal(await s.page.$eval('#try-text', (t) => t.value), '');
    assert.equal(await s.hidden('#try-clear'), true);
  }));

// The colour of the most opaque pixel of the Try It wave.
function waveColour(session) {
  return session.page.evaluate(() => {
    const canvas = document.getElementById('try-wave');
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let best = [0, 0, 0, 0];
    for (let i = 0; i < data.length; i += 4) if (data[i + 3] > best[3]) best = [data[i], data[i + 1], data[i + 2], data[i + 3]];
    return best;
  });
}

// Canvas pixels are stored premultiplied, so a translucent colour reads back within a step or two.
function near(actual, expected, message) {
  assert.ok(expected.every((v, i) => Math.abs(actual[i] - v) <= 2), `${message}: ${actual} vs ${expected}`);
}

for (const [scheme, idle] of [['light', [28, 28, 36]], ['dark', [255, 255, 255]]]) {
  test(`the Try It wave draws idle dots in the ${scheme} colour and turns pink while recording`, () =>
    pages.with('index.html', settingsPage({ state: READY, colorScheme: scheme }), async (s) => {
      await rendered(s);
      await s.clock.runFor(100);
      const [r, g, b, a] = await waveColour(s);
      assert.ok(a > 0, 'the idle row of dots is drawn at load');
      near([r, g, b], idle, 'idle');
      await s.emit('overlay', { mode: 'recording', steps: [0.6, 0.8], key: 'Ctrl', key_name: 'Right Ctrl', key_verb: 'Tap', latched: true, note: null });
      await s.clock.runFor(100);
      const [pr, pg, pb] = await waveColour(s);
      near([pr, pg, pb], [255, 158, 209], 'recording');
      await s.emit('overlay', { mode: 'hidden' });
      await s.clock.runFor(100);
      near(await waveColour(s), idle, 'back to the idle colour at once');
    }));
}

test('on Linux the default input is the system default', () =>
  pages.with('index.html', settingsPage({ state: variant(READY, { system: 'linux' }) }), async (s) => {
    await rendered(s);
    await showPage(s, 'sound');
    await until(s, () => document.getElementById('mic-label').textContent !== 'Automatic');
    await s.page.click('#microphone');
    const entries = await menu(s);
    assert.ok(entries.includes('USB Audio Device | Microphone · System default'), entries.join('\n'));
    assert.equal(entries.some((line) => line.includes('Windows')), false);
  }));
