// Every message the overlay shows, at the overlay window's size: each is read whole, or, when its
// variable part makes it too long, it is cut in its middle with its advice (its end) still read.
// The texts are the shell's own, with long but real-looking values in their variable parts.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { usePages } from '../harness/browser.mjs';
import { recording, message } from './overlay-support.mjs';

const pages = usePages();
const WINDOW = { viewport: { width: 560, height: 124 } };

const RETRY = '. Murel will retry on the next start';
const KEPT = 'It is kept: tray icon \u2192 Copy last dictation';

// [text, icon, problem, the end that must stay read when the text is cut (none: read whole)]
const MESSAGES = [
  ['Cancelled', 'cancelled', false],
  ['Starting\u2026', 'download', false],
  ['Loading the speech model', 'download', false],
  ['Downloading the speech model (1.6 GB) \u2014 46%', 'download', false],
  ['the downloaded model is damaged (checksum mismatch); it was deleted and will be downloaded again' + RETRY, 'warning', true,
    'will be downloaded again' + RETRY],
  ['the model could not be downloaded: the connection ended at 1073741824 of 1624555275 bytes' + RETRY, 'warning', true],
  ['not enough disk space or the models folder is not writable: No space left on device' + RETRY, 'warning', true],
  ['The speech model could not be loaded: the model data is damaged or not a whisper.cpp model (see the engine log)', 'warning', true],
  ['No microphone found. Connect one and try again', 'warning', true],
  ['The microphone cannot be opened. Check it in your desktop\'s sound settings', 'warning', true],
  ['Your desktop does not let apps use the microphone: check its privacy settings', 'warning', true],
  ['The microphone is muted: unmute it in your desktop\'s sound settings', 'warning', true],
  ['The microphone\'s level is 0: raise it in your desktop\'s sound settings', 'warning', true],
  ['The microphone cannot be opened. Check Settings \u2192 Privacy & security \u2192 Microphone', 'warning', true],
  ['Windows does not let apps use the microphone: Settings \u2192 Privacy & security \u2192 Microphone', 'warning', true],
  ['The microphone is muted in Windows: Settings \u2192 System \u2192 Sound \u2192 Input', 'warning', true],
  ['The microphone\'s level is 0 in Windows: Settings \u2192 System \u2192 Sound \u2192 Input', 'warning', true],
  ['No speech detected', 'no-speech', false],
  ['Recognition took too long. Try again.', 'warning', true],
  ['Recognition failed: the model ran out of memory while decoding. Try again.', 'warning', true],
  ['Recognition failed: ' + 'the engine stopped at an unexpected tensor shape '.repeat(4) + 'in the decoder. Try again.', 'warning', true, 'Try again.'],
  ['Speech was heard but not recognized. Try again.', 'warning', true],
  ['Copied: press Ctrl+V', 'copied', false],
  ['Could not put the text in (the clipboard is busy). ' + KEPT, 'warning', true],
  ['Could not put the text in (the clipboard could not be written: the display connection was lost while the selection was being converted). ' + KEPT, 'warning', true, KEPT],
];

// The warnings of the note line above the capsule.
const NOTES = [
  ['No microphone found \u00b7 listening to Built-in Audio Analog Stereo'],
  ['No microphone found \u00b7 listening to ' + 'USB Audio Device with a very long product name '.repeat(3), 'No microphone found'],
];

// What a text element shows, and whether that fits inside its box.
const shown = (s, selector) =>
  s.page.$eval(selector, (e) => ({
    text: e.textContent,
    fits: e.scrollWidth <= e.clientWidth + 1 && e.scrollHeight <= e.clientHeight + 1,
    right: e.getBoundingClientRect().right,
    left: e.getBoundingClientRect().left,
  }));

describe('overlay messages', { concurrency: 2 }, () => {
  test('every result message is read whole, or cut in its middle with its advice read', () =>
    pages.with('overlay.html', WINDOW, async (s) => {
      for (const [text, icon, problem, advice] of MESSAGES) {
        await s.emit('overlay', message(text, icon, problem));
        const got = await shown(s, '#result-text');
        assert.ok(got.fits, `${text}: fits its box`);
        assert.ok(got.left >= 0 && got.right <= 560, `${text}: inside the window`);
        if (!advice) {
          assert.equal(got.text, text, 'read whole');
          continue;
        }
        assert.ok(got.text.length < text.length, `${text}: cut`);
        assert.ok(got.text.includes('\u2026'), `${got.text}: marked where it was cut`);
        assert.ok(got.text.endsWith(advice), `${got.text}: its advice is read`);
        assert.ok(got.text.startsWith(text.slice(0, 20)), `${got.text}: its start is read`);
      }
    }));

  test('every warning of the note line is read whole, or cut in its middle with its end read', () =>
    pages.with('overlay.html', WINDOW, async (s) => {
      for (const [text, start] of NOTES) {
        await s.emit('overlay', recording({ note: text }));
        const got = await shown(s, '#note .clip');
        assert.ok(got.fits, `${text}: fits its line`);
        if (!start) {
          assert.equal(got.text, text, 'read whole');
          continue;
        }
        assert.ok(got.text.startsWith(start), `${got.text}: its start is read`);
        assert.ok(got.text.endsWith(text.slice(-12).trimStart()), `${got.text}: its end is read`);
      }
    }));
});
