// The language chips and menu, the flyout's opening and closing, and the dictation key with its
// activation, as the Home, Dictation and Hotkeys pages show them.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages } from '../harness/browser.mjs';
import { fixture, rendered, saves, settingsPage, showPage, until, variant, visibleTexts } from './settings-support.mjs';

const pages = usePages();
const READY = fixture('ui-state-ready');
const HOME_CHIPS = '.page[data-page="home"] .lang-chips';

function chipsOf(session, box = HOME_CHIPS) {
  return session.page.$$eval(`${box} .chip`, (chips) => chips.map((chip) => ({
    name: (chip.querySelector('.name') || chip).textContent,
    main: !!chip.querySelector('.main'),
    remove: chip.querySelector('.remove') ? chip.querySelector('.remove').title : null,
    add: chip.classList.contains('add'),
    title: (chip.querySelector('.chip-open') || chip).title,
  })));
}

function menu(session) {
  return session.page.$$eval('#flyout-list > *', (rows) => rows.map((row) =>
    row.classList.contains('flyout-group') ? `# ${row.textContent}` : `${row.textContent}${row.classList.contains('chosen') ? ' ✓' : ''}`));
}

const CHIP_CASES = [
  {
    languages: [], model: { name: '', size: '', gpu: null },
    chips: [{ name: 'Any language', main: false, remove: null, add: false, title: 'Your main language. Change it.' }],
    line: 'Murel uses Whisper large-v3-turbo for every language.',
  },
  {
    languages: ['en'], model: { name: 'Whisper small', size: '', gpu: null },
    chips: [
      { name: 'English', main: false, remove: null, add: false, title: 'Your main language. Change it.' },
      { name: 'Add a second language', main: false, remove: null, add: true, title: '' },
    ],
    line: 'Murel uses Whisper small for English.',
  },
  {
    languages: ['ru', 'en'], model: READY.model,
    chips: [
      { name: 'Russian', main: true, remove: null, add: false, title: 'Your main language. Change it.' },
      { name: 'English', main: false, remove: 'Remove English', add: false, title: 'Change this language.' },
      { name: 'Add a third language', main: false, remove: null, add: true, title: '' },
    ],
    line: 'Murel uses Whisper large-v3-turbo for Russian + English.',
  },
  {
    languages: ['de', 'yue', 'xx'], model: READY.model,
    chips: [
      { name: 'German', main: true, remove: null, add: false, title: 'Your main language. Change it.' },
      { name: 'Cantonese', main: false, remove: 'Remove Cantonese', add: false, title: 'Change this language.' },
      { name: 'xx', main: false, remove: 'Remove xx', add: false, title: 'Change this language.' },
    ],
    line: 'Murel uses Whisper large-v3-turbo for German + Cantonese + xx.',
  },
];

test('the chips, their badge, remove marks and add chip follow the chosen languages', () =>
  pages.with('index.html', settingsPage({ state: READY }), async (s) => {
    await rendered(s);
    for (const c of CHIP_CASES) {
      await s.emit('state', variant(READY, { model: c.model }, { languages: c.languages }));
      assert.deepEqual(await chipsOf(s), c.chips, c.languages.join(','));
      assert.deepEqual(await chipsOf(s, '.page[data-page="dictation"] .lang-chips'), c.chips, 'Dictation page');
      assert.deepEqual(await chipsOf(s, '.ob-step[data-step="languages"] .lang-chips'), c.chips, 'setup step');
      assert.equal(await s.text('.model-uses'), c.line);
    }
  }));

test('choosing, changing and removing languages saves the list', () =>
  pages.with('index.html', settingsPage({ state: variant(READY, {}, { languages: [] }) }), async (s) => {
    await rendered(s);
    await s.page.click(`${HOME_CHIPS} .chip`);
    await s.page.click('#flyout-list .flyout-item:has-text("Ukrainian")');
    assert.deepEqual((await saves(s)).at(-1).languages, ['uk']);
    assert.equal(await s.hidden('#flyout'), true);

    await s.emit('state', READY);
    // The second chip's menu lists its own language with a check mark and never the main one.
    await s.page.click(`${HOME_CHIPS} .chip >> nth=1`);
    const rows = await menu(s);
    assert.ok(rows.includes('English ✓'));
    assert.ok(!rows.some((row) => row.startsWith('Russian')));
    await s.page.click('#flyout-list .flyout-item:has-text("German")');
    assert.deepEqual((await saves(s)).at(-1).languages, ['ru', 'de']);
    await s.emit('state', READY);

    await s.page.click(`${HOME_CHIPS} .chip.add`);
    await s.page.click('#flyout-list .flyout-item:has-text("Polish")');
    assert.deepEqual((await saves(s)).at(-1).languages, ['ru', 'en', 'pl']);
    await s.emit('state', READY);

    await s.page.click(`${HOME_CHIPS} .chip >> nth=1 >> .remove`);
    assert.deepEqual((await saves(s)).at(-1).languages, ['ru']);
    assert.equal(await s.hidden('#flyout'), true, 'removing does not open the menu');
  }));

// Where the keyboard focus is: the chip's name (or the add chip's label), and whether it sits on
// the chip's remove mark.
function focused(session) {
  return session.page.evaluate(() => {
    const active = document.activeElement;
    const chip = active && active.closest('.chip');
    if (!chip) return null;
    const name = (chip.querySelector('.name') || chip).textContent;
    return active.classList.contains('remove') ? `${name} ×` : name;
  });
}

const THREE = ['ru', 'en', 'pl'];
const KEY_REMOVAL_CASES = [
  // [what, key, where the key is pressed, the saved list, where the focus lands once redrawn]
  ['Enter on the mark', 'Enter', '.chip >> nth=1 >> .remove', ['ru', 'pl'], 'Polish'],
  ['Space on the last mark', ' ', '.chip >> nth=2 >> .remove', ['ru', 'en'], 'Add a third language'],
  ['Delete on the chip', 'Delete', '.chip >> nth=1 >> .chip-open', ['ru', 'pl'], 'Polish'],
  ['Backspace on the last chip', 'Backspace', '.chip >> nth=2 >> .chip-open', ['ru', 'en'], 'Add a third language'],
  ['Delete on the mark', 'Delete', '.chip >> nth=1 >> .remove', ['ru', 'pl'], 'Polish'],
];

test('a language is removed from the keyboard, once, and the focus moves to the next chip', () =>
  pages.with('index.html', settingsPage({ state: variant(READY, {}, { languages: THREE }) }), async (s) => {
    await rendered(s);
    // The remove mark is reached with Tab from its chip and is named for its language.
    await s.page.focus(`${HOME_CHIPS} .chip >> nth=1 >> .chip-open`);
    await s.page.keyboard.press('Tab');
    assert.equal(await focused(s), 'English ×');
    assert.equal(await s.page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Remove English');

    for (const [what, key, where, saved, next] of KEY_REMOVAL_CASES) {
      await s.emit('state', variant(READY, {}, { languages: THREE }));
      const before = (await saves(s)).length;
      await s.page.focus(`${HOME_CHIPS} ${where}`);
      await s.page.keyboard.press(key);
      // A second press before the shell answers removes nothing more.
      await s.page.keyboard.press(key);
      const after = (await saves(s)).slice(before);
      assert.deepEqual(after.map((settings) => settings.languages), [saved], what);
      assert.equal(await s.hidden('#flyout'), true, `${what}: the menu stays closed`);
      await s.emit('state', variant(READY, {}, { languages: saved }));
      assert.equal(await focused(s), next, what);
    }

    // The main language is never removed, and Enter on a chip still opens its menu.
    await s.emit('state', variant(READY, {}, { languages: THREE }));
    const before = (await saves(s)).length;
    await s.page.focus(`${HOME_CHIPS} .chip >> nth=0 >> .chip-open`);
    await s.page.keyboard.press('Delete');
    await s.page.keyboard.press('Backspace');
    assert.equal((await saves(s)).length, before);
    await s.page.keyboard.press('Enter');
    assert.equal(await s.hidden('#flyout'), false);
  }));

test('a refused removal draws the language again with the focus on its chip', () =>
  pages.with('index.html', settingsPage({
    state: variant(READY, {}, { languages: ['ru', 'en'] }),
    answers: { save_settings: { error: 'The settings file could not be written.' } },
  }), async (s) => {
    await rendered(s);
    await s.page.focus(`${HOME_CHIPS} .chip >> nth=1 >> .remove`);
    await s.page.keyboard.press('Enter');
    assert.deepEqual((await saves(s)).at(-1).languages, ['ru']);
    await until(s, () => !document.getElementById('save-error').hidden, undefined, 'the save error');
    assert.deepEqual((await chipsOf(s)).map((chip) => chip.name), ['Russian', 'English', 'Add a third language']);
    assert.equal(await focused(s), 'English');
  }));

test('the menu groups Windows languages, popular ones and all, each language once', () =>
  pages.with('index.html', settingsPage({ state: variant(READY, { suggested_languages: ['uk', 'en', 'haw'] }, { languages: ['ru'] }) }), async (s) => {
    await rendered(s);
    await s.page.click(`${HOME_CHIPS} .chip.add`);
    const rows = await menu(s);
    const at = (heading) => rows.indexOf(`# ${heading}`);
    assert.deepEqual(rows.slice(0, 4), ['# Your Windows languages', 'Ukrainian', 'English', 'Hawaiian']);
    assert.deepEqual(rows.slice(at('Popular') + 1, at('Popular') + 4), ['Spanish', 'Portuguese', 'French']);
    const all = rows.slice(at('All languages') + 1);
    const names = rows.filter((row) => !row.startsWith('# '));
    assert.equal(new Set(names).size, names.length, 'no language twice');
    assert.equal(names.length, 99, 'all but the chosen main language');
    assert.ok(!names.includes('Russian'));
    const sorted = all.slice().sort(new Intl.Collator('en-US').compare);
    assert.deepEqual(all, sorted);
    assert.equal(all[0], 'Afrikaans');

    // With no Windows languages the menu begins with the popular ones.
    await s.emit('state', variant(READY, { suggested_languages: [] }, { languages: ['ru'] }));
    assert.equal((await menu(s))[0], '# Popular');
  }));

test('the search matches names only, trimmed and in any case', () =>
  pages.with('index.html', settingsPage({ state: variant(READY, {}, { languages: ['de'] }) }), async (s) => {
    await rendered(s);
    await s.page.click(`${HOME_CHIPS} .chip.add`);
    assert.equal(await s.page.evaluate(() => document.activeElement.id), 'flyout-search');
    const cases = [
      ['canto', ['Cantonese']],
      ['yue', []],
      ['  SLOV ', ['Slovak', 'Slovenian']],
      ['GER', []],
      ['norw', ['Norwegian', 'Norwegian Nynorsk']],
    ];
    for (const [query, expected] of cases) {
      await s.page.fill('#flyout-search', query);
      assert.deepEqual(await menu(s), expected, query);
    }

    // Enter with no match does nothing; with matches it chooses the first.
    await s.page.fill('#flyout-search', 'zzz');
    await s.page.press('#flyout-search', 'Enter');
    assert.equal(await s.hidden('#flyout'), false);
    assert.deepEqual(await saves(s), []);
    await s.page.fill('#flyout-search', ' an ');
    const first = (await menu(s))[0];
    await s.page.press('#flyout-search', 'Enter');
    assert.equal(await s.hidden('#flyout'), true);
    assert.equal(first, 'Afrikaans');
    assert.deepEqual((await saves(s)).at(-1).languages, ['de', 'af']);
  }));

test('the flyout closes on a press outside, Esc, a lost focus and a choice, but not on its anchor', () =>
  pages.with('index.html', settingsPage({ state: READY, viewport: { width: 1000, height: 700 } }), async (s) => {
    await rendered(s);
    const open = () => s.page.click(`${HOME_CHIPS} .chip.add`);
    const isOpen = async () => !(await s.hidden('#flyout'));

    await open();
    await open();
    assert.equal(await isOpen(), true, 'pressing the anchor again leaves it open');
    await s.page.mouse.click(600, 20);
    assert.equal(await isOpen(), false);

    await open();
    await s.page.keyboard.press('Escape');
    assert.equal(await isOpen(), false);

    await open();
    await s.page.evaluate(() => window.dispatchEvent(new Event('blur')));
    assert.equal(await isOpen(), false);

    // Placed under its anchor, inside the window.
    await open();
    const [anchor, box] = await s.page.evaluate(() => [
      document.querySelector('.page[data-page="home"] .chip.add').getBoundingClientRect().toJSON(),
      document.getElementById('flyout').getBoundingClientRect().toJSON(),
    ]);
    assert.ok(box.top >= 8 && box.left >= 8 && box.right <= 1000 - 8 + 0.5, JSON.stringify(box));
    assert.ok(box.top === anchor.bottom + 4 || box.bottom <= anchor.top - 4 + 0.5, JSON.stringify({ anchor, box }));
  }));

const WAYS = {
  'tap-or-hold': { ways: ['Tap', 'Hold', 'Cancel'], rules: 2, howTo: 'Tap Right Ctrl to start and tap it again to finish · or hold it while you talk and let go. Esc cancels.' },
  'on-press': { ways: ['Press', 'Cancel'], rules: 1, howTo: 'Press Right Ctrl once to start and once more to finish, however long you hold it. Esc cancels.' },
  'while-held': { ways: ['Hold', 'Cancel'], rules: 1, howTo: 'Hold Right Ctrl while you talk and let go to finish; a short tap does nothing. Esc cancels.' },
};

test('each activation shows only its ways of using the key and its instruction', () =>
  pages.with('index.html', settingsPage({ state: READY }), async (s) => {
    await rendered(s);
    for (const [activation, c] of Object.entries(WAYS)) {
      await s.emit('state', variant(READY, {}, { activation }));
      await showPage(s, 'dictation');
      assert.deepEqual(await visibleTexts(s, '.page[data-page="dictation"] .way-title'), c.ways, activation);
      await showPage(s, 'hotkeys');
      assert.deepEqual(await visibleTexts(s, '.key-rows .row-title'), c.ways, activation);
      assert.equal((await visibleTexts(s, '.key-rows .divider')).length, c.rules, activation);
      const lines = await s.page.$$eval('.how-to-key', (nodes) => nodes.map((n) => ({ text: n.textContent, icon: n.firstElementChild.tagName })));
      assert.equal(lines.length, 4);
      for (const line of lines) assert.deepEqual(line, { text: c.howTo, icon: 'svg' }, activation);
      const chosen = await s.page.$$eval('.segmented.activation', (groups) => groups.map((g) =>
        [...g.children].filter((b) => b.getAttribute('aria-checked') === 'true').map((b) => b.textContent + (b.classList.contains('chosen') ? '*' : ''))));
      const label = { 'tap-or-hold': 'Tap or Hold*', 'on-press': 'Press Only*', 'while-held': 'Hold Only*' }[activation];
      assert.deepEqual(chosen, [[label], [label], [label]]);
    }
    await s.page.click('.page[data-page="hotkeys"] .segmented.activation >> text=Press Only');
    assert.equal((await saves(s)).at(-1).activation, 'on-press');
  }));

test('the key pickers, own-key lines and key caps follow the chosen key', () =>
  pages.with('index.html', settingsPage({ state: READY }), async (s) => {
    await rendered(s);
    await showPage(s, 'hotkeys');
    const seen = () => s.page.evaluate(() => ({
      chosen: [...document.querySelectorAll('.page[data-page="hotkeys"] .key-option.chosen')].map((b) => b.title),
      pressed: [...document.querySelectorAll('.page[data-page="hotkeys"] .key-option')].map((b) => b.getAttribute('aria-pressed')),
      own: [...document.querySelectorAll('.own-key')].map((n) => n.textContent),
      caps: [...new Set([...document.querySelectorAll('.hotkey-cap')].map((n) => n.textContent))],
      howTo: document.querySelector('.how-to-key').textContent,
    }));

    await s.page.click('.page[data-page="hotkeys"] .other-keys');
    assert.equal((await menu(s)).length, 12);
    assert.deepEqual((await menu(s)).slice(0, 2), ['Right Ctrl ✓', 'Right Alt']);
    await s.page.click('#flyout-list .flyout-item:has-text("F9")');
    assert.equal((await saves(s)).at(-1).hotkey, 'f9');

    const cases = [
      ['f9', { chosen: [], pressed: ['false', 'false', 'false'], own: ['Your own: F9', 'Your own: F9'], caps: ['F9'], howTo: 'Tap F9 to start' }],
      ['right-alt', { chosen: ['Right Alt'], pressed: ['false', 'true', 'false'], own: ['', ''], caps: ['Right Alt'], howTo: 'Tap Right Alt to start' }],
      ['caps-lock', { chosen: ['Caps Lock'], pressed: ['false', 'false', 'true'], own: ['As the dictation key, Caps Lock no longer switches to capital letters.', 'As the dictation key, Caps Lock no longer switches to capital letters.'], caps: ['Caps Lock'], howTo: 'Tap Caps Lock to start' }],
      ['menu', { chosen: [], pressed: ['false', 'false', 'false'], own: ['Your own: menu', 'Your own: menu'], caps: ['Right Ctrl'], howTo: 'Tap Right Ctrl to start' }],
    ];
    for (const [hotkey, expected] of cases) {
      await s.emit('state', variant(READY, {}, { hotkey }));
      const got = await seen();
      assert.ok(got.howTo.startsWith(expected.howTo), hotkey);
      assert.deepEqual({ ...got, howTo: expected.howTo }, expected, hotkey);
    }
    await s.page.click('.page[data-page="hotkeys"] .key-option >> nth=0');
    assert.equal((await saves(s)).at(-1).hotkey, 'right-ctrl');
  }));

test('texts that say how the key is pressed name only what the activation allows', () =>
  pages.with('index.html', settingsPage({ state: READY }), async (s) => {
    await rendered(s);
    const texts = () => s.page.evaluate(() => [
      document.getElementById('try-mic').title,
      document.getElementById('try-text').placeholder,
      document.getElementById('welcome-key').textContent,
      document.getElementById('key-intro').textContent,
    ].join('\n'));
    await s.emit('state', variant(READY, {}, { activation: 'while-held' }));
    assert.doesNotMatch(await texts(), /\btap/i);
    await s.emit('state', variant(READY, {}, { activation: 'on-press' }));
    assert.doesNotMatch(await texts(), /\b(tap|hold)\b/i);
    await s.emit('state', variant(READY, {}, { activation: 'tap-or-hold' }));
    assert.match(await texts(), /tap or hold your dictation key/);
  }));
