// Screenshots of every settings page, the setup steps and the open menus, in light and dark, for
// a reviewer to look at (tests/ui/artifacts/settings-*.png). Each must draw without a problem.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages } from '../harness/browser.mjs';
import { fixture, rendered, settingsPage, showPage, until, variant } from './settings-support.mjs';

const pages = usePages();
const PAGES = ['home', 'dictation', 'hotkeys', 'sound', 'general', 'diagnostics'];
const VIEWPORT = { width: 960, height: 720 };

for (const scheme of ['light', 'dark']) {
  test(`every page draws in ${scheme}`, () =>
    pages.with('index.html', settingsPage({ state: fixture('ui-state-downloading'), colorScheme: scheme, viewport: VIEWPORT, microphones: fixture('microphones-line-only') }), async (s) => {
      await rendered(s);
      for (const name of PAGES) {
        await showPage(s, name);
        // The content column scrolls; a tall shot shows the whole page.
        const height = await s.page.$eval('section.page.active', (page) => Math.ceil(page.getBoundingClientRect().height) + 40);
        await s.page.setViewportSize({ width: VIEWPORT.width, height: Math.max(VIEWPORT.height, height) });
        await s.screenshot(`settings-${name}-${scheme}`);
        await s.page.setViewportSize(VIEWPORT);
      }
      await s.emit('state', fixture('ui-state-ready'));
      await showPage(s, 'home');
      await s.screenshot(`settings-home-ready-${scheme}`);
      await s.page.click('.page[data-page="home"] .chip.add');
      await s.page.fill('#flyout-search', 'an');
      await s.screenshot(`settings-language-menu-${scheme}`);
      await s.page.keyboard.press('Escape');
      await showPage(s, 'sound');
      await s.page.click('#microphone');
      await s.screenshot(`settings-microphone-menu-${scheme}`);
      await s.page.keyboard.press('Escape');
      await s.emit('state', variant(fixture('ui-state-ready'), { status: { kind: 'error', message: 'The speech model could not be downloaded: connection refused' } }));
      await s.answer('save_settings', { error: 'Settings could not be saved: Permission denied (os error 13)' });
      await showPage(s, 'general');
      await s.page.click('#login');
      await until(s, () => !document.getElementById('save-error').hidden);
      await s.screenshot(`settings-refused-save-${scheme}`);
      assert.equal(await s.hidden('#error'), false);
    }));

  test(`the setup steps draw in ${scheme}`, () =>
    pages.with('index.html', settingsPage({ state: fixture('ui-state-first-run'), colorScheme: scheme, viewport: VIEWPORT }), async (s) => {
      await rendered(s);
      for (const step of ['welcome', 'languages', 'model', 'key', 'done']) {
        assert.equal(await s.page.$eval('.ob-step.active', (n) => n.dataset.step), step);
        await s.screenshot(`settings-setup-${step}-${scheme}`);
        if (step !== 'done') await s.page.keyboard.press('Enter');
      }
      await s.page.click('.ob-step.active [data-back]');
      await s.page.click('.ob-step.active [data-skip]');
      await s.screenshot(`settings-setup-skip-${scheme}`);
    }));
}
