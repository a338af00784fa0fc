// Saving: each change goes back as the whole record; a refused save shows the saved state again
// and says so; a state that arrives while a change is in flight keeps the change. Also the
// General and Diagnostics pages and the links between pages.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages } from '../harness/browser.mjs';
import { commands, fixture, rendered, saves, settingsPage, showPage, until, variant } from './settings-support.mjs';

const pages = usePages();
const READY = fixture('ui-state-ready');

test('two quick changes send two saves, the second carrying both', () =>
  pages.with('index.html', settingsPage({ state: READY }), async (s) => {
    await rendered(s);
    await showPage(s, 'dictation');
    await s.page.selectOption('#insert', 'type');
    await showPage(s, 'general');
    await s.page.click('#login');
    const records = await saves(s);
    assert.equal(records.length, 2);
    assert.deepEqual(records[0], { ...READY.settings, insert_method: 'type' });
    assert.deepEqual(records[1], { ...READY.settings, insert_method: 'type', launch_at_login: false });
    assert.deepEqual(Object.keys(records[1]), Object.keys(READY.settings), 'the whole record, in its order');
  }));

test('a refused save shows the saved state again and tells the user where they are', () =>
  pages.with('index.html', settingsPage({
    state: READY,
    answers: { save_settings: { error: 'Settings could not be saved: Permission denied (os error 13)' } },
  }), async (s) => {
    await rendered(s);
    await showPage(s, 'general');
    await s.page.click('#login');
    await until(s, () => !document.getElementById('save-error').hidden);
    assert.equal(await s.page.$eval('#login', (b) => b.checked), true, 'the switch shows the saved value again');
    assert.equal(await s.text('#save-error'), 'Settings could not be saved: Permission denied (os error 13)');

    await showPage(s, 'diagnostics');
    assert.equal(await s.hidden('#error'), false);
    assert.equal(await s.text('#error'), 'Settings could not be saved: Permission denied (os error 13)');

    // The refused change is not sent again behind the user's back.
    await showPage(s, 'dictation');
    await s.answer('save_settings', { value: null });
    await s.page.selectOption('#insert', 'type');
    await until(s, () => document.getElementById('error').hidden);
    assert.deepEqual((await saves(s)).at(-1), { ...READY.settings, insert_method: 'type' });
    assert.equal(await s.hidden('#save-error'), true);
  }));

test('a state that arrives while a change is in flight does not drop that change', () =>
  pages.with('index.html', settingsPage({ state: READY, answers: { save_settings: { hold: true } } }), async (s) => {
    await rendered(s);
    await showPage(s, 'general');
    await s.page.click('#login');
    // A download-progress state taken before the shell applied the change.
    await s.emit('state', variant(READY, { status: { kind: 'preparing', what: 'Loading the speech model', progress: null } }));
    assert.equal(await s.page.$eval('#login', (b) => b.checked), false, 'the switch keeps the change');
    await showPage(s, 'dictation');
    await s.page.selectOption('#insert', 'type');
    const records = await saves(s);
    assert.deepEqual(records[1], { ...READY.settings, launch_at_login: false, insert_method: 'type' });

    for (const held of await s.pending()) await s.settle(held.id, { value: null });
    await s.emit('state', variant(READY, {}, { launch_at_login: false, insert_method: 'type' }));
    assert.equal(await s.text('#insert-detail'), 'Letter by letter, for fields that refuse a paste.');
    // Once confirmed, the shell's later states rule again.
    await s.emit('state', READY);
    assert.equal(await s.page.$eval('#insert', (b) => b.value), 'paste');
  }));

test('General and Diagnostics invoke their commands and follow the state', () =>
  pages.with('index.html', settingsPage({
    state: READY,
    answers: { copy_last: { error: 'Nothing dictated yet' }, open_logs: { error: 'cannot start' } },
  }), async (s) => {
    await rendered(s);
    await showPage(s, 'diagnostics');
    assert.equal(await s.text('#backend'), 'Vulkan0 (NVIDIA GeForce RTX 3060)');
    assert.equal(await s.page.$eval('#copy', (b) => b.disabled), false);
    await s.page.click('#copy');
    await s.page.click('#logs');
    assert.equal((await commands(s, 'copy_last')).length, 1);
    assert.equal((await commands(s, 'open_logs')).length, 1);
    assert.equal(await s.hidden('#error'), true, 'their failures show nothing');

    await s.emit('state', variant(READY, { has_last: false }));
    assert.equal(await s.page.$eval('#copy', (b) => b.disabled), true);

    await showPage(s, 'general');
    await s.page.click('#login');
    assert.equal((await saves(s)).at(-1).launch_at_login, false);
  }));

test('links between pages show the page, mark its item and scroll to the top', () =>
  pages.with('index.html', settingsPage({ state: READY, viewport: { width: 1000, height: 500 } }), async (s) => {
    await rendered(s);
    await s.page.click('[data-go="dictation"]');
    assert.equal(await s.page.$eval('.nav-item.active', (n) => n.dataset.page), 'dictation');
    assert.equal(await s.page.$eval('section.page.active', (n) => n.dataset.page), 'dictation');
    assert.equal(await s.page.$eval('#content', (c) => c.scrollTop), 0);
    await s.page.click('[data-go="hotkeys"]');
    assert.equal(await s.page.$eval('section.page.active', (n) => n.dataset.page), 'hotkeys');
    assert.equal(await s.page.$eval('#content', (c) => c.scrollTop), 0);
  }));
