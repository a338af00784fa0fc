// The settings window's frame: what it shows before and after a state, the status texts, the
// model blocks and the graphics-card card.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages } from '../harness/browser.mjs';
import { fixture, rendered, saves, settingsPage, showPage, variant } from './settings-support.mjs';

const pages = usePages();
const READY = fixture('ui-state-ready');

test('before the first state the page shows nothing, holds its loaded texts and saves nothing', () =>
  pages.with('index.html', settingsPage(), async (s) => {
    // Neither the frame nor the setup shows until the state says which comes first.
    assert.equal(await s.hidden('#app'), true);
    assert.equal(await s.hidden('#setup'), true);
    assert.equal(await s.text('#status-text'), 'Starting…');
    assert.equal(await s.text('#version'), '');
    assert.equal(await s.text('#about-version'), 'Murel');
    assert.equal(await s.text('#engine-name'), 'Processor');
    assert.equal(await s.text('#backend'), 'Starting…');
    assert.equal(await s.page.$eval('#copy', (b) => b.disabled), true);
    assert.deepEqual(await s.classes('.nav-item[data-page="home"]'), ['nav-item', 'active']);

    // A change that reaches a control all the same (here from a script) is saved nowhere.
    await s.page.$eval('#login', (b) => b.click());
    assert.equal(await s.page.$eval('#login', (b) => b.checked), true);
    assert.deepEqual(await saves(s), []);

    const [held] = await s.pending();
    assert.equal(held.command, 'get_state');
    await s.settle(held.id, { value: variant(READY, {}, { launch_at_login: false }) });
    await rendered(s);
    assert.equal(await s.hidden('#app'), false);
    assert.equal(await s.page.$eval('#login', (b) => b.checked), false);
    assert.equal(await s.text('#about-version'), 'Murel 1.0.0 for Windows');
    assert.equal(await s.text('#version'), 'Murel 1.0.0');
  }));

const STATUS_CASES = [
  {
    name: 'downloading at 42.5 %',
    state: fixture('ui-state-first-run'),
    line: 'Downloading the speech model (1.6 GB) — 42%',
    sidebar: 'Downloading the speech model (1.6 GB) — 42%',
    kind: null, bar: '42.5%', caption: true, homeModel: true, title: 'Almost ready',
  },
  {
    name: 'a download that has just begun',
    state: fixture('ui-state-downloading'),
    line: 'Downloading the speech model (574 MB) — 0%',
    sidebar: 'Downloading the speech model (574 MB) — 0%',
    kind: null, bar: '1%', caption: true, homeModel: true, title: 'Almost ready',
  },
  {
    name: 'a fraction that is not exact in binary',
    state: variant(fixture('ui-state-first-run'), { status: { kind: 'preparing', what: 'Downloading', progress: 0.29 } }),
    line: 'Downloading — 29%',
    sidebar: 'Downloading — 29%',
    kind: null, bar: '29%', caption: true, homeModel: true, title: 'Almost ready',
  },
  {
    name: 'loading without progress',
    state: fixture('ui-state-loading'),
    line: 'Loading the speech model',
    sidebar: 'Loading the speech model',
    kind: null, bar: null, caption: true, homeModel: true, title: 'Almost ready',
  },
  {
    name: 'an error',
    state: fixture('ui-state-error'),
    line: 'The speech model could not be downloaded: connection refused',
    sidebar: 'The speech model could not be downloaded: connection refused',
    kind: 'bad', bar: null, caption: false, homeModel: true, title: 'Not ready yet',
  },
  {
    name: 'ready',
    state: READY,
    line: 'Ready',
    sidebar: 'Model ready',
    kind: 'ok', bar: null, caption: false, homeModel: false, title: "You're ready",
  },
];

test('the status shows in the sidebar, the model blocks, Diagnostics and the done step', () =>
  pages.with('index.html', settingsPage({ state: READY }), async (s) => {
    await rendered(s);
    for (const c of STATUS_CASES) {
      await s.emit('state', c.state);
      const seen = await s.page.evaluate(() => {
        const block = document.querySelector('#home-model .model-block');
        const bar = block.querySelector('.progress > *');
        const status = document.getElementById('model-status');
        return {
          sidebar: document.getElementById('status-text').textContent,
          tooltip: status.title,
          classes: ['ok', 'bad'].filter((k) => status.classList.contains(k)),
          statusIcon: getComputedStyle(status.querySelector('svg')).color,
          stateIcon: getComputedStyle(block.querySelector('.model-state svg')).color,
          stateLine: block.querySelector('.model-state').textContent,
          stateClasses: ['ok', 'bad'].filter((k) => block.querySelector('.model-state').classList.contains(k)),
          bar: bar ? bar.style.width : null,
          caption: block.lastElementChild.textContent === 'You can go on: the download keeps going.',
          homeModel: !document.getElementById('home-model').hidden,
          backend: document.getElementById('backend').textContent,
          title: document.getElementById('setup-title').textContent,
          wait: document.getElementById('setup-wait').hidden ? null : document.getElementById('setup-wait').textContent,
          blocks: document.querySelectorAll('.model-block').length,
        };
      });
      assert.equal(seen.sidebar, c.sidebar, c.name);
      assert.equal(seen.tooltip, c.line, c.name);
      assert.deepEqual(seen.classes, c.kind ? [c.kind] : [], c.name);
      assert.deepEqual(seen.stateClasses, c.kind ? [c.kind] : [], c.name);
      const iconColour = { ok: 'rgb(30, 150, 80)', bad: 'rgb(205, 50, 50)' }[c.kind];
      assert.equal(seen.statusIcon, iconColour || 'rgba(28, 28, 36, 0.62)', c.name);
      if (iconColour) assert.equal(seen.stateIcon, iconColour, c.name);
      assert.equal(seen.stateLine, c.line, c.name);
      assert.equal(seen.bar, c.bar, c.name);
      assert.equal(seen.caption, c.caption, c.name);
      assert.equal(seen.homeModel, c.homeModel, c.name);
      assert.equal(seen.backend, c.state.backend || c.line, c.name);
      assert.equal(seen.title, c.title, c.name);
      const waiting = { ok: null, bad: `${c.line}.` }[c.kind];
      assert.equal(seen.wait, waiting !== undefined ? waiting : `${c.line}. Dictation works as soon as this is done.`, c.name);
      assert.equal(seen.blocks, 2, c.name);
    }
  }));

// A log the program cannot write or rotate: the shell's sentence follows the model's state in the
// sidebar's status line (whole in its tooltip) and replaces the log row's detail on Diagnostics,
// for as long as the states carry it.
test('a log that cannot be written shows in the status line and on Diagnostics', () =>
  pages.with('index.html', settingsPage({ state: fixture('ui-state-log-problem') }), async (s) => {
    await rendered(s);
    const problem = fixture('ui-state-log-problem').log_problem;
    assert.match(problem, /^The log file .*murel\.log cannot be opened: /);
    const seen = () => s.page.evaluate(() => {
      const status = document.getElementById('model-status');
      const detail = document.getElementById('log-detail');
      return {
        text: document.getElementById('status-text').textContent,
        tooltip: status.title,
        classes: ['ok', 'bad'].filter((k) => status.classList.contains(k)),
        icon: getComputedStyle(status.querySelector('svg')).color,
        detail: detail.textContent,
        detailColour: getComputedStyle(detail).color,
      };
    });
    const bad = 'rgb(205, 50, 50)';
    const cases = [
      { name: 'ready', state: fixture('ui-state-log-problem'), text: `Model ready. ${problem}`,
        tooltip: `Ready\n${problem}`, classes: ['bad'], icon: bad, detail: problem },
      { name: 'loading', state: variant(fixture('ui-state-loading'), { log_problem: problem }),
        text: `Loading the speech model. ${problem}`, tooltip: `Loading the speech model\n${problem}`,
        classes: ['bad'], icon: bad, detail: problem },
      { name: 'no problem', state: READY, text: 'Model ready', tooltip: 'Ready', classes: ['ok'],
        icon: 'rgb(30, 150, 80)', detail: 'Timings and errors, never what you dictated.' },
    ];
    for (const c of cases) {
      await s.emit('state', c.state);
      const got = await seen();
      assert.equal(got.text, c.text, c.name);
      assert.equal(got.tooltip, c.tooltip, c.name);
      assert.deepEqual(got.classes, c.classes, c.name);
      assert.equal(got.icon, c.icon, c.name);
      assert.equal(got.detail, c.detail, c.name);
      assert.equal(got.detailColour === bad, c.detail === problem, c.name);
    }
  }));

// A start that found the settings file unusable: the shell's sentence, naming the kept copy, above
// the pages and in the setup's first step; nothing of it in a state without one.
test('settings reset by the start are told above the pages and in the setup', () =>
  pages.with('index.html', settingsPage({ state: fixture('ui-state-settings-reset') }), async (s) => {
    await rendered(s);
    const notice = fixture('ui-state-settings-reset').settings_reset;
    assert.match(notice, /^Your settings could not be read, .* kept as .*settings\.json\.unreadable-1\.$/);
    const seen = () => s.page.evaluate(() => ['settings-reset', 'setup-reset'].map((id) => {
      const line = document.getElementById(id);
      return { text: line.textContent, hidden: line.hidden };
    }));
    assert.deepEqual(await seen(), [{ text: notice, hidden: false }, { text: notice, hidden: false }]);
    await s.emit('state', READY);
    assert.deepEqual(await seen(), [{ text: '', hidden: true }, { text: '', hidden: true }]);
  }));

test('the model block names the languages, the card and the size', () =>
  pages.with('index.html', settingsPage({ state: READY }), async (s) => {
    await rendered(s);
    const reasons = () => s.page.$$eval('.model-block .reasons li', (items) => items.slice(0, 3).map((li) => li.textContent));
    assert.deepEqual(await reasons(), [
      'Recognizes Russian and English well, among the 100 languages it knows.',
      'Runs on your graphics card (NVIDIA GeForce RTX 3060): a sentence in about a tenth of a second.',
      'Works offline: your speech never leaves this PC.',
    ]);
    assert.equal(await s.text('.model-block .model-head'), 'Whisper large-v3-turbo1.6 GB');
    assert.equal(await s.text('#model-detail'), '1.6 GB, on this PC.');

    await s.emit('state', fixture('ui-state-ready-cpu'));
    assert.deepEqual(await reasons(), [
      'Recognizes the 100 languages it knows.',
      "Runs on the processor: a third of the full model's download.",
      'Works offline: your speech never leaves this PC.',
    ]);
    assert.equal(await s.text('.model-block .model-head'), 'Whisper large-v3-turbo');
    assert.equal(await s.text('#model-name'), 'Whisper large-v3-turbo');
    assert.equal(await s.text('#model-detail'), 'On this PC.');
  }));

const ENGINE_CASES = [
  {
    name: 'no card',
    members: { graphics_card: null, gpu_active: false, backend: 'CPU', speed: { gpu: null, cpu: 12.6 } }, settings: { use_gpu: true },
    title: 'Processor', line: 'No graphics card Murel can use was found', speed: "Here a dictation's text is ready in about 13 s.",
    disabled: true, checked: false, classes: ['cpu'], icon: 'chip',
  },
  {
    name: 'no card and no time yet',
    members: { graphics_card: null, gpu_active: false, backend: 'CPU', speed: { gpu: null, cpu: null } }, settings: { use_gpu: false },
    title: 'Processor', line: 'No graphics card Murel can use was found', speed: '',
    disabled: true, checked: false, classes: ['cpu'], icon: 'chip',
  },
  {
    name: 'in use with both times',
    members: {}, settings: {},
    title: 'Graphics card: NVIDIA GeForce RTX 3060', line: 'In use', speed: 'Text in about 0.15 s with it · about 2.3 s on the processor',
    disabled: false, checked: true, classes: ['on'], icon: 'gpu',
  },
  {
    name: 'integrated, in use, no times',
    members: { graphics_card: { name: 'Intel Iris Xe', integrated: true }, speed: { gpu: null, cpu: null } }, settings: {},
    title: 'Graphics card: Intel Iris Xe (integrated)', line: 'In use', speed: 'A sentence in about a tenth of a second · several seconds on the processor',
    disabled: false, checked: true, classes: ['on'], icon: 'gpu',
  },
  {
    name: 'in use, only the card time',
    members: { speed: { gpu: 0.5, cpu: null } }, settings: {},
    title: 'Graphics card: NVIDIA GeForce RTX 3060', line: 'In use', speed: 'Text in about 0.5 s with it · several seconds on the processor',
    disabled: false, checked: true, classes: ['on'], icon: 'gpu',
  },
  {
    name: 'loading onto the card',
    members: { status: { kind: 'preparing', what: 'Loading the speech model', progress: null }, backend: '', gpu_active: false }, settings: {},
    title: 'Graphics card: NVIDIA GeForce RTX 3060', line: 'Loading the model onto it…', speed: 'about 0.15 s on the graphics card · about 2.3 s on the processor',
    disabled: false, checked: true, classes: [], icon: 'gpu',
  },
  {
    name: 'ready but with an empty backend',
    members: { backend: '', gpu_active: false }, settings: {},
    title: 'Graphics card: NVIDIA GeForce RTX 3060', line: 'Loading the model onto it…', speed: 'about 0.15 s on the graphics card · about 2.3 s on the processor',
    disabled: false, checked: true, classes: [], icon: 'gpu',
  },
  {
    name: 'could not start on the card',
    members: { backend: 'CPU (AVX2)', gpu_active: false, speed: { gpu: null, cpu: null } }, settings: {},
    title: 'Graphics card: NVIDIA GeForce RTX 3060', line: 'Could not start on it: the processor recognizes speech', speed: '',
    disabled: false, checked: true, classes: [], icon: 'gpu',
  },
  {
    name: 'switched off',
    members: { backend: 'CPU (AVX2)', gpu_active: false, speed: { gpu: null, cpu: 0 } }, settings: { use_gpu: false },
    title: 'Graphics card: NVIDIA GeForce RTX 3060', line: 'Off: the processor recognizes speech', speed: 'about 0.00 s on the processor',
    disabled: false, checked: false, classes: [], icon: 'gpu',
  },
  {
    name: 'switched off while the card still runs',
    members: {}, settings: { use_gpu: false },
    title: 'Graphics card: NVIDIA GeForce RTX 3060', line: 'Off: the processor recognizes speech', speed: 'about 0.15 s on the graphics card · about 2.3 s on the processor',
    disabled: false, checked: false, classes: [], icon: 'gpu',
  },
];

test('the graphics-card card follows the card, the switch and the engine', () =>
  pages.with('index.html', settingsPage({ state: READY }), async (s) => {
    await rendered(s);
    for (const c of ENGINE_CASES) {
      await s.emit('state', variant(READY, c.members, c.settings));
      const seen = await s.page.evaluate(() => {
        const card = document.getElementById('engine');
        const toggle = document.getElementById('gpu');
        return {
          title: document.getElementById('engine-name').textContent,
          line: document.getElementById('engine-state').textContent,
          speed: document.getElementById('engine-speed').textContent,
          disabled: toggle.disabled,
          checked: toggle.checked,
          classes: ['on', 'cpu'].filter((k) => card.classList.contains(k)),
          icon: ['gpu', 'chip'].find((name) => {
            const probe = document.createElement('span');
            probe.innerHTML = icon(name);
            return probe.firstElementChild.innerHTML === document.querySelector('#engine-icon svg').innerHTML;
          }) || 'other',
          sweep: document.querySelectorAll('#engine-icon .sweep').length,
        };
      });
      assert.deepEqual(seen, { title: c.title, line: c.line, speed: c.speed, disabled: c.disabled, checked: c.checked, classes: c.classes, icon: c.icon, sweep: 1 }, c.name);
    }
  }));

test('durations are shown in a precision that fits their size', () =>
  pages.with('index.html', settingsPage({ state: READY }), async (s) => {
    const cases = [[0.15, '0.15 s'], [0.5, '0.5 s'], [2.34, '2.3 s'], [12.6, '13 s'], [0, '0.00 s'], [0.199, '0.20 s'], [9.96, '10.0 s'], [1, '1.0 s'], [null, null]];
    for (const [value, text] of cases) assert.equal(await s.page.evaluate((v) => seconds(v), value), text, String(value));
  }));

test('switching a dedicated card on plays the effect once, when the card is in use again', () =>
  pages.with('index.html', settingsPage({ state: variant(READY, { backend: 'CPU (AVX2)', gpu_active: false }, { use_gpu: false }) }), async (s) => {
    await rendered(s);
    await showPage(s, 'dictation');
    const energized = () => s.page.$eval('#engine', (card) => card.classList.contains('energize'));
    await s.page.click('#gpu');
    assert.equal((await saves(s)).at(-1).use_gpu, true);

    await s.emit('state', variant(READY, { status: { kind: 'preparing', what: 'Loading the speech model', progress: null }, backend: '', gpu_active: false }));
    assert.equal(await s.text('#engine-state'), 'Loading the model onto it…');
    assert.equal(await energized(), false);
    await s.emit('state', READY);
    assert.equal(await energized(), true);
    await s.clock.runFor(800);
    assert.equal(await energized(), false);
    await s.emit('state', READY);
    assert.equal(await energized(), false, 'the effect plays once');

    // An integrated card never plays it.
    const integrated = { graphics_card: { name: 'Intel Iris Xe', integrated: true } };
    await s.emit('state', variant(READY, { ...integrated, backend: 'CPU', gpu_active: false }, { use_gpu: false }));
    await s.page.click('#gpu');
    await s.emit('state', variant(READY, { ...integrated, backend: '', gpu_active: false }));
    await s.emit('state', variant(READY, integrated));
    assert.equal(await s.text('#engine-state'), 'In use');
    assert.equal(await energized(), false);
  }));

test('the flyout opens under its anchor, or above it near the bottom, never past the edges', () =>
  pages.with('index.html', settingsPage({ state: READY, viewport: { width: 600, height: 500 } }), async (s) => {
    await rendered(s);
    const place = (anchorBox, rows) => s.page.evaluate(([box, count]) => {
      const anchor = document.createElement('button');
      anchor.dataset.flyout = '';
      Object.assign(anchor.style, { position: 'fixed', left: `${box.left}px`, top: `${box.top}px`, width: '40px', height: '20px' });
      document.body.append(anchor);
      const entries = Array.from({ length: count }, (_, i) => ({ value: i, label: `Entry ${i}` }));
      openFlyout(anchor, { items: () => [{ heading: '', entries }], choose: () => {} });
      const r = document.getElementById('flyout').getBoundingClientRect();
      anchor.remove();
      closeFlyout();
      return { top: r.top, left: r.left, width: r.width, height: r.height };
    }, [anchorBox, rows]);

    const below = await place({ left: 100, top: 50 }, 3);
    assert.equal(below.top, 50 + 20 + 4);
    assert.equal(below.left, 100);
    const above = await place({ left: 100, top: 440 }, 3);
    assert.equal(above.top, 440 - above.height - 4);
    const tall = await place({ left: 100, top: 300 }, 40);
    assert.equal(tall.top, 8, 'never higher than 8 px from the top');
    const right = await place({ left: 590, top: 50 }, 3);
    assert.equal(right.left, 600 - right.width - 8);
    const left = await place({ left: 2, top: 50 }, 3);
    assert.equal(left.left, 8);
  }));

test('a render while a menu is open redraws its list from the new state', () =>
  pages.with('index.html', settingsPage({ state: variant(READY, { suggested_languages: ['uk'] }, { languages: ['ru'] }) }), async (s) => {
    await rendered(s);
    await s.page.click('.page[data-page="home"] .chip.add');
    const first = () => s.page.$$eval('#flyout-list > *', (rows) => rows.slice(0, 2).map((r) => r.textContent));
    assert.deepEqual(await first(), ['Your Windows languages', 'Ukrainian']);
    await s.emit('state', variant(READY, { suggested_languages: ['ka'] }, { languages: ['ru'] }));
    assert.deepEqual(await first(), ['Your Windows languages', 'Georgian']);
    assert.equal(await s.hidden('#flyout'), false);
  }));

// The texts that name the machine, with its words ("this PC" and "your PC" on Windows).
function machineTexts(it, yours) {
  return {
    privacy: [`Speech is recognized on ${it}.`, 'Your voice and your text never leave it.', `Nothing is stored on ${yours}: no recordings, no history.`],
    footnote: `Recognition runs entirely on ${it}.`,
    modelDetail: `1.6 GB, on ${it}.`,
    welcome: `Dictate in any app. Everything stays on ${it}.`,
    welcomePoint: `Speech is recognized on ${it}. Your voice and your text never leave it.`,
    chosen: `Chosen for your languages and ${it}.`,
    offline: `Works offline: your speech never leaves ${it}.`,
  };
}

test('on Linux the pages name Linux and the computer; a state without the system keeps the Windows texts', () =>
  pages.with('index.html', settingsPage({ state: variant(READY, { system: 'linux' }) }), async (s) => {
    await rendered(s);
    const texts = () => s.page.evaluate(() => ({
      about: document.getElementById('about-version').textContent,
      login: document.getElementById('login-title').textContent,
      loginDetail: document.getElementById('login-detail').textContent,
      reopen: document.getElementById('setup-reopen').textContent,
    }));
    const linux = await texts();
    assert.deepEqual(linux, {
      about: 'Murel 1.0.0 for Linux',
      login: 'Start at login',
      loginDetail: 'Murel starts when you log in and waits in the background.',
      reopen: 'Murel keeps running in the background. To open it again, choose Settings… in its tray menu, or start Murel again; Quit Murel there ends it.',
    });
    const shown = await s.page.evaluate(() => document.body.innerText);
    assert.equal(/Windows/.test(shown), false, 'no visible text names Windows');
    // Nothing in the window, on any page or step, shown or not, calls the machine a PC.
    const everywhere = () => s.page.evaluate(() => document.body.textContent);
    assert.equal(/\bPC\b/.test(await everywhere()), false, 'no text calls the machine a PC');
    const machine = () => s.page.evaluate(() => ({
      privacy: [...document.querySelectorAll('.page[data-page="home"] .card:last-child .row span')].map((n) => n.textContent),
      footnote: document.querySelector('.page[data-page="dictation"] .footnote').textContent,
      modelDetail: document.getElementById('model-detail').textContent,
      welcome: document.querySelector('.ob-head .secondary').textContent,
      welcomePoint: document.querySelectorAll('.ob-step[data-step="welcome"] .point span')[1].textContent,
      chosen: document.querySelector('.model-block p').textContent,
      offline: document.querySelectorAll('.model-block .reasons li')[2].textContent,
    }));
    assert.deepEqual(await machine(), machineTexts('this computer', 'your computer'));
    await s.emit('state', variant(READY, { system: 'linux', status: { kind: 'error', message: 'The speech model could not be downloaded: refused. Murel will retry on the next start' } }));
    assert.equal(await s.text('#model-detail'), '1.6 GB to download; not on this computer yet.');

    await s.emit('state', READY);
    assert.deepEqual(await texts(), {
      about: 'Murel 1.0.0 for Windows',
      login: 'Start with Windows',
      loginDetail: 'Murel starts when you sign in and waits as an icon near the clock.',
      reopen: 'Murel keeps running in the background. To open it again, click its icon near the clock; on Windows 11 it may be under the ^ arrow.',
    });
    assert.deepEqual(await machine(), machineTexts('this PC', 'your PC'));
  }));

test('after a failed download nothing claims the model is on this PC or on its way', () =>
  pages.with('index.html', settingsPage({ state: READY }), async (s) => {
    await rendered(s);
    const failed = variant(fixture('ui-state-error'), {
      status: { kind: 'error', message: 'The speech model could not be downloaded: connection refused. Murel will retry on the next start' },
      model: { name: 'Whisper large-v3-turbo, compact', size: '574 MB', gpu: null },
    });
    const seen = () => s.page.evaluate(() => ({
      detail: document.getElementById('model-detail').textContent,
      title: document.getElementById('setup-title').textContent,
      wait: document.getElementById('setup-wait').textContent,
    }));
    await s.emit('state', failed);
    assert.deepEqual(await seen(), {
      detail: '574 MB to download; not on this PC yet.',
      title: 'Not ready yet',
      wait: 'The speech model could not be downloaded: connection refused. Murel will retry on the next start.',
    });
    // Downloading: not there yet either. Loading, or a load that failed: the file is there.
    await s.emit('state', variant(failed, { status: { kind: 'preparing', what: 'Downloading the speech model (574 MB)', progress: 0.5 } }));
    assert.equal((await seen()).detail, '574 MB to download; not on this PC yet.');
    await s.emit('state', variant(failed, { status: { kind: 'error', message: 'The speech model could not be loaded: bad file' } }));
    assert.equal((await seen()).detail, '574 MB, on this PC.');
    await s.emit('state', variant(failed, { status: { kind: 'ready' } }));
    assert.deepEqual(await seen(), { detail: '574 MB, on this PC.', title: "You're ready", wait: '' });
  }));
