// Shared pieces of the settings page tests: the UiState and microphone-list fixtures, the mock's
// standard answers, and small helpers to wait for the page and read what it sent.

import { readFileSync } from 'node:fs';

export function fixture(name) {
  return JSON.parse(readFileSync(new URL(`../fixtures/${name}.json`, import.meta.url), 'utf8'));
}

// A copy of a state with some of its members, and of its settings, replaced.
export function variant(state, members = {}, settings = {}) {
  const copy = structuredClone(state);
  Object.assign(copy, structuredClone(members));
  copy.settings = Object.assign(copy.settings, structuredClone(settings));
  return copy;
}

// Options for pages.with('index.html', ...): the state and microphone list the shell answers,
// every other command answering null unless overridden.
export function settingsPage({ state, microphones = fixture('microphones-usual'), answers = {}, ...options } = {}) {
  return {
    locale: 'en-US',
    ...options,
    answers: {
      get_state: state === undefined ? { hold: true } : { value: state },
      list_microphones: { value: microphones },
      save_settings: { value: null },
      finish_setup: { value: null },
      start_setup: { value: null },
      open_logs: { value: null },
      copy_last: { value: null },
      test_microphone: { value: null },
      try_dictation: { value: null },
      ...answers,
    },
  };
}

// Polls a condition in the page until it holds (the page answers through promises, so a render
// may follow an action by a few turns). Fails after a generous time.
export async function until(session, predicate, arg, what = 'the page to settle') {
  const deadline = Date.now() + 15000;
  for (;;) {
    if (await session.page.evaluate(predicate, arg)) return;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Waits until the first state has been rendered.
export function rendered(session) {
  return until(session, () => typeof state !== 'undefined' && state !== null, undefined, 'the first render');
}

// Lets every pending promise of the page run.
export function flush(session) {
  return session.page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
}

export async function commands(session, name) {
  return (await session.calls()).filter((call) => call.command === name).map((call) => call.args);
}

export async function saves(session) {
  return (await commands(session, 'save_settings')).map((args) => args.settings);
}

export async function showPage(session, name) {
  await session.page.click(`.nav-item[data-page="${name}"]`);
}

export function visibleTexts(session, selector) {
  return session.page.$$eval(selector, (nodes) =>
    nodes.filter((node) => node.offsetParent !== null || node.getClientRects().length > 0).map((node) => node.textContent.trim()),
  );
}
