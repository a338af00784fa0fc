// What the settings window shows as it loads: nothing until the first state says whether the setup
// comes first, then the setup alone or the pages; and a page loaded again in the same window (after
// its process ended) comes back where the user was.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages } from '../harness/browser.mjs';
import { fixture, rendered, settingsPage, until } from './settings-support.mjs';

const pages = usePages();
const READY = fixture('ui-state-ready');
const FIRST_RUN = fixture('ui-state-first-run');

// Records, at every change of the document, which of the two layers is displayed: the frame
// ("app": sidebar and pages) or the setup. A change shown and taken back within one task is never
// painted; every state that can be painted is seen here.
const RECORD_LAYERS = `
  window.__layers = [];
  const look = () => {
    const shown = ['app', 'setup'].filter((id) => {
      const node = document.getElementById(id);
      return node && !node.hidden;
    }).join('+') || 'none';
    if (window.__layers[window.__layers.length - 1] !== shown) window.__layers.push(shown);
  };
  new MutationObserver(look).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['hidden'] });
`;

const layers = (s) => s.page.evaluate(() => window.__layers);
const activePage = (s) => s.page.$eval('section.page.active', (p) => p.dataset.page);
const activeStep = (s) => s.page.$eval('.ob-step.active', (p) => p.dataset.step);

test('the first state decides what shows: the setup alone on a first start, never the pages before it', async () => {
  const cases = [
    { name: 'first start, answered at once', state: FIRST_RUN, layers: ['none', 'setup'] },
    { name: 'first start, the state event before the answer', state: FIRST_RUN, event: true, layers: ['none', 'setup'] },
    { name: 'setup done', state: READY, layers: ['none', 'app'] },
  ];
  for (const c of cases) {
    await pages.with('index.html', settingsPage({ state: c.event ? undefined : c.state, initScripts: [RECORD_LAYERS] }), async (s) => {
      if (c.event) {
        assert.deepEqual(await layers(s), ['none'], `${c.name}: nothing before the state`);
        await s.emit('state', c.state);
      }
      await rendered(s);
      assert.deepEqual(await layers(s), c.layers, c.name);
    });
  }
});

test('a refused get_state shows the pages with their loaded texts', () =>
  pages.with('index.html', settingsPage({ answers: { get_state: { error: 'the shell is busy' } } }), async (s) => {
    await until(s, () => !document.getElementById('app').hidden, undefined, 'the frame');
    assert.equal(await s.hidden('#setup'), true);
    assert.equal(await activePage(s), 'home');
    assert.equal(await s.text('#status-text'), 'Starting…');
  }));

test('a page loaded again comes back on the page the user was on', () =>
  pages.with('index.html', settingsPage({ state: READY }), async (s) => {
    await rendered(s);
    for (const name of ['sound', 'diagnostics']) {
      await s.page.click(`.nav-item[data-page="${name}"]`);
      await s.page.reload({ waitUntil: 'load' });
      await rendered(s);
      assert.equal(await activePage(s), name);
      assert.deepEqual(await s.classes(`.nav-item[data-page="${name}"]`), ['nav-item', 'active']);
      assert.equal(await s.hidden('#app'), false);
      assert.equal(await s.hidden('#setup'), true);
    }
    // A button that opens another page counts as well.
    await s.page.click('.nav-item[data-page="home"]');
    await s.page.click('.page[data-page="home"] [data-go="dictation"]');
    await s.page.reload({ waitUntil: 'load' });
    await rendered(s);
    assert.equal(await activePage(s), 'dictation');
  }));

test('a page loaded again in the middle of a setup comes back on the same step', async () => {
  // The first setup: the state still says it is to be done.
  await pages.with('index.html', settingsPage({ state: FIRST_RUN, viewport: { width: 620, height: 720 } }), async (s) => {
    await rendered(s);
    await s.page.click('.ob-step.active [data-next]');
    await s.page.click('.ob-step.active [data-next]');
    assert.equal(await activeStep(s), 'model');
    await s.page.reload({ waitUntil: 'load' });
    await rendered(s);
    assert.equal(await activeStep(s), 'model');
    assert.equal(await s.hidden('#setup'), false);
    assert.equal(await s.hidden('#app'), true);
  });
  // The setup run again from General: the state says it was done, the window is in the setup.
  await pages.with('index.html', settingsPage({ state: READY, viewport: { width: 620, height: 720 }, initScripts: [RECORD_LAYERS] }), async (s) => {
    await rendered(s);
    await s.page.click('.nav-item[data-page="general"]');
    await s.page.click('#setup-again');
    await s.page.click('.ob-step.active [data-next]');
    await s.page.reload({ waitUntil: 'load' });
    await rendered(s);
    assert.equal(await activeStep(s), 'languages');
    assert.deepEqual(await layers(s), ['none', 'setup'], 'the pages never show before the setup');
    // Ended (skipped), the setup leaves the user on Home, and a page loaded again stays there.
    await s.page.click('.ob-step.active [data-skip]');
    await s.page.click('#skip-ok');
    await until(s, () => document.getElementById('setup').hidden, undefined, 'the setup to close');
    await s.page.reload({ waitUntil: 'load' });
    await rendered(s);
    assert.equal(await activePage(s), 'home');
    assert.equal(await s.hidden('#setup'), true);
  });
});

test('a kept place that cannot be read, or no storage at all, starts on Home', async () => {
  const kept = (text) => `sessionStorage.setItem('murel.place', ${JSON.stringify(text)});`;
  const cases = [
    { name: 'not JSON', script: kept('{"page":') },
    { name: 'a page that does not exist', script: kept('{"page":"nowhere"}') },
    { name: 'a step that does not exist', script: kept('{"step":"nowhere"}') },
    { name: 'a page that is not a text', script: kept('{"page":["sound"]}') },
    { name: 'null', script: kept('null') },
    {
      name: 'storage refused',
      script: `Object.defineProperty(window, 'sessionStorage', { get() { throw new DOMException('refused', 'SecurityError'); } });`,
    },
  ];
  for (const c of cases) {
    await pages.with('index.html', settingsPage({ state: READY, initScripts: [c.script] }), async (s) => {
      await rendered(s);
      assert.equal(await activePage(s), 'home', c.name);
      assert.equal(await s.hidden('#setup'), true, c.name);
      // Moving on works as ever.
      await s.page.click('.nav-item[data-page="sound"]');
      assert.equal(await activePage(s), 'sound', c.name);
    });
  }
});
