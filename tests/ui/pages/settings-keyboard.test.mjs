// The settings window with the keyboard alone: journeys through the pages, the setup with its
// skip dialog, the language picker and the microphone menu, checking after each step where the
// focus is, also after the shell's state redraws the page.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages } from '../harness/browser.mjs';
import { fixture, rendered, saves, settingsPage, showPage, until, variant } from './settings-support.mjs';

const pages = usePages();
const READY = fixture('ui-state-ready');
const FIRST_RUN = fixture('ui-state-first-run');

// Names the focused element the way a person would point at it.
function focus(session) {
  return session.page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'body';
    const role = el.getAttribute('role');
    const text = (el.getAttribute('aria-label') || el.textContent || '').trim().replace(/\s+/g, ' ');
    if (el.id === 'flyout-search') return 'search';
    if (role === 'menuitemradio') return `item ${el.querySelector('.entry-label').textContent}`;
    if (role === 'radio') return `radio ${text}`;
    if (el.classList.contains('key-option')) return `key ${el.title}`;
    if (el.classList.contains('chip-open')) return `chip ${el.querySelector('.name').textContent}`;
    if (el.classList.contains('chip')) return `chip ${text}`;
    if (el.classList.contains('remove')) return text;
    if (el.matches('section.page')) return `page ${el.dataset.page}`;
    if (el.matches('.ob-step')) return `step ${el.dataset.step}`;
    if (el.id) return `#${el.id}`;
    return text;
  });
}

async function press(session, key, times = 1) {
  for (let i = 0; i < times; i++) await session.page.keyboard.press(key);
}

// Presses Tab until the focus is where `want` says, and fails if it is not reached in `limit` steps.
async function tabTo(session, want, limit = 40) {
  for (let i = 0; i < limit; i++) {
    await press(session, 'Tab');
    if ((await focus(session)) === want) return;
  }
  throw new Error(`Tab never reached ${want}`);
}

function menuState(session) {
  return session.page.evaluate(() => ({
    open: !document.getElementById('flyout').hidden,
    role: document.getElementById('flyout-list').getAttribute('role'),
    items: [...document.querySelectorAll('#flyout-list .flyout-item')].map((i) => i.getAttribute('role')).filter((r, at, all) => all.indexOf(r) === at),
    expanded: [...document.querySelectorAll('[aria-expanded="true"]')].map((b) => b.textContent.trim().replace(/\s+/g, ' ')),
  }));
}

test('Home: the key options, the one radio group and the key menu keep the focus through redraws', () =>
  pages.with('index.html', settingsPage({ state: READY }), async (s) => {
    await rendered(s);
    const HOME = '.page[data-page="home"]';

    // A key option chosen with Enter keeps the focus when the state comes back.
    await s.page.focus(`${HOME} .key-option >> nth=0`);
    await press(s, 'Tab');
    assert.equal(await focus(s), 'key Right Alt');
    await press(s, 'Enter');
    assert.equal((await saves(s)).at(-1).hotkey, 'right-alt');
    await s.emit('state', variant(READY, {}, { hotkey: 'right-alt' }));
    assert.equal(await focus(s), 'key Right Alt');

    // The activation radios are one Tab stop: the chosen one.
    await press(s, 'Tab', 2);
    assert.equal(await focus(s), 'radio Tap or Hold');
    assert.deepEqual(await s.page.$$eval(`${HOME} [role="radio"]`, (r) => r.map((b) => b.tabIndex)), [0, -1, -1]);
    await press(s, 'Tab');
    assert.equal(await focus(s), 'Other Options…', 'Tab leaves the group at once');
    await press(s, 'Shift+Tab');
    assert.equal(await focus(s), 'radio Tap or Hold');

    // Arrow keys move through the group and choose, wrapping round; Home and End go to its ends.
    const steps = [
      ['ArrowRight', 'Press Only', 'on-press'],
      ['ArrowDown', 'Hold Only', 'while-held'],
      ['ArrowRight', 'Tap or Hold', 'tap-or-hold'],
      ['ArrowLeft', 'Hold Only', 'while-held'],
      ['Home', 'Tap or Hold', 'tap-or-hold'],
      ['End', 'Hold Only', 'while-held'],
      ['ArrowUp', 'Press Only', 'on-press'],
    ];
    for (const [key, label, activation] of steps) {
      await press(s, key);
      assert.equal(await focus(s), `radio ${label}`, key);
      assert.equal((await saves(s)).at(-1).activation, activation, key);
      await s.emit('state', variant(READY, {}, { hotkey: 'right-alt', activation }));
      assert.equal(await focus(s), `radio ${label}`, `${key}, after the redraw`);
      assert.deepEqual(await s.page.$$eval(`${HOME} [role="radio"]`, (r) => r.map((b) => b.tabIndex)),
        ['Tap or Hold', 'Press Only', 'Hold Only'].map((l) => (l === label ? 0 : -1)), key);
    }

    // The key menu: a menu of items, opened on the chosen key, moved through with the arrow keys.
    await press(s, 'Tab');
    assert.equal(await focus(s), 'Other Options…');
    assert.equal(await s.page.$eval(`${HOME} .other-keys`, (b) => b.getAttribute('aria-expanded')), 'false');
    await press(s, 'Enter');
    assert.deepEqual(await menuState(s), { open: true, role: 'menu', items: ['menuitemradio'], expanded: ['Other Options…'] });
    assert.equal(await focus(s), 'item Right Alt');
    await press(s, 'ArrowDown');
    assert.equal(await focus(s), 'item Right Shift');
    await press(s, 'End');
    assert.equal(await focus(s), 'item F12');
    await press(s, 'ArrowDown');
    assert.equal(await focus(s), 'item Right Ctrl', 'wraps to the top');
    await press(s, 'ArrowUp');
    assert.equal(await focus(s), 'item F12', 'wraps to the bottom');
    await press(s, 'Home');
    assert.equal(await focus(s), 'item Right Ctrl');
    // A redraw while the menu is open keeps the focus on its entry.
    await s.emit('state', variant(READY, {}, { hotkey: 'right-alt', activation: 'on-press' }));
    assert.equal(await focus(s), 'item Right Ctrl');
    await press(s, 'Escape');
    assert.deepEqual(await menuState(s), { open: false, role: 'menu', items: ['menuitemradio'], expanded: [] });
    assert.equal(await focus(s), 'Other Options…', 'Esc gives the focus back to the button');

    // Choosing with Enter saves, closes, and leaves the focus on the button, also after the redraw.
    await press(s, 'Enter');
    await press(s, 'ArrowDown', 7);
    assert.equal(await focus(s), 'item F9');
    await press(s, 'Enter');
    assert.equal((await saves(s)).at(-1).hotkey, 'f9');
    assert.equal((await menuState(s)).open, false);
    assert.equal(await focus(s), 'Other Options…');
    await s.emit('state', variant(READY, {}, { hotkey: 'f9', activation: 'on-press' }));
    assert.equal(await focus(s), 'Other Options…');

    // Tab in an open menu closes it and goes on from its button.
    await press(s, 'Enter');
    await press(s, 'Tab');
    assert.equal((await menuState(s)).open, false);
    assert.equal(await focus(s), 'chip Russian');
  }));

test('the language picker from the keyboard: search, arrows, choice, and the focus on the chip after the redraw', () =>
  pages.with('index.html', settingsPage({ state: variant(READY, { suggested_languages: [] }, { languages: ['ru'] }) }), async (s) => {
    await rendered(s);
    const HOME = '.page[data-page="home"]';
    await s.page.focus(`${HOME} .other-keys`);
    await press(s, 'Tab');
    assert.equal(await focus(s), 'chip Russian');
    await press(s, 'Tab');
    assert.equal(await focus(s), 'chip Add a second language');

    // The add chip opens the menu with the focus in the search field.
    await press(s, 'Enter');
    assert.equal(await focus(s), 'search');
    assert.deepEqual((await menuState(s)).expanded, ['Add a second language']);
    await press(s, 'ArrowDown');
    assert.equal(await focus(s), 'item English', 'the first entry, under "Popular"');
    await press(s, 'ArrowUp');
    assert.equal(await focus(s), 'search', 'up from the first entry goes back to the field');
    await s.page.keyboard.type('ukr');
    await press(s, 'ArrowDown');
    assert.equal(await focus(s), 'item Ukrainian');
    // Typing in the list goes on in the search field.
    await s.page.keyboard.type('z');
    assert.equal(await focus(s), 'search');
    assert.equal(await s.page.$eval('#flyout-search', (f) => f.value), 'ukrz');
    await press(s, 'Backspace');
    await press(s, 'ArrowDown');
    await press(s, 'Enter');
    assert.deepEqual((await saves(s)).at(-1).languages, ['ru', 'uk']);
    assert.equal((await menuState(s)).open, false);
    assert.equal(await focus(s), 'chip Add a second language');
    // The redraw puts the new language where the add chip was: the focus is on it.
    await s.emit('state', variant(READY, { suggested_languages: [] }, { languages: ['ru', 'uk'] }));
    assert.equal(await focus(s), 'chip Ukrainian');
    assert.deepEqual((await menuState(s)).expanded, []);

    // Its remove mark is a button of its own, next to the chip's button and not inside it.
    await press(s, 'Tab');
    assert.equal(await focus(s), 'Remove Ukrainian');
    assert.equal(await s.page.evaluate(() => document.activeElement.tagName === 'BUTTON' && !document.activeElement.parentElement.closest('button')), true);
    assert.equal(await s.page.$$eval('button button, [role="button"] button, button [role="button"]', (n) => n.length), 0);
    await press(s, 'Shift+Tab');

    // Esc in the search field closes the menu and gives the focus back to the chip; so does a
    // choice made with Enter in the field, and the redraw that follows keeps it there.
    await press(s, 'Enter');
    assert.equal(await focus(s), 'search');
    assert.deepEqual((await menuState(s)).expanded, ['Ukrainian']);
    await press(s, 'Escape');
    assert.equal(await focus(s), 'chip Ukrainian');
    await press(s, 'Enter');
    await s.page.keyboard.type('germ');
    // A redraw while the menu is open keeps the search text and the focus in the field.
    await s.emit('state', variant(READY, { suggested_languages: [] }, { languages: ['ru', 'uk'] }));
    assert.equal(await focus(s), 'search');
    assert.deepEqual((await menuState(s)).expanded, ['Ukrainian'], 'the redrawn chip is marked as the open menu\'s');
    await press(s, 'Enter');
    assert.deepEqual((await saves(s)).at(-1).languages, ['ru', 'de']);
    assert.equal(await focus(s), 'chip Ukrainian');
    await s.emit('state', variant(READY, { suggested_languages: [] }, { languages: ['ru', 'de'] }));
    assert.equal(await focus(s), 'chip German');
  }));

test('the microphone menu and the test button from the keyboard', () =>
  pages.with('index.html', settingsPage({ state: READY }), async (s) => {
    await rendered(s);
    await showPage(s, 'sound');
    await until(s, () => document.getElementById('mic-label').textContent !== 'Automatic', undefined, 'the list');
    await s.page.focus('#microphone');
    assert.equal(await s.page.$eval('#microphone', (b) => [b.getAttribute('aria-haspopup'), b.getAttribute('aria-expanded')].join()), 'menu,false');
    await press(s, 'Enter');
    assert.deepEqual(await menuState(s), { open: true, role: 'menu', items: ['menuitemradio'], expanded: [await s.page.$eval('#microphone', (b) => b.textContent.trim())] });
    assert.equal(await focus(s), 'item Automatic', 'opens on the chosen entry');
    assert.equal(await s.page.$eval('#flyout-list [aria-checked="true"]', (i) => i.querySelector('.entry-label').textContent), 'Automatic');
    await press(s, 'ArrowDown');
    assert.equal(await focus(s), 'item USB Audio Device');
    await press(s, 'ArrowDown');
    assert.equal(await focus(s), 'item Jabra Evolve 65', 'group headings are passed over');
    // A reloaded list redraws the menu; the focus stays on the same device.
    await s.page.evaluate(() => loadMicrophones());
    await until(s, () => document.activeElement.classList.contains('flyout-item'), undefined, 'the redrawn menu');
    assert.equal(await focus(s), 'item Jabra Evolve 65');
    await press(s, 'Escape');
    assert.equal(await focus(s), '#microphone');
    assert.equal(await s.page.$eval('#microphone', (b) => b.getAttribute('aria-expanded')), 'false');
    await press(s, ' ');
    await press(s, 'End');
    await press(s, 'Enter');
    assert.equal((await saves(s)).at(-1).microphone, 'Stereo Mix (High Definition Audio)');
    assert.equal(await focus(s), '#microphone');
    await s.emit('state', variant(READY, {}, { microphone: 'Stereo Mix (High Definition Audio)' }));
    assert.equal(await focus(s), '#microphone');

    // The test button is disabled while the test runs, and has the focus again when it ends.
    await press(s, 'Tab');
    assert.equal(await focus(s), '#mic-test');
    await press(s, 'Enter');
    assert.equal(await s.page.$eval('#mic-test', (b) => b.disabled), true);
    await s.emit('mic-test', { device: 'Stereo Mix (High Definition Audio)', peak: 0.2, error: null, muted: false, volume: 0.5 });
    assert.equal(await focus(s), '#mic-test');
  }));

test('the pages with Tab: the sidebar, a page link and the switches keep the focus', () =>
  pages.with('index.html', settingsPage({ state: READY }), async (s) => {
    await rendered(s);
    await tabTo(s, 'Hotkeys');
    await press(s, 'Enter');
    assert.equal(await s.page.$eval('section.page.active', (p) => p.dataset.page), 'hotkeys');
    assert.equal(await focus(s), 'page hotkeys', 'Enter takes the focus into the page');
    await press(s, 'Tab');
    assert.equal(await focus(s), 'key Right Ctrl', 'Tab goes on from the start of the page');
    await press(s, 'Tab', 3);
    assert.equal(await focus(s), 'radio Tap or Hold');

    // "Model Settings…" takes the user to the Dictation page and the focus to its start.
    await s.page.click('.nav-item[data-page="home"]');
    await s.page.focus('.page[data-page="home"] [data-go="dictation"]');
    await press(s, 'Enter');
    assert.equal(await s.page.$eval('section.page.active', (p) => p.dataset.page), 'dictation');
    assert.equal(await focus(s), 'page dictation');
    await press(s, 'Tab');
    assert.equal(await focus(s), 'Hotkeys…', 'Tab goes on inside the new page');

    // A switch changed with Space keeps the focus through the state that confirms it.
    await showPage(s, 'general');
    await s.page.focus('#login');
    await press(s, ' ');
    assert.equal((await saves(s)).at(-1).launch_at_login, false);
    await s.emit('state', variant(READY, {}, { launch_at_login: false }));
    assert.equal(await focus(s), '#login');
  }));

test('Enter or Space on a sidebar item takes the focus into its page; a click leaves it in the sidebar', () =>
  pages.with('index.html', settingsPage({ state: READY }), async (s) => {
    await rendered(s);
    const active = () => s.page.$eval('section.page.active', (p) => p.dataset.page);
    const pageOfFocus = () => s.page.evaluate(() => {
      const page = document.activeElement.closest('section.page');
      return page ? page.dataset.page : null;
    });
    for (const [name, key] of [['dictation', 'Enter'], ['hotkeys', ' '], ['sound', 'Enter'], ['general', 'Enter'], ['diagnostics', ' '], ['home', 'Enter']]) {
      await s.page.focus(`.nav-item[data-page="${name}"]`);
      await press(s, key);
      assert.equal(await active(), name);
      assert.equal(await focus(s), `page ${name}`, `${JSON.stringify(key)} on ${name}`);
      await press(s, 'Tab');
      assert.equal(await pageOfFocus(), name, `Tab from the page ${name} stays in it`);
      await press(s, 'Shift+Tab');
      assert.equal(await focus(s), 'Diagnostics', 'Shift+Tab from the start of the page goes back to the sidebar');
    }
    await s.page.click('.nav-item[data-page="sound"]');
    assert.equal(await active(), 'sound');
    assert.equal(await focus(s), 'Sound', 'a click keeps the focus on the item');
  }));

// WebKitGTK reports Shift+Tab as key "Unidentified" on the Tab key's place (the system's left
// tab). The page reads it as Shift+Tab everywhere it handles Tab itself: round the window, in the
// skip dialog, and out of a menu.
test("Shift+Tab as WebKitGTK reports it goes round the window, the skip dialog and out of a menu", () =>
  pages.with('index.html', settingsPage({ state: READY }), async (s) => {
    await rendered(s);
    const leftTab = (selector) => s.page.$eval(selector || ':focus', (node) => {
      const event = new KeyboardEvent('keydown', { key: 'Unidentified', code: 'Tab', shiftKey: true, bubbles: true, cancelable: true });
      node.dispatchEvent(event);
      return event.defaultPrevented;
    });
    await s.page.focus('.nav-item[data-page="home"]');
    assert.equal(await leftTab(), true);
    assert.equal(await focus(s), 'Model Settings…', 'from the first control round to the last');

    await s.page.focus('.page[data-page="home"] .other-keys');
    await press(s, 'Enter');
    assert.equal((await menuState(s)).open, true);
    await leftTab();
    assert.equal((await menuState(s)).open, false, 'the menu closes');
    assert.equal(await focus(s), 'Other Options…');

    await showPage(s, 'general');
    await s.page.click('#setup-again');
    await s.page.click('.ob-step.active [data-skip]');
    assert.equal(await focus(s), '#skip-ok');
    assert.equal(await leftTab(), true);
    assert.equal(await focus(s), '#skip-cancel', 'the dialog keeps the focus');
  }));

test('the setup from the keyboard: the steps, the skip dialog that keeps the focus, and back', () =>
  pages.with('index.html', settingsPage({ state: FIRST_RUN, viewport: { width: 620, height: 720 } }), async (s) => {
    await rendered(s);
    const step = () => s.page.$eval('.ob-step.active', (n) => n.dataset.step);
    assert.equal(await focus(s), 'step welcome');
    await tabTo(s, 'Get Started');
    await press(s, 'Enter');
    assert.equal(await step(), 'languages');
    assert.equal(await focus(s), 'step languages', 'the focus goes to the new step');
    await press(s, 'Tab');
    assert.equal(await focus(s), 'chip English', 'Tab goes on from the start of the step');

    // The language menu inside the setup: Enter chooses there and does not move the step on.
    await press(s, 'Tab');
    await press(s, 'Enter');
    await s.page.keyboard.type('swed');
    await press(s, 'Enter');
    assert.equal(await step(), 'languages');
    assert.equal(await focus(s), 'chip Add a second language');
    await s.emit('state', variant(FIRST_RUN, {}, { languages: ['en', 'sv'] }));
    assert.equal(await focus(s), 'chip Swedish');

    // The skip dialog takes the focus and keeps it: Tab and Shift+Tab go round its two buttons.
    await tabTo(s, 'Skip Setup');
    await press(s, 'Enter');
    assert.equal(await s.hidden('#skip-confirm'), false);
    assert.equal(await focus(s), '#skip-ok');
    const round = [];
    for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab']) {
      await press(s, key);
      round.push(await focus(s));
    }
    assert.deepEqual(round, ['#skip-cancel', '#skip-ok', '#skip-cancel', '#skip-ok', '#skip-cancel']);
    assert.equal(await s.page.evaluate(() => document.getElementById('setup').inert && document.getElementById('app').inert), true);
    // A press on the dialog's text or on the dimmed layer leaves the focus in the dialog.
    await s.page.click('#skip-confirm .dialog p');
    await s.page.mouse.click(10, 10);
    assert.equal(await focus(s), '#skip-cancel');
    assert.equal(await s.hidden('#skip-confirm'), false);

    // Enter acts on the focused dialog button only: Cancel hides the dialog, the step stays, and
    // the focus goes back to "Skip Setup".
    await press(s, 'Enter');
    assert.equal(await s.hidden('#skip-confirm'), true);
    assert.equal(await step(), 'languages');
    assert.equal(await focus(s), 'Skip Setup');
    assert.equal(await s.page.evaluate(() => document.getElementById('setup').inert), false);

    // Esc hides it too, with the same focus.
    await press(s, 'Enter');
    assert.equal(await focus(s), '#skip-ok');
    await press(s, 'Escape');
    assert.equal(await s.hidden('#skip-confirm'), true);
    assert.equal(await focus(s), 'Skip Setup');

    // Continue on with the keyboard; Back from the key step and forward again.
    await press(s, 'Tab');
    assert.equal(await focus(s), 'Continue');
    await press(s, 'Enter');
    assert.equal(await step(), 'model');
    await press(s, 'Enter');
    assert.equal(await step(), 'key');
    assert.equal(await focus(s), 'step key');
    await press(s, 'Tab');
    assert.equal(await focus(s), 'key Right Ctrl');
    await press(s, 'Tab', 3);
    assert.equal(await focus(s), 'radio Tap or Hold');
    await press(s, 'ArrowRight');
    assert.equal((await saves(s)).at(-1).activation, 'on-press');
    await s.emit('state', variant(FIRST_RUN, {}, { languages: ['en', 'sv'], activation: 'on-press' }));
    assert.equal(await focus(s), 'radio Press Only');
    await tabTo(s, 'Back');
    await press(s, 'Enter');
    assert.equal(await step(), 'model');
    assert.equal(await focus(s), 'step model');

    // Skip with the keyboard: the setup goes and the focus lands on Home in the sidebar.
    await tabTo(s, 'Skip Setup');
    await press(s, 'Enter');
    await press(s, 'Enter');
    await until(s, () => document.getElementById('setup').hidden, undefined, 'the setup to close');
    assert.equal(await focus(s), 'Home');
    assert.equal(await s.page.evaluate(() => document.getElementById('app').inert), false);
  }));
