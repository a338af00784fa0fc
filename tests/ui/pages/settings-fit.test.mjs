// The settings pages at the window's smallest sizes (760 × 560 for the pages, 620 × 720 for the
// setup) with ordinary and with very long texts from the shell: no control or text leaves its card,
// its dialog or the window, measured on the element boxes. Also the status lines for progress out of
// range and unknown kinds, and a menu with nothing in it. Screenshots of every page at the smallest
// size land in tests/ui/artifacts/min-*.png.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages } from '../harness/browser.mjs';
import { fixture, rendered, settingsPage, showPage, until, variant } from './settings-support.mjs';

const pages = usePages();
const PAGES = ['home', 'dictation', 'hotkeys', 'sound', 'general', 'diagnostics'];
const SMALLEST = { width: 760, height: 560 };
const SETUP_SIZE = { width: 620, height: 720 };
const READY = fixture('ui-state-ready');
const DOWNLOADING = fixture('ui-state-downloading');
const FIRST_RUN = fixture('ui-state-first-run');

const LONG_WORD = 'C:\\Users\\someone\\AppData\\Local\\Murel\\Models\\whispercpp\\ggml-large-v3-turbo-q5_0.bin.part';
const LONG_NAME = 'Microphone (Realtek(R) High Definition Audio Device with a Rather Long Name 2)';
const LONG_LINE = 'Line In (Elgato 4K60 Pro MK.2 Capture Card Audio Input, Channel 1 and 2)';

// A state with the longest texts the shell can plausibly send in every place the pages show one.
function longTexts(base, members = {}, settings = {}) {
  return variant(base, {
    status: { kind: 'error', message: `The speech model could not be loaded from ${LONG_WORD}: the file is damaged or was cut short while it downloaded. Murel downloads it again at the next start.` },
    model: { name: 'Whisper large-v3-turbo q5_0 (multilingual, quantised)', size: '574 MB', gpu: 'NVIDIA GeForce RTX 4090 Laptop GPU with Max-Q Design' },
    version: '1.0.0-rc.12+build.20261214.abcdef0123456789abcdef',
    backend: '',
    graphics_card: { name: 'NVIDIA GeForce RTX 4090 Laptop GPU with Max-Q Design and a long name', integrated: false },
    speed: { gpu: 0.15, cpu: 12.6 },
    ...members,
  }, { languages: ['nn', 'ht', 'lb'], hotkey: 'scroll-lock', microphone: LONG_NAME, ...settings });
}

const LONG_MICROPHONES = {
  devices: [{ name: LONG_LINE, kind: 'line', is_default: true }, { name: 'Stereo Mix (High Definition Audio Device on the Motherboard)', kind: 'other', is_default: false }],
  automatic: { name: LONG_LINE, kind: 'line', is_default: true },
  no_microphone: true,
};

// Every visible control and text block that lies outside its card (or dialog, sidebar, setup
// layer) or outside the window, or whose text spills out of its own box. Boxes are the browser's
// layout boxes; a tolerance of half a pixel absorbs rounding.
function misfits() {
  const SELECTOR = 'button, input, select, textarea, kbd, canvas, [role="radio"], .chip, .combo, .meter, .drawn-key,'
    + ' .key-option, .segmented, .toggle, .progress, .way, .row-title, .detail, .caption, .model-state,'
    + ' .model-head > *, .reasons li, .engine-name, .engine-state, .footnote, .error, .model-status, .version,'
    + ' .brand, .nav-item, h1, h2, p, .card, .dots, .ob-nav';
  const tolerance = 0.5;
  const found = [];
  const name = (el) => el.id ? '#' + el.id
    : el.tagName.toLowerCase() + (typeof el.className === 'string' && el.className.trim() ? '.' + el.className.trim().split(/\s+/).join('.') : '')
      + ' "' + (el.textContent || '').trim().slice(0, 24) + '"';
  const outside = (r, c, vertical) => r.left < c.left - tolerance || r.right > c.right + tolerance
    || (vertical && (r.top < c.top - tolerance || r.bottom > c.bottom + tolerance));
  const view = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
  for (const el of document.querySelectorAll(SELECTOR)) {
    if (el.closest('#flyout')) continue;
    if (el.getClientRects().length === 0 || getComputedStyle(el).visibility === 'hidden') continue;
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    const holder = el.parentElement.closest('.card, .dialog, .sidebar, .onboarding, .page');
    if (holder && outside(r, holder.getBoundingClientRect(), true)) found.push(name(el) + ' leaves ' + name(holder));
    // The sidebar and the setup's head, navigation and foot never scroll: they stay in the window.
    const fixed = el.closest('.sidebar, .ob-head, .ob-nav, .ob-foot, .dialog');
    if (outside(r, view, !!fixed)) found.push(name(el) + ' leaves the window');
    const style = getComputedStyle(el);
    if (style.overflowX === 'visible' && el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0 && style.display !== 'inline')
      found.push(name(el) + ' spills its text (' + el.scrollWidth + ' > ' + el.clientWidth + ')');
  }
  const content = document.getElementById('content');
  if (content.scrollWidth > content.clientWidth + 1) found.push('the content column scrolls sideways');
  return found;
}

async function assertFits(session, what) {
  assert.deepEqual(await session.page.evaluate(misfits), [], what);
}

const PAGE_CASES = [
  { name: 'downloading', state: DOWNLOADING, microphones: fixture('microphones-usual') },
  { name: 'long texts', state: longTexts(DOWNLOADING), microphones: LONG_MICROPHONES },
  { name: 'long texts, automatic', state: longTexts(DOWNLOADING, { status: { kind: 'preparing', what: `Downloading the speech model to ${LONG_WORD}`, progress: 0.5 } }, { microphone: null, languages: ['nn', 'ht', 'x-a-language-code-this-page-has-no-name-for-and-shows-as-it-is'] }), microphones: LONG_MICROPHONES },
  { name: 'ready', state: READY, microphones: fixture('microphones-line-only') },
];

// The smallest window, one where the microphone picker just fits beside its title, and a large one.
const SIZES = [SMALLEST, { width: 812, height: 600 }, { width: 1920, height: 1080 }];

test('every page fits the window from the smallest size up, with ordinary and with long texts', () =>
  pages.with('index.html', settingsPage({ state: DOWNLOADING, viewport: SMALLEST }), async (s) => {
    await rendered(s);
    for (const size of SIZES) {
      await s.page.setViewportSize(size);
      for (const c of PAGE_CASES) {
        await s.answer('list_microphones', { value: c.microphones });
        await s.page.evaluate(() => loadMicrophones());
        await s.emit('state', c.state);
        for (const name of PAGES) {
          await showPage(s, name);
          await assertFits(s, `${size.width} × ${size.height}, ${c.name}: ${name}`);
          if (size !== SMALLEST) continue;
          if (c.name === 'long texts') await s.screenshot(`min-${name}-long`);
          if (c.name === 'downloading') await s.screenshot(`min-${name}`);
        }
      }
    }
    await s.page.setViewportSize(SMALLEST);

    // The microphone picker keeps its width, and says "(not connected)" after a long name.
    await s.emit('state', PAGE_CASES[1].state);
    await showPage(s, 'sound');
    const picker = await s.page.evaluate(() => {
      const label = document.getElementById('mic-label');
      const note = label.querySelector('.mic-note');
      const box = label.getBoundingClientRect();
      const noteBox = note.getBoundingClientRect();
      return {
        width: document.getElementById('microphone').getBoundingClientRect().width,
        note: note.textContent,
        noteShown: noteBox.left >= box.left && noteBox.right <= box.right + 0.5 && noteBox.width > 0,
        nameCut: label.querySelector('.mic-name').scrollWidth > label.querySelector('.mic-name').clientWidth,
      };
    });
    assert.deepEqual(picker, { width: 380, note: ' (not connected)', noteShown: true, nameCut: true });

    // A long status stays in the sidebar: the version line and the status icon keep their place.
    const sidebar = await s.page.evaluate(() => {
      const box = (id) => document.getElementById(id).getBoundingClientRect();
      return { icon: box('status-icon').width, version: box('version').bottom, window: innerHeight, title: document.getElementById('model-status').title };
    });
    assert.equal(sidebar.icon, 16);
    assert.ok(sidebar.version <= sidebar.window - 8, JSON.stringify(sidebar));
    assert.match(sidebar.title, /cut short while it downloaded/);
    // The model block's icon keeps its size beside a message of many lines.
    await showPage(s, 'home');
    const block = await s.page.$eval('#home-model .model-block', (model) => ({
      icon: model.querySelector('.model-state .icon').getBoundingClientRect().width,
      lines: Math.round(model.querySelector('.model-state').getBoundingClientRect().height / 20),
      size: Math.round(model.querySelector('.model-head .secondary').getBoundingClientRect().height / 20),
    }));
    assert.equal(block.icon, 16);
    assert.equal(block.size, 1, 'the size stays on one line beside a long name');
    assert.ok(block.lines >= 3, JSON.stringify(block));
  }));

test('every page starts at the same height, Home too', () =>
  pages.with('index.html', settingsPage({ state: READY, viewport: SMALLEST }), async (s) => {
    await rendered(s);
    const tops = [];
    for (const name of PAGES) {
      await showPage(s, name);
      tops.push(await s.page.$eval('section.page.active h1', (h) => h.getBoundingClientRect().top));
    }
    assert.deepEqual(tops, PAGES.map(() => tops[1]));
    // A refused save puts its notice above the page, on every page alike.
    await s.answer('save_settings', { error: 'Settings could not be saved: disk full' });
    await showPage(s, 'general');
    await s.page.click('#login');
    await until(s, () => !document.getElementById('save-error').hidden, undefined, 'the notice');
    const shifted = [];
    for (const name of PAGES) {
      await showPage(s, name);
      shifted.push(await s.page.$eval('section.page.active h1', (h) => h.getBoundingClientRect().top));
    }
    assert.deepEqual(shifted, PAGES.map(() => shifted[0]));
    assert.ok(shifted[0] > tops[0]);
  }));

test('the menus fit the smallest window, and the search field keeps its 32 px', () =>
  pages.with('index.html', settingsPage({ state: longTexts(READY, {}, { languages: ['nn'] }), viewport: SMALLEST, microphones: LONG_MICROPHONES }), async (s) => {
    await rendered(s);
    const menuBox = () => s.page.evaluate(() => {
      const flyout = document.getElementById('flyout').getBoundingClientRect();
      const search = document.getElementById('flyout-search');
      const items = [...document.querySelectorAll('#flyout-list .flyout-item')].map((item) => item.getBoundingClientRect());
      const list = document.getElementById('flyout-list').getBoundingClientRect();
      return {
        inWindow: flyout.left >= 8 && flyout.top >= 8 && flyout.right <= innerWidth - 8 + 0.5 && flyout.bottom <= innerHeight + 0.5,
        search: search.hidden ? null : search.getBoundingClientRect().height,
        itemsInside: items.every((r) => r.left >= list.left - 0.5 && r.right <= list.right + 0.5),
        // Each entry's lines stay inside the entry, a long one cut with an ellipsis.
        labelsCut: [...document.querySelectorAll('#flyout-list .flyout-item')].every((item) => {
          const box = item.getBoundingClientRect();
          return [...item.querySelectorAll('.entry-label, .sub')].every((line) => {
            const r = line.getBoundingClientRect();
            const fits = line.scrollWidth <= line.clientWidth || getComputedStyle(line).textOverflow === 'ellipsis';
            return fits && r.top >= box.top && r.bottom <= box.bottom && r.right <= box.right;
          });
        }),
      };
    });
    for (const anchor of ['.page[data-page="home"] .chip.add', '.page[data-page="dictation"] .chip.add']) {
      if (anchor.includes('dictation')) await showPage(s, 'dictation');
      else await showPage(s, 'home');
      await s.page.locator(anchor).scrollIntoViewIfNeeded();
      await s.page.click(anchor);
      assert.deepEqual(await menuBox(), { inWindow: true, search: 32, itemsInside: true, labelsCut: true }, anchor);
      await s.page.fill('#flyout-search', 'n');
      assert.equal((await menuBox()).search, 32);
      await s.screenshot(`min-language-menu${anchor.includes('dictation') ? '-dictation' : ''}`);
      await s.page.keyboard.press('Escape');
    }
    await showPage(s, 'sound');
    await s.page.click('#microphone');
    assert.deepEqual(await menuBox(), { inWindow: true, search: null, itemsInside: true, labelsCut: true });
    await s.screenshot('min-microphone-menu');
    await s.page.keyboard.press('Escape');
    await showPage(s, 'hotkeys');
    await s.page.click('.page[data-page="hotkeys"] .other-keys');
    assert.deepEqual(await menuBox(), { inWindow: true, search: null, itemsInside: true, labelsCut: true });
    await s.screenshot('min-key-menu');
  }));

const SETUP_CASES = [
  { name: 'first run', state: FIRST_RUN },
  { name: 'long texts', state: longTexts(FIRST_RUN, { status: { kind: 'preparing', what: `Downloading the speech model to ${LONG_WORD}`, progress: 0.425 } }, { setup_done: false, hotkey: 'caps-lock' }) },
];

test('the setup fits its window at every step, with ordinary and with long texts', () =>
  pages.with('index.html', settingsPage({ state: FIRST_RUN, viewport: SETUP_SIZE }), async (s) => {
    await rendered(s);
    for (const c of SETUP_CASES) {
      await s.emit('state', c.state);
      await s.page.evaluate(() => showStep('welcome'));
      for (const step of ['welcome', 'languages', 'model', 'key', 'done']) {
        assert.equal(await s.page.$eval('.ob-step.active', (n) => n.dataset.step), step);
        await assertFits(s, `${c.name}: ${step}`);
        await s.screenshot(`min-setup-${step}${c.name === 'long texts' ? '-long' : ''}`);
        if (step !== 'done') await s.page.click('.ob-step.active [data-next]');
      }
    }
    await s.page.click('.ob-step.active [data-back]');
    await s.page.click('.ob-step.active [data-skip]');
    await assertFits(s, 'skip dialog');
    const dialog = await s.page.$eval('#skip-confirm .dialog', (d) => d.getBoundingClientRect().toJSON());
    assert.equal(dialog.width, 360);
    await s.screenshot('min-setup-skip');
  }));

test('progress out of range reads 0 % to 100 %, and an unknown status kind still says something', () =>
  pages.with('index.html', settingsPage({ state: READY }), async (s) => {
    await rendered(s);
    const lines = () => s.page.evaluate(() => ({
      sidebar: document.getElementById('status-text').textContent,
      block: document.querySelector('.model-block .model-state').textContent,
      bar: document.querySelector('.model-block .progress .bar')?.style.width ?? null,
      backend: document.getElementById('backend').textContent,
      home: !document.getElementById('home-model').hidden,
    }));
    const cases = [
      [{ kind: 'preparing', what: 'Downloading', progress: -1 }, { sidebar: 'Downloading — 0%', bar: '1%' }],
      [{ kind: 'preparing', what: 'Downloading', progress: 5 }, { sidebar: 'Downloading — 100%', bar: '100%' }],
      [{ kind: 'preparing', what: 'Downloading', progress: 1.0000001 }, { sidebar: 'Downloading — 100%', bar: '100%' }],
      [{ kind: 'checking', what: 'Checking the speech model', progress: 0.5 }, { sidebar: 'Checking the speech model — 50%', bar: '50%' }],
      [{ kind: 'paused', message: 'Waiting for the network' }, { sidebar: 'Waiting for the network', bar: null }],
      [{ kind: 'something-new' }, { sidebar: 'Starting…', bar: null }],
      [{ kind: 'preparing', what: '', progress: null }, { sidebar: 'Starting…', bar: null }],
    ];
    for (const [status, expected] of cases) {
      await s.emit('state', variant(READY, { status, backend: '' }));
      const seen = await lines();
      assert.deepEqual(seen, { sidebar: expected.sidebar, block: expected.sidebar, bar: expected.bar, backend: expected.sidebar, home: true }, JSON.stringify(status));
    }
    // The done step does not end its line with a second full stop.
    await s.emit('state', variant(READY, { status: { kind: 'something-new' } }));
    assert.equal(await s.text('#setup-wait'), 'Starting… Dictation works as soon as this is done.');
  }));

test('a menu with nothing to choose from does not open', () =>
  pages.with('index.html', settingsPage({ state: variant(READY, { hotkeys: [] }) }), async (s) => {
    await rendered(s);
    await showPage(s, 'hotkeys');
    await s.page.focus('.page[data-page="hotkeys"] .other-keys');
    await s.page.keyboard.press('Enter');
    assert.equal(await s.hidden('#flyout'), true);
    assert.equal(await s.page.evaluate(() => document.activeElement.classList.contains('other-keys')), true);
    assert.equal(await s.page.$eval('.page[data-page="hotkeys"] .other-keys', (b) => b.getAttribute('aria-expanded')), 'false');
    // A menu that empties while open closes; the language menu stays open while its search finds nothing.
    await s.emit('state', READY);
    await s.page.click('.page[data-page="hotkeys"] .other-keys');
    assert.equal(await s.hidden('#flyout'), false);
    await s.emit('state', variant(READY, { hotkeys: [] }));
    assert.equal(await s.hidden('#flyout'), true);
    await showPage(s, 'home');
    await s.page.click('.page[data-page="home"] .chip.add');
    await s.page.fill('#flyout-search', 'zzz');
    assert.equal(await s.hidden('#flyout'), false);
  }));
