// The overlay page: a capsule that shows the recording (microphone, the voice as bars flowing into a
// blinking caret, the elapsed time, the stop and cancel keys), the finishing progress (the caret
// fills, a percentage counts up), or a result of one or two lines; a note line above it carries the
// tap hint or a warning. Every change comes from the "overlay" event; the page invokes no command.

'use strict';

// `icon` value of a message to the icon drawn; anything else draws `info`.
const RESULT_ICONS = Object.freeze({
  cancelled: 'cancelled',
  'no-speech': 'speakerOff',
  copied: 'clipboard',
  download: 'download',
  warning: 'warning',
});

const NOTE_FADE_DELAY_MS = 4000;
const BARS_WIDTH = 198;
const BARS_HEIGHT = 40;
const BAR_MAX_HEIGHT = 30;
const BAR_FIRST_OPACITY = 0.8;

const noteElement = document.getElementById('note');
const capsuleElement = document.getElementById('capsule');
const micElement = document.getElementById('mic');
const barsCanvas = document.getElementById('bars');
const caretElement = document.getElementById('caret');
const fillElement = document.getElementById('fill');
const labelElement = document.getElementById('label');
const resultElement = document.getElementById('result');
const resultIconElement = document.getElementById('result-icon');
const resultTextElement = document.getElementById('result-text');
const keysElement = document.getElementById('keys');
const stopKeyElement = document.getElementById('stop-key');

// The parts of the recording view, hidden while a result line is shown.
const RECORDING_PARTS = [micElement, barsCanvas, caretElement, labelElement, keysElement];

let mode = 'hidden';
let noteShown = '';
let noteTimer = null;
let progress = 0;
let startedAt = 0;
let frame = null;
const feed = new WaveFeed();

// Whole minutes and two-digit seconds: 0:00, 0:59, 1:15, 10:00; negative or not a number is 0:00.
function formatTime(seconds) {
  const whole = typeof seconds === 'number' && Number.isFinite(seconds) ? Math.floor(seconds) : 0;
  const total = Math.max(0, whole);
  return Math.floor(total / 60) + ':' + String(total % 60).padStart(2, '0');
}

function textOr(value, fallback) {
  return typeof value === 'string' && value !== '' ? value : fallback;
}

function cancelFrame() {
  if (frame !== null) {
    cancelAnimationFrame(frame);
    frame = null;
  }
}

function requestFrame() {
  if (frame === null) frame = requestAnimationFrame(tick);
}

function drawBars() {
  const ctx = prepareCanvas(barsCanvas, BARS_WIDTH, BARS_HEIGHT);
  const bars = CaretHistory.bars(
    feed.caret.values,
    mode === 'finishing' ? progress : 0,
    BAR_MAX_HEIGHT,
    BAR_FIRST_OPACITY,
    (level) => feed.range.amount(level),
  );
  ctx.fillStyle = '#fff';
  bars.forEach((bar, i) => {
    const height = Math.min(Math.max(bar.height, 3), BARS_HEIGHT);
    ctx.globalAlpha = bar.opacity;
    ctx.beginPath();
    addRoundedBar(ctx, 5 * i, (BARS_HEIGHT - height) / 2, 3, height, 2);
    ctx.fill();
  });
  ctx.globalAlpha = 1;
}

// Whether an element's text runs past its box (a clipped line, or lines below its last one).
function overflows(element) {
  return element.scrollWidth > element.clientWidth + 1 || element.scrollHeight > element.clientHeight + 1;
}

// Puts `text` into `element`; a text that does not fit is cut in its middle, so that its start (what
// happened) and its end (what to do about it) are both read. The cut keeps as much as fits.
function fitText(element, text) {
  element.textContent = text;
  if (!overflows(element)) return;
  const chars = Array.from(text);
  // `kept` characters at most, two fifths from the start and the rest from the end, each part
  // ending or starting at a space where it has one, so that no word is cut.
  const cut = (kept) => {
    const headCount = Math.floor(kept * 0.4);
    const tailFrom = chars.length - (kept - headCount);
    let head = chars.slice(0, headCount).join('');
    let tail = chars.slice(tailFrom).join('');
    const headSpace = head.lastIndexOf(' ');
    if (headSpace > 0 && chars[headCount] !== ' ') head = head.slice(0, headSpace);
    const tailSpace = tail.indexOf(' ');
    if (tailSpace >= 0 && tailSpace < tail.length - 1 && chars[tailFrom - 1] !== ' ') tail = tail.slice(tailSpace + 1);
    return head.trimEnd() + '\u2026' + tail.trimStart();
  };
  let fits = 0;
  let low = 1;
  let high = chars.length - 1;
  while (low <= high) {
    const kept = Math.floor((low + high) / 2);
    element.textContent = cut(kept);
    if (overflows(element)) {
      high = kept - 1;
    } else {
      fits = kept;
      low = kept + 1;
    }
  }
  element.textContent = cut(fits);
}

function showRecording() {
  capsuleElement.classList.remove('message');
  for (const part of RECORDING_PARTS) part.hidden = false;
  resultElement.hidden = true;
}

function showResult(text, iconName, problem) {
  capsuleElement.classList.add('message');
  for (const part of RECORDING_PARTS) part.hidden = true;
  resultElement.hidden = false;
  resultElement.classList.toggle('problem', problem === true);
  resultIconElement.setAttribute('data-icon', iconName);
  resultIconElement.innerHTML = icon(iconName, 'icon');
  fitText(resultTextElement, typeof text === 'string' ? text : '');
}

function keyCap(text) {
  const cap = document.createElement('kbd');
  cap.textContent = text;
  return cap;
}

function hideNote() {
  noteShown = '';
  clearTimeout(noteTimer);
  noteTimer = null;
  noteElement.hidden = true;
}

function showNote(state) {
  const warning = textOr(state.note, null);
  const key = typeof state.key === 'string' ? state.key : '';
  let identity = '';
  if (warning !== null) identity = 'warning:' + warning;
  else if (state.latched === true) identity = 'tap:' + key;
  // The same content again: a running fade goes on and a faded hint stays faded.
  if (identity === noteShown) return;
  noteShown = identity;
  clearTimeout(noteTimer);
  noteTimer = null;
  noteElement.classList.remove('fading');
  if (identity === '') {
    noteElement.hidden = true;
    return;
  }
  noteElement.hidden = false;
  noteElement.classList.toggle('warning', warning !== null);
  if (warning !== null) {
    const clip = document.createElement('span');
    clip.className = 'clip';
    noteElement.replaceChildren(clip);
    fitText(clip, warning);
    return;
  }
  noteElement.replaceChildren(
    document.createTextNode(textOr(state.key_verb, 'Tap') + ' '),
    keyCap(textOr(state.key_name, key)),
    document.createTextNode(' again to finish · '),
    keyCap('Esc'),
    document.createTextNode(' cancels'),
  );
  noteTimer = setTimeout(() => {
    noteTimer = null;
    noteElement.classList.add('fading');
  }, NOTE_FADE_DELAY_MS);
}

// Brings the capsule back at once, at full size and opacity, even in the middle of its exit: only
// the exit is animated.
function bringBack() {
  capsuleElement.hidden = false;
  capsuleElement.style.visibility = '';
  if (capsuleElement.classList.contains('leaving')) {
    capsuleElement.style.transition = 'none';
    capsuleElement.classList.remove('leaving');
    void capsuleElement.offsetWidth;
    capsuleElement.style.transition = '';
  }
}

function onHidden() {
  if (mode !== 'hidden') capsuleElement.classList.add('leaving');
  hideNote();
  mode = 'hidden';
  cancelFrame();
}

// Once the exit has run, nothing of the last capsule is drawn any more (it keeps its place): a
// picture of the page taken as the window is shown again, before the next state has arrived,
// shows nothing instead of the last message.
capsuleElement.addEventListener('transitionend', (event) => {
  if (event.target === capsuleElement && mode === 'hidden' && capsuleElement.classList.contains('leaving')) {
    capsuleElement.style.visibility = 'hidden';
  }
});
// On a busy machine the window can be gone before the exit has run to its end, and a hidden page
// runs no transition: once the page is hidden, nothing of the last capsule stays drawn either.
document.addEventListener('visibilitychange', () => {
  if (document.hidden && mode === 'hidden') capsuleElement.style.visibility = 'hidden';
});

function onRecording(state) {
  if (mode !== 'recording') {
    feed.reset();
    startedAt = Date.now();
    progress = 0;
    showRecording();
    micElement.classList.add('live');
    caretElement.classList.remove('processing');
    fillElement.style.height = '0%';
    labelElement.textContent = formatTime(0);
  }
  stopKeyElement.textContent = typeof state.key === 'string' ? state.key : '';
  showNote(state);
  feed.push(state.steps);
  const starting = mode !== 'recording';
  mode = 'recording';
  // A new recording shows its dots at once, before the first display frame.
  if (starting) drawBars();
  requestFrame();
}

// The microphone badge's pulse: one cycle every 1.6 s, eased in and out, down to 0.55 at its
// middle, given to the badge's disc and icon. Its glow stays still: redrawing the glow's box, which
// reaches past the capsule's rounded end, piles the window's half-transparent shadow up there at
// each frame, into a dark box.
const PULSE_MS = 1600;
const PULSE_LOW = 0.55;

function pulseOpacity(now) {
  const phase = (((now % PULSE_MS) + PULSE_MS) % PULSE_MS) / PULSE_MS;
  return 1 - ((1 - PULSE_LOW) * (1 - Math.cos(2 * Math.PI * phase))) / 2;
}

// The style sheet's rule for the live badge's disc and icon, found at its first use. The pulse is
// written into it, not into the badge's own style: WebKit's page process kept memory at each change
// of a custom property in an element's style (a new value at every frame made it grow by about
// 0.6 MiB for each second of recording, never given back), and keeps none when a rule's declaration
// changes.
let pulseStyle = null;

function setPulse(opacity) {
  if (pulseStyle === null) {
    for (const sheet of document.styleSheets) {
      for (const rule of sheet.cssRules) {
        if (pulseStyle === null && typeof rule.selectorText === 'string' && rule.selectorText.startsWith('.mic.live')) {
          pulseStyle = rule.style;
        }
      }
    }
    if (pulseStyle === null) return;
  }
  pulseStyle.opacity = String(opacity);
}

function tick(now) {
  frame = null;
  if (mode !== 'recording') return;
  feed.advance(now);
  drawBars();
  labelElement.textContent = formatTime((Date.now() - startedAt) / 1000);
  caretElement.classList.toggle('dim', !reduceMotion() && Math.floor(now / 500) % 2 === 1);
  setPulse(reduceMotion() ? 1 : pulseOpacity(now));
  requestFrame();
}

function onFinishing(state) {
  if (mode !== 'finishing') {
    showRecording();
    micElement.classList.remove('live');
    setPulse(1);
    caretElement.classList.add('processing');
    caretElement.classList.remove('dim');
  }
  hideNote();
  mode = 'finishing';
  cancelFrame();
  const reported = typeof state.progress === 'number' && Number.isFinite(state.progress) ? state.progress : 0;
  // Never backwards, and never past the whole.
  progress = Math.min(1, Math.max(progress, reported));
  const shown = reduceMotion() ? Math.floor(progress * 10) / 10 : progress;
  labelElement.textContent = Math.round(shown * 100) + '%';
  fillElement.style.height = shown * 100 + '%';
  drawBars();
}

function onMessage(state) {
  hideNote();
  mode = 'message';
  cancelFrame();
  const iconName = Object.prototype.hasOwnProperty.call(RESULT_ICONS, state.icon) ? RESULT_ICONS[state.icon] : 'info';
  showResult(state.text, iconName, state.problem);
}

function handleOverlay(state) {
  if (state === null || typeof state !== 'object') return;
  switch (state.mode) {
    case 'hidden':
      onHidden();
      break;
    case 'recording':
      bringBack();
      onRecording(state);
      break;
    case 'finishing':
      bringBack();
      onFinishing(state);
      break;
    case 'message':
      bringBack();
      onMessage(state);
      break;
    default:
      // An unknown mode changes nothing.
      break;
  }
}

placeIcons();
{
  const bridge = window.__MUREL__;
  if (bridge && typeof bridge.listen === 'function') {
    bridge.listen('overlay', (event) => handleOverlay(event && event.payload));
  } else {
    console.warn('overlay: the shell bridge is missing; the overlay shows nothing');
  }
}
