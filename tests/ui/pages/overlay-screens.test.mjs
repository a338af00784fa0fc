// Light and dark screenshots of every overlay state, written to tests/ui/artifacts for a reviewer,
// and the window's transparency around the capsule.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { usePages } from '../harness/browser.mjs';
import { pngPixels } from '../harness/pixels.mjs';
import { recording, finishing, message, HIDDEN } from './overlay-support.mjs';

const pages = usePages();

const WINDOW = { viewport: { width: 560, height: 124 } };

describe('overlay screenshots', { concurrency: 2 }, () => {
  for (const scheme of ['light', 'dark']) {
    test(`every state in ${scheme}`, () =>
      pages.with('overlay.html', { ...WINDOW, colorScheme: scheme, deviceScaleFactor: 2 }, async (s) => {
        const backdrop = scheme === 'dark' ? '#2a2733' : '#e9e6ef';
        const shot = (name) => s.screenshot(`overlay-${scheme}-${name}`, { backdrop });
        await s.emit('overlay', recording({ latched: true }));
        // the window stays transparent around the capsule: its top corner shows nothing
        const pixels = await pngPixels(s.page, await s.page.screenshot({ omitBackground: true }));
        const at = (4 * pixels.width + 4) * 4;
        const corner = pixels.data.slice(at, at + 4);
        assert.equal(corner[3], 0, `the corner is painted: ${corner}`);
        await shot('recording-start');
        for (let i = 0; i < 40; i++) {
          const level = 0.35 + 0.55 * Math.abs(Math.sin(i / 4));
          await s.emit('overlay', recording({ latched: true, steps: [level, level * 0.9, level * 0.8] }));
          await s.clock.runFor(100);
        }
        await shot('recording-tap-hint');
        await s.emit('overlay', recording({ latched: false, steps: [0.8, 0.7], note: 'Your microphone is very quiet: check its level in Sound settings' }));
        await s.clock.runFor(100);
        await shot('recording-warning');
        await s.emit('overlay', finishing(0.62));
        await shot('finishing');
        for (const [text, icon, problem] of [
          ['Copied: press Ctrl+V', 'copied', false],
          ['No speech detected', 'no-speech', false],
          ['Cancelled', 'cancelled', false],
          ['Downloading the speech model…', 'download', false],
          ['Microphone unavailable', 'warning', true],
        ]) {
          await s.emit('overlay', message(text, icon, problem));
          await shot(`message-${icon}`);
        }
        await s.emit('overlay', HIDDEN);
        await s.page.evaluate(() => document.getElementById('capsule').getAnimations().forEach((a) => a.finish()));
        await shot('hidden');
      }));
  }
});
