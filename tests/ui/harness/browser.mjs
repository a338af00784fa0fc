// Page-test helpers: Debian's chromium driven by playwright-core, the ui/ folder served with its
// security policy, and the shell's bridge replaced by the mock of mock-bridge.js.
//
//   import { usePages } from '../harness/browser.mjs';
//   const pages = usePages();            // the process's browser and server
//   test('...', () => pages.with('overlay.html', { colorScheme: 'dark' }, async (s) => {
//     await s.emit('overlay', { mode: 'hidden' });
//     await s.clock.runFor(1000);        // the page clock is installed and paused at load
//     assert.equal(await s.text('#label'), '0:00');
//   }));
//
// Every page opens in a context of its own (its own storage, clock and media settings), and fails
// its test on a page error, a console error, a failed request, a security-policy violation or an
// unhandled promise rejection.

import { after, before } from 'node:test';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer } from './server.mjs';

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (e) {
  throw new Error('playwright-core is not installed in tests/ui (scripts/setup installs it): ' + e.message);
}

const here = path.dirname(fileURLToPath(import.meta.url));
export const ARTIFACTS_DIR = path.resolve(here, '../artifacts');
const MOCK_SOURCE = readFileSync(path.join(here, 'mock-bridge.js'), 'utf8');

export const CHROMIUM = process.env.MUREL_CHROMIUM || '/usr/bin/chromium';

// The instant the page clock stands at when the page loads: a fixed, ordinary moment.
export const CLOCK_START = Date.UTC(2026, 0, 15, 9, 0, 0);

// Launches headless chromium through chromium.sh (which turns off browser parts that burn processor
// time in the background). Playwright gives every launch a fresh, temporary user-data folder and
// removes it on close; no browser is downloaded.
export function launchBrowser() {
  return chromium.launch({
    executablePath: path.join(here, 'chromium.sh'),
    env: { ...process.env, MUREL_CHROMIUM_BINARY: CHROMIUM },
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

class PageSession {
  constructor(context, page, problems) {
    this.context = context;
    this.page = page;
    this.problems = problems;
    this.clock = page.clock;
    this.requests = []; // paths the page asked for, in order
  }

  // Delivers an event to the page's listeners, as the shell would.
  emit(event, payload) {
    return this.page.evaluate(([e, p]) => window.__MUREL_MOCK__.emit(e, p), [event, payload]);
  }

  calls() {
    return this.page.evaluate(() => window.__MUREL_MOCK__.calls.slice());
  }

  answer(command, outcome) {
    return this.page.evaluate(([c, o]) => window.__MUREL_MOCK__.answer(c, o), [command, outcome]);
  }

  pending() {
    return this.page.evaluate(() => window.__MUREL_MOCK__.pending);
  }

  settle(id, outcome) {
    return this.page.evaluate(([i, o]) => window.__MUREL_MOCK__.settle(i, o), [id, outcome]);
  }

  listenerCount(event) {
    return this.page.evaluate((e) => window.__MUREL_MOCK__.listenerCount(e), event);
  }

  text(selector) {
    return this.page.$eval(selector, (el) => el.textContent);
  }

  hidden(selector) {
    return this.page.$eval(selector, (el) => el.hidden);
  }

  classes(selector) {
    return this.page.$eval(selector, (el) => [...el.classList]);
  }

  style(selector, property) {
    return this.page.$eval(selector, (el, p) => getComputedStyle(el).getPropertyValue(p), property);
  }

  // Everything that went wrong in the page so far, as texts.
  async collectProblems() {
    const seen = [...this.problems];
    if (!this.page.isClosed()) {
      const inPage = await this.page.evaluate(() => ({
        violations: window.__MUREL_MOCK__ ? window.__MUREL_MOCK__.violations : ['the mock bridge is missing'],
        errors: window.__MUREL_MOCK__ ? window.__MUREL_MOCK__.errors : [],
      }));
      for (const v of inPage.violations) seen.push('policy violation: ' + JSON.stringify(v));
      for (const e of inPage.errors) seen.push('unhandled rejection: ' + e);
    }
    return seen;
  }

  // Writes a screenshot to tests/ui/artifacts/<name>.png for a reviewer; `backdrop` paints the page
  // background first (the overlay window is transparent over whatever the desktop shows).
  async screenshot(name, { backdrop, ...options } = {}) {
    mkdirSync(ARTIFACTS_DIR, { recursive: true });
    if (backdrop) await this.page.evaluate((b) => (document.documentElement.style.background = b), backdrop);
    const file = path.join(ARTIFACTS_DIR, name + '.png');
    await this.page.screenshot({ path: file, animations: 'disabled', ...options });
    if (backdrop) await this.page.evaluate(() => document.documentElement.style.removeProperty('background'));
    return file;
  }

  // Writes a screenshot of one element (scrolled into view) to tests/ui/artifacts/<name>.png.
  async screenshotOf(selector, name) {
    mkdirSync(ARTIFACTS_DIR, { recursive: true });
    const file = path.join(ARTIFACTS_DIR, name + '.png');
    await this.page.locator(selector).screenshot({ path: file, animations: 'disabled' });
    return file;
  }
}

// Opens a page of ui/ (or '__fixtures__/<name>.html') with the mocked bridge.
// Options: colorScheme, reducedMotion, contrast, viewport, deviceScaleFactor, answers (the mock's
// starting answers, see mock-bridge.js), clock (false to leave time real), clockStart,
// initScripts (strings run after the bridge and before the page's scripts), query ('?a=b').
export async function openPage(browser, server, pagePath, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1000, height: 700 },
    deviceScaleFactor: options.deviceScaleFactor || 1,
    colorScheme: options.colorScheme || 'light',
    reducedMotion: options.reducedMotion || 'no-preference',
    contrast: options.contrast || 'no-preference',
    locale: options.locale || 'en-US',
    timezoneId: 'UTC',
  });
  const page = await context.newPage();
  const problems = [];
  const requests = [];
  page.on('request', (r) => requests.push(new URL(r.url()).pathname));
  page.on('pageerror', (e) => problems.push('page error: ' + (e.stack || e.message)));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push('console error: ' + m.text());
  });
  page.on('requestfailed', (r) => problems.push('request failed: ' + r.url() + ' ' + (r.failure() || {}).errorText));
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push('request answered ' + r.status() + ': ' + r.url());
  });
  if (options.clock !== false) {
    // Installed and paused before the page loads: time moves only when the test runs the clock.
    const start = options.clockStart ?? CLOCK_START;
    // (Installed clocks run until paused: leave ten minutes of head room for a busy machine.)
    await page.clock.install({ time: start - 600_000 });
    await page.clock.pauseAt(start);
  }
  const config = JSON.stringify({ answers: options.answers || {} });
  await page.addInitScript({ content: MOCK_SOURCE.replace('__MUREL_MOCK_CONFIG__', config) });
  for (const script of options.initScripts || []) await page.addInitScript({ content: script });
  await page.goto(server.origin + '/' + pagePath + (options.query || ''), { waitUntil: 'load' });
  const session = new PageSession(context, page, problems);
  session.requests = requests;
  return session;
}

// One browser and one server for the whole process, however many test files it runs: each file's
// hooks take them (the first starts them) and give them back (the last closes them). A browser's
// start-up and its own background work cost more than most files' pages, so the page files run
// together in one process (all-pages.mjs) share them; a file run alone has its own.
const shared = { users: 0, started: null, browser: null, server: null };

async function takeShared() {
  shared.users += 1;
  if (!shared.started) {
    shared.started = (async () => {
      shared.server = await startServer();
      shared.browser = await launchBrowser();
    })();
  }
  await shared.started;
}

async function giveBackShared() {
  shared.users -= 1;
  if (shared.users > 0) return;
  const { browser, server } = shared;
  Object.assign(shared, { started: null, browser: null, server: null });
  if (browser) await browser.close();
  if (server) await server.close();
}

// Registers the process's browser and server for the calling test file and returns
// { open(path, options), with(path, options, body), server() }.
// `with` runs the body, then fails on any problem the page reported, and always closes the page.
export function usePages() {
  before(takeShared);
  after(giveBackShared);
  const open = (pagePath, options) => openPage(shared.browser, shared.server, pagePath, options);
  return {
    open,
    server: () => shared.server,
    async with(pagePath, options, body) {
      const session = await open(pagePath, options);
      try {
        await body(session);
        const problems = await session.collectProblems();
        if (problems.length) throw new Error('the page reported problems:\n  ' + problems.join('\n  '));
      } finally {
        await session.context.close();
      }
    },
  };
}
