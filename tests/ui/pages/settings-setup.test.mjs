// The first-run setup: opening on the first state, its steps with the keyboard, the skip dialog,
// the done step's live status, and leaving it only once the shell has recorded it.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages } from '../harness/browser.mjs';
import { commands, fixture, rendered, saves, settingsPage, until, variant } from './settings-support.mjs';

const pages = usePages();
const FIRST_RUN = fixture('ui-state-first-run');
const READY = fixture('ui-state-ready');
const DONE = variant(FIRST_RUN, {}, { setup_done: true });

function where(session) {
  return session.page.evaluate(() => ({
    setup: !document.getElementById('setup').hidden,
    app: !document.getElementById('app').hidden,
    step: document.querySelector('.ob-step.active')?.dataset.step ?? null,
    dots: [...document.querySelectorAll('#dots > *')].map((d) => (d.classList.contains('on') ? 'o' : '-')).join(''),
    label: document.getElementById('dots').getAttribute('aria-label'),
    dialog: !document.getElementById('skip-confirm').hidden,
  }));
}

const finishes = async (session) => (await commands(session, 'finish_setup')).length;

test('a first state with the setup not done opens it at welcome, and only once', () =>
  pages.with('index.html', settingsPage({ state: FIRST_RUN }), async (s) => {
    await rendered(s);
    assert.deepEqual(await where(s), { setup: true, app: false, step: 'welcome', dots: 'o----', label: 'Step 1 of 5', dialog: false });
    await s.page.click('.ob-step.active [data-skip]');
    await s.page.click('#skip-ok');
    await until(s, () => document.getElementById('setup').hidden);
    assert.equal(await s.page.$eval('section.page.active', (p) => p.dataset.page), 'home');
    // The shell may still say the setup is not done; the page does not open it again by itself.
    await s.emit('state', FIRST_RUN);
    await s.emit('state', FIRST_RUN);
    assert.equal((await where(s)).setup, false);
  }));

test('Enter walks through the steps and finishes; a focused button keeps Enter for itself', () =>
  pages.with('index.html', settingsPage({ state: FIRST_RUN }), async (s) => {
    await rendered(s);
    const steps = [];
    for (let i = 0; i < 4; i++) {
      await s.page.keyboard.press('Enter');
      const seen = await where(s);
      steps.push(`${seen.step} ${seen.dots} ${seen.label}`);
    }
    assert.deepEqual(steps, [
      'languages -o--- Step 2 of 5',
      'model --o-- Step 3 of 5',
      'key ---o- Step 4 of 5',
      'done ----o Step 5 of 5',
    ]);

    await s.page.focus('.ob-step.active [data-back]');
    await s.page.keyboard.press('Enter');
    assert.equal((await where(s)).step, 'key', 'Enter on Back goes back');

    await s.page.evaluate(() => document.activeElement.blur());
    await s.page.keyboard.press('Enter');
    assert.equal((await where(s)).step, 'done');
    assert.equal(await finishes(s), 0);
    await s.page.keyboard.press('Enter');
    await until(s, () => document.getElementById('setup').hidden);
    assert.equal(await finishes(s), 1);
    const seen = await where(s);
    assert.equal(seen.app, true);
    assert.equal(await s.page.$eval('section.page.active', (p) => p.dataset.page), 'home');
  }));

test('the skip dialog takes Enter and Esc; Esc with nothing open does nothing', () =>
  pages.with('index.html', settingsPage({ state: FIRST_RUN }), async (s) => {
    await rendered(s);
    await s.page.keyboard.press('Enter');
    await s.page.keyboard.press('Escape');
    assert.deepEqual(await where(s), { setup: true, app: false, step: 'languages', dots: '-o---', label: 'Step 2 of 5', dialog: false });

    await s.page.click('.ob-step.active [data-skip]');
    assert.equal((await where(s)).dialog, true);
    assert.equal(await s.page.evaluate(() => document.activeElement.id), 'skip-ok');
    await s.page.keyboard.press('Escape');
    assert.equal((await where(s)).dialog, false);
    assert.equal((await where(s)).step, 'languages');

    await s.page.click('.ob-step.active [data-skip]');
    await s.page.click('#skip-cancel');
    assert.equal((await where(s)).dialog, false);
    assert.equal(await finishes(s), 0);

    await s.page.click('.ob-step.active [data-skip]');
    await s.page.keyboard.press('Enter');
    await until(s, () => document.getElementById('setup').hidden);
    assert.equal(await finishes(s), 1);
  }));

test('Enter in the language search chooses and stays on the languages step', () =>
  pages.with('index.html', settingsPage({ state: FIRST_RUN }), async (s) => {
    await rendered(s);
    await s.page.click('.ob-step.active [data-next]');
    await s.page.click('.ob-step.active .chip.add');
    await s.page.fill('#flyout-search', 'swed');
    await s.page.keyboard.press('Enter');
    assert.deepEqual((await saves(s)).at(-1).languages, ['en', 'sv']);
    assert.equal(await s.hidden('#flyout'), true);
    assert.equal((await where(s)).step, 'languages');

    // Esc with the menu open over the setup closes only the menu.
    await s.page.click('.ob-step.active .chip.add');
    await s.page.keyboard.press('Escape');
    assert.equal(await s.hidden('#flyout'), true);
    assert.equal((await where(s)).setup, true);
  }));

test('a refused finish keeps the setup open with its reason, and a retry can succeed', () =>
  pages.with('index.html', settingsPage({
    state: FIRST_RUN,
    answers: { finish_setup: [{ error: 'poisoned lock: another task failed inside' }, { value: null }] },
  }), async (s) => {
    await rendered(s);
    for (let i = 0; i < 4; i++) await s.page.click('.ob-step.active [data-next], .ob-step.active #setup-done');
    assert.equal((await where(s)).step, 'done');
    await s.page.click('#setup-done');
    await until(s, () => !document.getElementById('setup-error').hidden);
    assert.equal((await where(s)).setup, true);
    assert.equal((await where(s)).app, false);
    assert.equal(await s.text('#setup-error'), 'poisoned lock: another task failed inside');

    await s.page.click('#setup-done');
    await until(s, () => document.getElementById('setup').hidden);
    assert.equal(await finishes(s), 2);
    assert.equal(await s.hidden('#setup-error'), true);

    // A refused skip behaves the same: the dialog goes, the setup stays with the reason.
    await s.answer('finish_setup', { error: 'Settings could not be saved: disk full' });
    await s.page.click('.nav-item[data-page="general"]');
    await s.page.click('#setup-again');
    await s.page.click('.ob-step.active [data-skip]');
    await s.page.click('#skip-ok');
    await until(s, () => !document.getElementById('setup-error').hidden);
    assert.deepEqual(await where(s), { setup: true, app: false, step: 'welcome', dots: 'o----', label: 'Step 1 of 5', dialog: false });
  }));

test('the done step says whether the model is still on its way, live', () =>
  pages.with('index.html', settingsPage({ state: FIRST_RUN }), async (s) => {
    await rendered(s);
    for (let i = 0; i < 4; i++) await s.page.keyboard.press('Enter');
    assert.equal(await s.text('#setup-title'), 'Almost ready');
    assert.equal(await s.text('#setup-wait'), 'Downloading the speech model (1.6 GB) — 42%. Dictation works as soon as this is done.');
    assert.equal(await s.text('.ob-step[data-step="done"] .how-to-key'),
      'Tap Right Ctrl to start and tap it again to finish · or hold it while you talk and let go. Esc cancels.');
    await s.emit('state', variant(READY, {}, { setup_done: false }));
    assert.equal(await s.text('#setup-title'), "You're ready");
    assert.equal(await s.hidden('#setup-wait'), true);
    assert.equal(await s.text('#setup-wait'), '');
    assert.equal((await where(s)).step, 'done', 'the step stays on screen');
  }));

test('Set Up Murel… opens the setup from welcome even when the shell refuses', () =>
  pages.with('index.html', settingsPage({ state: DONE, answers: { start_setup: { error: 'no window' } } }), async (s) => {
    await rendered(s);
    assert.equal((await where(s)).setup, false);
    await s.page.click('.nav-item[data-page="general"]');
    await s.page.click('#setup-again');
    assert.equal((await commands(s, 'start_setup')).length, 1);
    assert.deepEqual(await where(s), { setup: true, app: false, step: 'welcome', dots: 'o----', label: 'Step 1 of 5', dialog: false });

    // Choices made in the setup are saved as they are made; skipping keeps them.
    await s.page.keyboard.press('Enter');
    await s.page.keyboard.press('Enter');
    await s.page.keyboard.press('Enter');
    await s.page.click('.ob-step.active .key-option >> nth=2');
    assert.equal((await saves(s)).at(-1).hotkey, 'caps-lock');
    await s.page.click('.ob-step.active [data-skip]');
    await s.page.click('#skip-ok');
    await until(s, () => document.getElementById('setup').hidden);
    assert.equal(await finishes(s), 1);
  }));

test('a refused save during the setup is shown in the setup', () =>
  pages.with('index.html', settingsPage({ state: FIRST_RUN, answers: { save_settings: { error: 'Settings could not be saved: read-only file system' } } }), async (s) => {
    await rendered(s);
    await s.page.keyboard.press('Enter');
    await s.page.keyboard.press('Enter');
    await s.page.keyboard.press('Enter');
    await s.page.click('.ob-step.active .segmented.activation >> text=Hold Only');
    await until(s, () => !document.getElementById('setup-error').hidden);
    assert.equal(await s.text('#setup-error'), 'Settings could not be saved: read-only file system');
    assert.equal(await s.page.$eval('.ob-step.active .segmented.activation .chosen', (b) => b.textContent), 'Tap or Hold');
  }));
