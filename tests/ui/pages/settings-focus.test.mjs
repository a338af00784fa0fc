// Every Tab stop of the settings window shows where the focus is, by its pixels: each page entered
// from its sidebar item and each setup step are walked with Tab until the focus comes round again,
// and at every stop the picture around the control, focused and not, is compared. A control draws a
// ring on all four sides; a text field its accent underline. No stop leaves the focus nowhere.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages } from '../harness/browser.mjs';
import { pngPixels } from '../harness/pixels.mjs';
import { fixture, rendered, settingsPage } from './settings-support.mjs';

const pages = usePages();
const READY = fixture('ui-state-ready');
const FIRST_RUN = fixture('ui-state-first-run');
const PAGES = ['home', 'dictation', 'hotkeys', 'sound', 'general', 'diagnostics'];

// The focused element: a name for messages, its box, and whether it is a text field.
function focused(session) {
  return session.page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    const box = el.getBoundingClientRect();
    const text = (el.getAttribute('aria-label') || el.title || el.textContent || '').trim().replace(/\s+/g, ' ').slice(0, 40);
    return {
      name: `${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''} "${text}"`,
      box: { x: box.x, y: box.y, width: box.width, height: box.height },
      field: el.matches('textarea, input[type="search"], input[type="text"]'),
      nav: el.classList.contains('nav-item') ? el.dataset.page : null,
    };
  });
}

// Which sides of the box changed when the focus left the control: a side counts when most of the
// middle third of its length changed within a band from 4 px inside it to 5 px outside it (for a
// text field's underline, the 2 px inside its bottom edge along the same share of its width).
async function sidesShown(session, box) {
  const viewport = session.page.viewportSize();
  const clip = {
    x: Math.max(0, Math.floor(box.x) - 8),
    y: Math.max(0, Math.floor(box.y) - 8),
    width: 0,
    height: 0,
  };
  clip.width = Math.min(viewport.width, Math.ceil(box.x + box.width) + 8) - clip.x;
  clip.height = Math.min(viewport.height, Math.ceil(box.y + box.height) + 8) - clip.y;
  const on = await pngPixels(session.page, await session.page.screenshot({ clip, animations: 'disabled', caret: 'hide' }));
  await session.page.evaluate(() => {
    window.__focusedBefore = document.activeElement;
    window.__focusedBefore.blur();
  });
  const off = await pngPixels(session.page, await session.page.screenshot({ clip, animations: 'disabled', caret: 'hide' }));
  await session.page.evaluate(() => window.__focusedBefore.focus());
  const changed = (x, y) => {
    if (x < 0 || y < 0 || x >= on.width || y >= on.height) return false;
    const at = (y * on.width + x) * 4;
    return [0, 1, 2].some((c) => Math.abs(on.data[at + c] - off.data[at + c]) > 24);
  };
  const left = Math.round(box.x) - clip.x;
  const top = Math.round(box.y) - clip.y;
  const right = left + Math.round(box.width);
  const bottom = top + Math.round(box.height);
  // The middle third of each side: a round control's ring meets its box only there.
  const share = (length, hit) => {
    let count = 0;
    let total = 0;
    for (let i = Math.floor(length / 3); i < Math.ceil((length * 2) / 3); i++, total++) if (hit(i)) count++;
    return total > 0 && count / total >= 0.8;
  };
  const band = (test) => [-3, -2, -1, 0, 1, 2, 3, 4, 5].some(test);
  return {
    top: share(right - left, (i) => band((d) => changed(left + i, top - d))),
    bottom: share(right - left, (i) => band((d) => changed(left + i, bottom - 1 + d))),
    left: share(bottom - top, (i) => band((d) => changed(left - d, top + i))),
    right: share(bottom - top, (i) => band((d) => changed(right - 1 + d, top + i))),
    underline: share(right - left, (i) => [1, 2].some((d) => changed(left + i, bottom - d))),
  };
}

async function checkStop(session, stop, where) {
  const sides = await sidesShown(session, stop.box);
  if (stop.field) {
    assert.ok(sides.underline, `${where}: the text field ${stop.name} shows no underline`);
  } else {
    assert.deepEqual(
      { top: sides.top, bottom: sides.bottom, left: sides.left, right: sides.right },
      { top: true, bottom: true, left: true, right: true },
      `${where}: the ring of ${stop.name}`,
    );
  }
}

for (const look of [
  { colorScheme: 'light', viewport: { width: 760, height: 560 } },
  { colorScheme: 'dark', viewport: { width: 980, height: 700 } },
]) {
  const named = `${look.colorScheme}, ${look.viewport.width} x ${look.viewport.height}`;

  test(`every Tab stop of every page shows the focus (${named})`, () =>
    pages.with('index.html', settingsPage({ state: READY, ...look }), async (s) => {
      await rendered(s);
      for (const name of PAGES) {
        await s.page.focus(`.nav-item[data-page="${name}"]`);
        await s.page.keyboard.press('Enter');
        let stops = 0;
        for (;;) {
          await s.page.keyboard.press('Tab');
          const stop = await focused(s);
          assert.ok(stop, `${name}: a Tab stop where nothing has the focus`);
          if (stop.nav) {
            // Past the page's last control the focus comes round to the window's first.
            assert.equal(stop.nav, 'home', `${name}: after the page's last control`);
            break;
          }
          await checkStop(s, stop, name);
          assert.ok(++stops < 40, `${name}: Tab never left the page`);
        }
        assert.ok(stops > 0, `${name}: no Tab stop in the page`);
      }
      // The sidebar's items, and Shift+Tab from the first of them round to the last control.
      await s.page.focus('.nav-item[data-page="home"]');
      for (const name of PAGES.slice(1)) {
        await s.page.keyboard.press('Tab');
        const stop = await focused(s);
        assert.equal(stop.nav, name);
        await checkStop(s, stop, `sidebar ${name}`);
      }
      await s.page.focus('.nav-item[data-page="home"]');
      await s.page.keyboard.press('Shift+Tab');
      const last = await focused(s);
      assert.ok(last && !last.nav, 'Shift+Tab from the first item goes round to the page');
      await checkStop(s, last, 'Shift+Tab round');
    }));

  test(`every Tab stop of every setup step shows the focus (${named})`, () =>
    pages.with('index.html', settingsPage({ state: FIRST_RUN, colorScheme: look.colorScheme, viewport: { width: 620, height: 720 } }), async (s) => {
      await rendered(s);
      for (const step of ['welcome', 'languages', 'model', 'key', 'done']) {
        assert.equal(await s.page.$eval('.ob-step.active', (n) => n.dataset.step), step);
        const seen = [];
        for (;;) {
          await s.page.keyboard.press('Tab');
          const stop = await focused(s);
          assert.ok(stop, `${step}: a Tab stop where nothing has the focus`);
          if (seen.includes(stop.name)) break; // round once
          seen.push(stop.name);
          await checkStop(s, stop, step);
          assert.ok(seen.length < 30, `${step}: Tab never came round`);
        }
        if (step !== 'done') await s.page.click('.ob-step.active [data-next]');
      }
    }));
}
