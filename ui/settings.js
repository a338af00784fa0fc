// The settings window: sidebar, six pages, the first-run setup, the skip dialog and one menu flyout.
// The page owns no settings: it draws every `UiState` the shell sends and sends each change back as
// the whole `Settings` record. Texts that come from the shell or from the system are always set as
// plain text (textContent); the only markup the page inserts is the icon set's own.
'use strict';

// ---------------------------------------------------------------------------------------------
// Bridge to the shell

const SHELL = window.__MUREL__ || {};
const invoke = typeof SHELL.invoke === 'function'
  ? (command, args) => {
      try {
        return Promise.resolve(SHELL.invoke(command, args || {}));
      } catch (error) {
        return Promise.reject(error);
      }
    }
  : () => Promise.reject('the shell is not reachable');
const listen = typeof SHELL.listen === 'function'
  ? (name, handler) => {
      try {
        return Promise.resolve(SHELL.listen(name, handler)).catch(() => undefined);
      } catch (error) {
        return Promise.resolve();
      }
    }
  : () => Promise.resolve();

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

// ---------------------------------------------------------------------------------------------
// Small DOM helpers

const $ = (selector, root = document) => root.querySelector(selector);
const $$ = (selector, root = document) => Array.from(root.querySelectorAll(selector));

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function iconElement(name, className) {
  const holder = document.createElement('span');
  holder.innerHTML = icon(name, className ? `icon ${className}` : 'icon');
  return holder.firstElementChild || holder;
}

function setIcon(slot, name) {
  slot.innerHTML = icon(name, slot.className ? `icon ${slot.className}` : 'icon');
}

function show(node, visible) {
  node.hidden = !visible;
}

// Whether a key event is Tab or Shift+Tab. WebKitGTK names Shift+Tab's key "Unidentified" (the
// system's key is a left tab); the key's place says Tab all the same.
function isTab(event) {
  return event.key === 'Tab' || (event.key === 'Unidentified' && event.code === 'Tab');
}

// Replaces a container's content. When the keyboard focus was on one of its controls, it goes to
// the new control that stands for the same choice (its `data-value`), or to the one at the same
// place: a redraw never drops the focus to the page.
function replaceKeepingFocus(container, children) {
  const active = document.activeElement;
  const controls = () => $$('button, [tabindex]', container);
  const spot = active && active !== container && container.contains(active)
    ? { value: active.dataset.value, index: controls().indexOf(active) }
    : null;
  container.replaceChildren(...children);
  if (!spot) return;
  const now = controls();
  const target = (spot.value !== undefined && now.find((node) => node.dataset.value === spot.value))
    || now[Math.min(Math.max(spot.index, 0), now.length - 1)];
  if (target) target.focus();
}

// ---------------------------------------------------------------------------------------------
// Page state

let state = null;       // the UiState rendered last
let current = null;     // the Settings record being edited
// Changes sent with save_settings and not yet answered. A state that the shell took before it
// applied such a change must not drop it from `current`, or the next save would undo it.
let pendingChanges = [];

const FALLBACK_MODEL = 'Whisper large-v3-turbo';
const FALLBACK_KEY = 'Right Ctrl';
const DEFAULT_ACTIVATION = 'tap-or-hold';
// The Diagnostics log row's detail while the log works.
const LOG_DETAIL = 'Timings and errors, never what you dictated.';

// ---------------------------------------------------------------------------------------------
// Navigation

function showPage(name) {
  for (const item of $$('.nav-item')) item.classList.toggle('active', item.dataset.page === name);
  for (const page of $$('section.page')) page.classList.toggle('active', page.dataset.page === name);
  $('#content').scrollTop = 0;
  rememberPlace();
}

// Where the user is: the page shown, or the setup with its step. It is kept in the window's session
// storage, which outlives the page's process: a page loaded again after its process ended comes
// back there. A new window starts with an empty session storage, on Home or in the setup.
const PLACE_KEY = 'murel.place';

function rememberPlace() {
  // Until the first state is drawn, the place kept is the one to come back to.
  if (!framed) return;
  const place = setupShown() ? { step } : { page: $('section.page.active').dataset.page };
  try {
    sessionStorage.setItem(PLACE_KEY, JSON.stringify(place));
  } catch (error) {
    // No storage: a reloaded page starts on Home.
  }
}

// The place kept by an earlier load of this page in the same window, when it names one that exists.
function keptPlace() {
  let place = null;
  try {
    place = JSON.parse(sessionStorage.getItem(PLACE_KEY));
  } catch (error) {
    return null;
  }
  if (!place || typeof place !== 'object') return null;
  if (typeof place.step === 'string' && STEPS.includes(place.step)) return { step: place.step };
  if (typeof place.page === 'string' && $$('section.page').some((page) => page.dataset.page === place.page)) {
    return { page: place.page };
  }
  return null;
}

// ---------------------------------------------------------------------------------------------
// Saving

function showSaveError(text) {
  for (const id of ['error', 'save-error', 'setup-error']) {
    const line = document.getElementById(id);
    line.textContent = text;
    show(line, true);
  }
}

function hideSaveError() {
  for (const id of ['error', 'save-error', 'setup-error']) {
    const line = document.getElementById(id);
    line.textContent = '';
    show(line, false);
  }
}

function mergedSettings(base) {
  let record = Object.assign({}, base);
  for (const entry of pendingChanges) record = Object.assign(record, entry.changes);
  return record;
}

function saveWith(changes) {
  if (!current) return;
  current = Object.assign({}, current, changes);
  const entry = { changes };
  pendingChanges.push(entry);
  const settled = () => {
    pendingChanges = pendingChanges.filter((other) => other !== entry);
  };
  invoke('save_settings', { settings: current }).then(
    () => {
      settled();
      hideSaveError();
    },
    (error) => {
      settled();
      if ('use_gpu' in changes) gpuSwitchedOn = false;
      showSaveError(errorText(error));
      // The shell kept its record and sends no state: draw what it holds again, so no control
      // goes on showing a value that was not saved.
      if (state) render(state);
    },
  );
}

// ---------------------------------------------------------------------------------------------
// Rendering

function render(next) {
  if (!next || typeof next !== 'object') return;
  state = next;
  current = mergedSettings(next.settings || {});
  renderMicrophone();
  renderLanguages();
  renderKeys();
  renderModelBlocks();
  renderStatus();
  renderInsertion();
  $('#login').checked = current.launch_at_login === true;
  $('#copy').disabled = next.has_last !== true;
  applyTryEnabled();
  renderDoneStep();
  renderSystemTexts();
  renderSettingsReset();
  if (!framed) {
    // The first render decides what the window shows: the setup when it is still to be done, or
    // when this page was in it before it was loaded again; otherwise the pages.
    const keptStep = returnTo ? returnTo.step : undefined;
    if (current.setup_done === false || keptStep) openSetup(keptStep);
    showFrame();
  } else if (current.setup_done === false && !setupOpened) {
    openSetup();
  }
  if (!$('#flyout').hidden) renderFlyout();
  markAnchor();
}

// ---------------------------------------------------------------------------------------------
// Flyout menus

let flyoutChoose = null;
let flyoutItems = null;
let flyoutWasOpen = false;
// The button that opened the menu, and how to find it again once a render has drawn it anew.
let flyoutAnchor = null;
let flyoutFindAnchor = null;

function flyoutOpen() {
  return !$('#flyout').hidden;
}

// The opening button as it stands in the page now (a render may have replaced the one pressed).
function currentAnchor() {
  if (flyoutAnchor && flyoutAnchor.isConnected) return flyoutAnchor;
  const found = flyoutFindAnchor ? flyoutFindAnchor() : null;
  return found && found.isConnected ? found : null;
}

// Marks the opening button as expanded while its menu is open; every other menu button as not.
// A render that draws the buttons anew calls it again.
function markAnchor() {
  const anchor = flyoutOpen() ? currentAnchor() : null;
  for (const button of $$('[data-flyout]')) {
    button.setAttribute('aria-haspopup', 'menu');
    button.setAttribute('aria-expanded', String(button === anchor));
  }
  if (anchor) flyoutAnchor = anchor;
}

function menuItems() {
  return $$('.flyout-item', $('#flyout-list'));
}

function openFlyout(anchor, options) {
  const flyout = $('#flyout');
  const search = $('#flyout-search');
  flyoutChoose = options.choose;
  flyoutItems = options.items;
  flyoutAnchor = anchor;
  flyoutFindAnchor = options.findAnchor || null;
  flyout.classList.toggle('wide', options.wide === true);
  show(search, options.search === true);
  search.value = '';
  show(flyout, true);
  renderFlyout();
  if (!flyoutOpen()) return; // nothing to choose from
  $('#flyout-list').setAttribute('aria-label', anchor.getAttribute('aria-label') || anchor.textContent.trim());

  const box = anchor.getBoundingClientRect();
  const width = flyout.offsetWidth;
  const height = flyout.offsetHeight;
  let top = box.bottom + 4;
  if (top + height > window.innerHeight - 8) top = Math.max(8, box.top - height - 4);
  const left = Math.min(Math.max(8, box.left), window.innerWidth - width - 8);
  flyout.style.top = `${top}px`;
  flyout.style.left = `${left}px`;
  markAnchor();

  if (options.search === true) {
    search.focus();
  } else {
    const items = menuItems();
    const target = items.find((item) => item.classList.contains('chosen')) || items[0];
    target.focus();
    target.scrollIntoView({ block: 'nearest' });
  }
}

// Hides the menu. With `returnFocus`, or when the focus was in the menu, the keyboard focus goes
// back to the button that opened it (after a choice, Esc, Tab, or the window losing the focus).
function closeFlyout(returnFocus = false) {
  const flyout = $('#flyout');
  const wasOpen = flyoutOpen();
  const anchor = wasOpen ? currentAnchor() : null;
  const focusInside = flyout.contains(document.activeElement);
  show(flyout, false);
  flyoutChoose = null;
  markAnchor();
  if ((returnFocus || focusInside) && anchor && !anchor.closest('[hidden]')) anchor.focus();
}

function flyoutRow(entry) {
  const button = element('button', 'flyout-item');
  button.type = 'button';
  button.tabIndex = -1;
  button.setAttribute('role', 'menuitemradio');
  button.setAttribute('aria-checked', String(entry.chosen === true));
  button.dataset.value = String(entry.value);
  if (entry.icon) {
    const lines = element('span', 'entry-text');
    lines.append(element('span', 'entry-label', entry.label));
    if (entry.sub) {
      lines.append(element('span', 'sub', entry.sub));
      button.classList.add('tall');
    }
    const content = element('span', 'entry');
    content.append(iconElement(entry.icon), lines);
    button.append(content);
    button.title = entry.title || entry.label;
  } else {
    button.append(element('span', 'entry-label', entry.label));
  }
  if (entry.dim) button.classList.add('dim');
  if (entry.chosen) {
    button.classList.add('chosen');
    button.append(iconElement('check', 'mark'));
  }
  button.addEventListener('click', () => {
    const choose = flyoutChoose;
    closeFlyout(true);
    if (choose) choose(entry.value);
  });
  return button;
}

function renderFlyout() {
  if (!flyoutItems) return;
  const list = $('#flyout-list');
  const query = $('#flyout-search').value.trim().toLowerCase();
  const rows = [];
  for (const group of flyoutItems(query)) {
    if (!group.entries || group.entries.length === 0) continue;
    if (group.heading) {
      const heading = element('div', 'flyout-group', group.heading);
      heading.setAttribute('role', 'presentation');
      rows.push(heading);
    }
    for (const entry of group.entries) rows.push(flyoutRow(entry));
  }
  // A menu without a search field and without entries would be an empty strip: close it.
  if (rows.length === 0 && $('#flyout-search').hidden) {
    list.replaceChildren();
    closeFlyout();
    return;
  }
  // The focus on an entry stays on the entry of the same value (or at the same place).
  const active = document.activeElement;
  const focused = active && list.contains(active) ? { value: active.dataset.value, index: menuItems().indexOf(active) } : null;
  list.replaceChildren(...rows);
  if (focused) {
    const items = menuItems();
    const target = items.find((item) => item.dataset.value === focused.value) || items[Math.min(focused.index, items.length - 1)];
    if (target) target.focus();
    else if (!$('#flyout-search').hidden) $('#flyout-search').focus();
  }
}

// Arrow keys, Home and End move between the entries; Tab leaves the menu (closing it) from the
// button that opened it. Enter and Space press the focused entry, as on any button.
function menuKey(event) {
  const search = $('#flyout-search');
  const items = menuItems();
  const inSearch = event.target === search;
  const at = items.indexOf(document.activeElement);
  let target = null;
  if (isTab(event)) {
    closeFlyout(true);
    return; // the browser moves on from the button
  }
  switch (event.key) {
    case 'ArrowDown':
      target = inSearch || at < 0 ? items[0] : items[(at + 1) % items.length];
      break;
    case 'ArrowUp':
      if (at === 0 && !search.hidden) target = search;
      else target = at <= 0 ? items[items.length - 1] : items[at - 1];
      break;
    case 'Home':
      if (!inSearch) target = items[0];
      break;
    case 'End':
      if (!inSearch) target = items[items.length - 1];
      break;
    default:
      if (!inSearch && !search.hidden && event.key.length === 1 && !event.ctrlKey && !event.altKey && !event.metaKey) {
        search.focus(); // typing in the list goes on in the search field
      }
      return;
  }
  if (!target) return;
  event.preventDefault();
  target.focus();
  if (target !== search) target.scrollIntoView({ block: 'nearest' });
}

// ---------------------------------------------------------------------------------------------
// Languages

const MAXIMUM_LANGUAGES = 3;
const ORDINALS = ['', 'second', 'third'];

const LANGUAGE_NAMES = new Map(Object.entries({
  en: 'English', zh: 'Chinese', de: 'German', es: 'Spanish', ru: 'Russian', ko: 'Korean',
  fr: 'French', ja: 'Japanese', pt: 'Portuguese', tr: 'Turkish', pl: 'Polish', ca: 'Catalan',
  nl: 'Dutch', ar: 'Arabic', sv: 'Swedish', it: 'Italian', id: 'Indonesian', hi: 'Hindi',
  fi: 'Finnish', vi: 'Vietnamese', he: 'Hebrew', uk: 'Ukrainian', el: 'Greek', ms: 'Malay',
  cs: 'Czech', ro: 'Romanian', da: 'Danish', hu: 'Hungarian', ta: 'Tamil', no: 'Norwegian',
  th: 'Thai', ur: 'Urdu', hr: 'Croatian', bg: 'Bulgarian', lt: 'Lithuanian', la: 'Latin',
  mi: 'Maori', ml: 'Malayalam', cy: 'Welsh', sk: 'Slovak', te: 'Telugu', fa: 'Persian',
  lv: 'Latvian', bn: 'Bengali', sr: 'Serbian', az: 'Azerbaijani', sl: 'Slovenian', kn: 'Kannada',
  et: 'Estonian', mk: 'Macedonian', br: 'Breton', eu: 'Basque', is: 'Icelandic', hy: 'Armenian',
  ne: 'Nepali', mn: 'Mongolian', bs: 'Bosnian', kk: 'Kazakh', sq: 'Albanian', sw: 'Swahili',
  gl: 'Galician', mr: 'Marathi', pa: 'Punjabi', si: 'Sinhala', km: 'Khmer', sn: 'Shona',
  yo: 'Yoruba', so: 'Somali', af: 'Afrikaans', oc: 'Occitan', ka: 'Georgian', be: 'Belarusian',
  tg: 'Tajik', sd: 'Sindhi', gu: 'Gujarati', am: 'Amharic', yi: 'Yiddish', lo: 'Lao',
  uz: 'Uzbek', fo: 'Faroese', ht: 'Haitian Creole', ps: 'Pashto', tk: 'Turkmen',
  nn: 'Norwegian Nynorsk', mt: 'Maltese', sa: 'Sanskrit', lb: 'Luxembourgish', my: 'Burmese',
  bo: 'Tibetan', tl: 'Tagalog', mg: 'Malagasy', as: 'Assamese', tt: 'Tatar', haw: 'Hawaiian',
  ln: 'Lingala', ha: 'Hausa', ba: 'Bashkir', jw: 'Javanese', su: 'Sundanese', yue: 'Cantonese',
}));

function languageName(code) {
  return LANGUAGE_NAMES.get(code) || String(code);
}

function byLanguageName(codes) {
  return codes.slice().sort((a, b) => languageName(a).localeCompare(languageName(b)));
}

function languageGroups(exclude, chosen, query) {
  const source = state || {};
  const all = Array.isArray(source.all_languages) ? source.all_languages : [];
  const entry = (code) => ({ value: code, label: languageName(code), chosen: code === chosen });
  if (query) {
    const skip = new Set(exclude);
    const found = all.filter((code) => !skip.has(code) && languageName(code).toLowerCase().includes(query));
    return [{ heading: '', entries: byLanguageName(found).map(entry) }];
  }
  const listed = new Set(exclude);
  const group = (heading, codes) => ({
    heading,
    entries: (Array.isArray(codes) ? codes : [])
      .filter((code) => !listed.has(code) && listed.add(code))
      .map(entry),
  });
  return [
    group(onLinux() ? 'Your system languages' : 'Your Windows languages', source.suggested_languages),
    group('Popular', source.popular_languages),
    group('All languages', byLanguageName(all)),
  ];
}

function chosenLanguages() {
  return current && Array.isArray(current.languages) ? current.languages : [];
}

function pickLanguage(anchor, index) {
  if (!current) return;
  const list = chosenLanguages().slice();
  const others = list.filter((_, at) => at !== index);
  const chosen = index < list.length ? list[index] : null;
  const box = anchor.closest('.lang-chips');
  openFlyout(anchor, {
    search: true,
    items: (query) => languageGroups(others, chosen, query),
    choose: (code) => {
      const next = list.slice();
      next[index] = code;
      saveWith({ languages: next });
    },
    // A render draws the chips anew: the menu belongs to the chip at the same place.
    findAnchor: () => (box ? chipButton(box.children[index]) : null),
  });
}

// The button of a chip: the language chip's own, or the add chip itself.
function chipButton(chipElement) {
  if (!chipElement) return null;
  return chipElement.matches('button') ? chipElement : $('.chip-open', chipElement);
}

// A language chip: the button that opens its menu and, on every chip but the main one, a remove
// button beside it inside the same pill (a button never holds another button).
function chip(code, index, count) {
  const name = code === null ? 'Any language' : languageName(code);
  const pill = element('span', 'chip');
  const button = element('button', 'chip-open');
  button.type = 'button';
  button.dataset.flyout = '';
  button.title = index === 0 ? 'Your main language. Change it.' : 'Change this language.';
  button.append(iconElement('globe'), element('span', 'name', name));
  if (index === 0 && count > 1) button.append(element('span', 'main', 'main'));
  button.append(iconElement('chevron'));
  button.addEventListener('click', () => pickLanguage(button, index));
  pill.append(button);
  if (index > 0) {
    const remove = element('button', 'remove');
    remove.type = 'button';
    remove.title = `Remove ${name}`;
    remove.setAttribute('aria-label', `Remove ${name}`);
    remove.append(iconElement('x'));
    const removeThis = () => {
      remove.dataset.removed = '';
      removeLanguage(code, index);
    };
    remove.addEventListener('click', removeThis);
    // Delete or Backspace on the chip or its mark removes the language too.
    pill.addEventListener('keydown', (event) => {
      if (event.key !== 'Delete' && event.key !== 'Backspace') return;
      event.preventDefault();
      removeThis();
    });
    pill.classList.add('removable');
    pill.append(remove);
  }
  return pill;
}

// Saves the list without the language at that place. The chips stay as drawn until the shell
// sends the saved state, so a second press on the same chip meanwhile must remove nothing more.
function removeLanguage(code, index) {
  const list = chosenLanguages();
  if (index < 1 || list[index] !== code) return;
  saveWith({ languages: list.filter((_, at) => at !== index) });
}

// Where the keyboard focus sits in a chip box: the chip's place and whether it is on its remove
// mark (a mark already pressed counts as its chip, so the focus never lands on the next
// language's mark).
function chipFocus(box) {
  const active = document.activeElement;
  if (!active || !box.contains(active)) return null;
  const chipElement = active.closest('.chip');
  const index = chipElement ? [...box.children].indexOf(chipElement) : -1;
  if (index < 0) return null;
  return { index, remove: active.classList.contains('remove') && !('removed' in active.dataset) };
}

// Puts the focus back at the same place after the chips are drawn again: after a removal this is
// the chip that took the removed one's place, or the add chip.
function restoreChipFocus(box, spot) {
  if (!spot || box.children.length === 0) return;
  const target = box.children[Math.min(spot.index, box.children.length - 1)];
  const remove = spot.remove ? $('.remove', target) : null;
  const button = remove || chipButton(target);
  if (button) button.focus();
}

function renderLanguages() {
  const list = chosenLanguages();
  for (const box of $$('.lang-chips')) {
    const chips = list.length === 0
      ? [chip(null, 0, 0)]
      : list.map((code, index) => chip(code, index, list.length));
    if (list.length >= 1 && list.length < MAXIMUM_LANGUAGES) {
      const add = element('button', 'chip add');
      add.type = 'button';
      add.dataset.flyout = '';
      add.append(iconElement('plus'), element('span', null, `Add a ${ORDINALS[list.length]} language`));
      add.addEventListener('click', () => pickLanguage(add, list.length));
      chips.push(add);
    }
    const spot = chipFocus(box);
    box.replaceChildren(...chips);
    restoreChipFocus(box, spot);
  }
  const model = modelName();
  const sentence = list.length === 0
    ? `Murel uses ${model} for every language.`
    : `Murel uses ${model} for ${list.map(languageName).join(' + ')}.`;
  for (const line of $$('.model-uses')) line.textContent = sentence;
}

// ---------------------------------------------------------------------------------------------
// Dictation key and activation

const KEY_CHOICES = [
  { id: 'right-ctrl', drawing: [['Alt', 'dim'], ['Ctrl']] },
  { id: 'right-alt', drawing: [['Space', 'dim'], ['Alt']] },
  { id: 'caps-lock', drawing: [['Caps Lock', 'wide'], ['A', 'dim']] },
];

const ACTIVATIONS = [
  { value: 'tap-or-hold', label: 'Tap or Hold' },
  { value: 'on-press', label: 'Press Only' },
  { value: 'while-held', label: 'Hold Only' },
];

const HOW_TO = {
  'tap-or-hold': 'Tap {key} to start and tap it again to finish · or hold it while you talk and let go. Esc cancels.',
  'on-press': 'Press {key} once to start and once more to finish, however long you hold it. Esc cancels.',
  'while-held': 'Hold {key} while you talk and let go to finish; a short tap does nothing. Esc cancels.',
};

// Sentences elsewhere on the page that say how the key is pressed follow the chosen activation,
// so none of them names a way of pressing that the activation does not have.
const KEY_TEXTS = {
  'tap-or-hold': {
    welcome: 'Tap your dictation key in any app and speak, then tap it again: the text appears where your cursor is. Or hold the key while you talk.',
    intro: 'The key you tap to start and stop dictating. Right Ctrl suits most keyboards; you can change it later in Hotkeys.',
    placeholder: 'Click the microphone below or tap your dictation key, then speak…',
    tryTitle: 'Speak, and the text appears in this field. In any other app, tap or hold your dictation key.',
  },
  'on-press': {
    welcome: 'Press your dictation key in any app and speak, then press it again: the text appears where your cursor is.',
    intro: 'The key you press to start and stop dictating. Right Ctrl suits most keyboards; you can change it later in Hotkeys.',
    placeholder: 'Click the microphone below or press your dictation key, then speak…',
    tryTitle: 'Speak, and the text appears in this field. In any other app, press your dictation key.',
  },
  'while-held': {
    welcome: 'Hold your dictation key in any app while you speak, then let go: the text appears where your cursor is.',
    intro: 'The key you hold while you dictate. Right Ctrl suits most keyboards; you can change it later in Hotkeys.',
    placeholder: 'Click the microphone below or hold your dictation key while you speak…',
    tryTitle: 'Speak, and the text appears in this field. In any other app, hold your dictation key.',
  },
};

function hotkeyList() {
  return state && Array.isArray(state.hotkeys) ? state.hotkeys : [];
}

function keyLabel(id) {
  const found = hotkeyList().find((choice) => choice.id === id);
  return found ? found.label : String(id);
}

function currentActivation() {
  const value = current && current.activation;
  return value && HOW_TO[value] ? value : DEFAULT_ACTIVATION;
}

function keyOption(choice, chosenKey) {
  const label = keyLabel(choice.id);
  const button = element('button', 'key-option');
  button.type = 'button';
  button.classList.toggle('chosen', choice.id === chosenKey);
  button.setAttribute('aria-pressed', String(choice.id === chosenKey));
  button.dataset.value = choice.id;
  button.title = label;
  const drawing = element('span', 'key-drawing');
  for (const [cap, look] of choice.drawing) drawing.append(element('span', look ? `drawn-key ${look}` : 'drawn-key', cap));
  button.append(drawing, element('span', 'key-label', label));
  button.addEventListener('click', () => saveWith({ hotkey: choice.id }));
  return button;
}

function renderKeys() {
  const key = current ? current.hotkey : undefined;
  for (const picker of $$('.key-picker')) replaceKeepingFocus(picker, KEY_CHOICES.map((choice) => keyOption(choice, key)));

  let own = '';
  if (key === 'caps-lock') own = 'As the dictation key, Caps Lock no longer switches to capital letters.';
  else if (key !== 'right-ctrl' && key !== 'right-alt') own = `Your own: ${keyLabel(key)}`;
  for (const line of $$('.own-key')) line.textContent = own;

  const listed = hotkeyList().find((choice) => choice.id === key);
  const name = listed ? listed.label : FALLBACK_KEY;
  for (const cap of $$('.hotkey-cap')) cap.textContent = name;
  renderActivation(name);
}

function renderActivation(keyName) {
  const activation = currentActivation();
  for (const group of $$('.segmented.activation')) {
    // One radio group: the chosen way is its one Tab stop, the arrow keys move between the ways.
    replaceKeepingFocus(group, ACTIVATIONS.map((way) => {
      const button = element('button', way.value === activation ? 'chosen' : '', way.label);
      button.type = 'button';
      button.setAttribute('role', 'radio');
      button.setAttribute('aria-checked', String(way.value === activation));
      button.tabIndex = way.value === activation ? 0 : -1;
      button.dataset.value = way.value;
      button.addEventListener('click', () => saveWith({ activation: way.value }));
      return button;
    }));
  }
  const sentence = HOW_TO[activation].replace('{key}', keyName);
  for (const line of $$('.how-to-key')) {
    line.replaceChildren(iconElement('info'), element('span', null, sentence));
  }
  for (const node of $$('[data-modes]')) show(node, node.dataset.modes.split(' ').includes(activation));

  const texts = KEY_TEXTS[activation];
  $('#welcome-key').textContent = texts.welcome;
  $('#key-intro').textContent = texts.intro;
  $('#try-text').placeholder = texts.placeholder;
  if (!recording) $('#try-mic').title = texts.tryTitle;
}

// Arrow keys in a radio group move to the previous or next way and choose it, as the system's
// own radio groups do; Home and End go to the first and the last.
function radioKey(event) {
  const radios = $$('[role="radio"]', event.currentTarget);
  const at = radios.indexOf(document.activeElement);
  if (at < 0) return;
  let next;
  switch (event.key) {
    case 'ArrowRight':
    case 'ArrowDown':
      next = (at + 1) % radios.length;
      break;
    case 'ArrowLeft':
    case 'ArrowUp':
      next = (at - 1 + radios.length) % radios.length;
      break;
    case 'Home':
      next = 0;
      break;
    case 'End':
      next = radios.length - 1;
      break;
    default:
      return;
  }
  event.preventDefault();
  for (const radio of radios) radio.tabIndex = radio === radios[next] ? 0 : -1;
  radios[next].focus();
  if (radios[next].getAttribute('aria-checked') !== 'true') radios[next].click();
}

function openKeyMenu(anchor) {
  openFlyout(anchor, {
    items: () => [{
      heading: '',
      entries: hotkeyList().map((choice) => ({
        value: choice.id,
        label: choice.label,
        chosen: current !== null && choice.id === current.hotkey,
      })),
    }],
    choose: (id) => saveWith({ hotkey: id }),
  });
}

// ---------------------------------------------------------------------------------------------
// Speech model, status and graphics card

let gpuSwitchedOn = false;
let engineWasOn = null;

function modelName() {
  const model = state && state.model;
  return model && model.name ? String(model.name) : FALLBACK_MODEL;
}

// The status's kind as the page draws it. A kind this page does not know is drawn like
// "preparing": the model is not ready, and nothing says it failed.
function statusKind() {
  const status = state && state.status;
  if (!status) return null;
  return status.kind === 'ready' || status.kind === 'error' ? status.kind : 'preparing';
}

// The progress as a fraction from 0 to 1, or null when the status carries none.
function statusProgress(status) {
  if (!status || typeof status.progress !== 'number' || !Number.isFinite(status.progress)) return null;
  return Math.min(1, Math.max(0, status.progress));
}

function hasProgress(status) {
  return statusProgress(status) !== null;
}

function statusLine(status) {
  if (!status) return '';
  if (status.kind === 'ready') return 'Ready';
  if (status.kind === 'error') return String(status.message ?? '');
  // Preparing, or a kind this page does not know: its text, else the page's own starting line.
  let what = typeof status.what === 'string' ? status.what : '';
  if (what === '' && status.kind !== 'preparing' && typeof status.message === 'string') what = status.message;
  if (what === '') what = 'Starting…';
  const progress = statusProgress(status);
  if (progress === null) return what;
  // The small allowance keeps a fraction such as 0.29 from reading as 28 %.
  return `${what} — ${Math.floor(progress * 100 + 1e-6)}%`;
}

function seconds(value) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return null;
  let text;
  if (value < 1) text = value < 0.2 ? value.toFixed(2) : value.toFixed(1);
  else text = value < 10 ? value.toFixed(1) : value.toFixed(0);
  return `${text} s`;
}

function reasonItem(iconName, text) {
  const item = element('li');
  item.append(iconElement(iconName), element('span', null, text));
  return item;
}

function modelBlockContent() {
  const status = state.status || {};
  const kind = statusKind();
  const model = state.model || {};
  const head = element('div', 'model-head');
  head.append(element('strong', null, modelName()), element('span', 'secondary', model.size ? String(model.size) : ''));

  const names = chosenLanguages().map(languageName);
  const reasons = element('ul', 'reasons');
  reasons.append(
    reasonItem('globe', names.length
      ? `Recognizes ${names.join(' and ')} well, among the 100 languages it knows.`
      : 'Recognizes the 100 languages it knows.'),
    reasonItem('chip', model.gpu
      ? `Runs on your graphics card (${model.gpu}): a sentence in about a tenth of a second.`
      : "Runs on the processor: a third of the full model's download."),
    reasonItem('shield', `Works offline: your speech never leaves ${thisMachine()}.`),
  );

  const line = element('div', 'model-state');
  if (kind === 'ready') line.classList.add('ok');
  if (kind === 'error') line.classList.add('bad');
  line.append(
    iconElement(kind === 'ready' ? 'checkCircle' : kind === 'error' ? 'warning' : 'download'),
    element('span', null, statusLine(status)),
  );

  const parts = [head, element('p', null, `Chosen for your languages and ${thisMachine()}.`), reasons, line];
  if (hasProgress(status)) {
    const track = element('div', 'progress');
    const bar = element('div', 'bar');
    bar.style.width = `${Math.max(1, statusProgress(status) * 100)}%`;
    track.append(bar);
    parts.push(track);
  }
  if (kind === 'preparing') parts.push(element('p', 'caption', 'You can go on: the download keeps going.'));
  return parts;
}

function renderModelBlocks() {
  for (const block of $$('.model-block')) block.replaceChildren(...modelBlockContent());
  show($('#home-model'), statusKind() !== 'ready');
}

// The shell's sentence on a log it cannot write or rotate, or null.
function logProblem() {
  return typeof state.log_problem === 'string' && state.log_problem !== '' ? state.log_problem : null;
}

// The shell's sentence when this start found the settings file unusable: the settings were reset
// and the old file kept (where, it says). Above the pages and in the setup's first step.
function renderSettingsReset() {
  const text = typeof state.settings_reset === 'string' && state.settings_reset !== '' ? state.settings_reset : null;
  for (const id of ['settings-reset', 'setup-reset']) {
    const line = document.getElementById(id);
    line.textContent = text || '';
    show(line, text !== null);
  }
}

function renderStatus() {
  const status = state.status || {};
  const kind = statusKind();
  const line = statusLine(status);
  const problem = logProblem();
  const sidebar = $('#model-status');
  // A log problem follows the model's state in the same line, with the warning's look.
  sidebar.classList.toggle('ok', kind === 'ready' && !problem);
  sidebar.classList.toggle('bad', kind === 'error' || problem !== null);
  sidebar.title = problem ? `${line}\n${problem}` : line;
  const warn = kind === 'error' || (problem !== null && kind === 'ready');
  setIcon($('#status-icon'), warn ? 'warning' : kind === 'ready' ? 'checkCircleFill' : 'download');
  const shown = kind === 'ready' ? 'Model ready' : line;
  $('#status-text').textContent = problem ? `${shown}${/[.!?…]$/.test(shown) ? '' : '.'} ${problem}` : shown;
  $('#log-detail').textContent = problem || LOG_DETAIL;
  $('#log-detail').classList.toggle('bad', problem !== null);

  const version = String(state.version ?? '');
  $('#version').textContent = `Murel ${version}`;
  $('#version').title = `Murel ${version}`;
  $('#about-version').textContent = `Murel ${version} for ${onLinux() ? 'Linux' : 'Windows'}`;
  $('#backend').textContent = state.backend ? String(state.backend) : line;

  const model = state.model || {};
  $('#model-name').textContent = modelName();
  $('#model-name').title = modelName();
  if (modelFileMissing()) {
    $('#model-detail').textContent = model.size ? `${model.size} to download; not on ${thisMachine()} yet.` : `Not on ${thisMachine()} yet.`;
  } else {
    $('#model-detail').textContent = model.size ? `${model.size}, on ${thisMachine()}.` : `On ${thisMachine()}.`;
  }
  renderEngine();
}

function engineSpeedLine(on) {
  const speed = state.speed || {};
  const gpu = seconds(speed.gpu);
  const cpu = seconds(speed.cpu);
  const parts = [];
  if (on) parts.push(gpu !== null ? `Text in about ${gpu} with it` : 'A sentence in about a tenth of a second');
  if (!on && gpu !== null) parts.push(`about ${gpu} on the graphics card`);
  if (cpu !== null) parts.push(`about ${cpu} on the processor`);
  else if (on) parts.push('several seconds on the processor');
  return parts.join(' · ');
}

function renderEngine() {
  const card = $('#engine');
  const settings = current || {};
  const graphics = state.graphics_card && typeof state.graphics_card === 'object' ? state.graphics_card : null;
  const useGpu = settings.use_gpu === true;
  const active = state.gpu_active === true;
  const on = active && useGpu;
  const waiting = useGpu && graphics !== null && !active;
  const loading = waiting && (statusKind() === 'preparing' || !state.backend);
  const failed = waiting && !loading && statusKind() === 'ready';

  card.classList.toggle('on', on);
  card.classList.toggle('cpu', graphics === null);
  const box = $('#engine-icon');
  const sweep = $('.sweep', box);
  box.replaceChildren(iconElement(graphics ? 'gpu' : 'chip'), sweep);

  const toggle = $('#gpu');
  toggle.disabled = graphics === null;
  toggle.checked = graphics !== null && useGpu;

  const speed = state.speed || {};
  if (graphics === null) {
    $('#engine-name').textContent = 'Processor';
    $('#engine-state').textContent = 'No graphics card Murel can use was found';
    const cpu = seconds(speed.cpu);
    $('#engine-speed').textContent = cpu !== null ? `Here a dictation's text is ready in about ${cpu}.` : '';
  } else {
    const name = String(graphics.name ?? '');
    $('#engine-name').textContent = graphics.integrated === true
      ? `Graphics card: ${name} (integrated)`
      : `Graphics card: ${name}`;
    let text = 'Off: the processor recognizes speech';
    if (on) text = 'In use';
    else if (loading) text = 'Loading the model onto it…';
    else if (failed) text = 'Could not start on it: the processor recognizes speech';
    $('#engine-state').textContent = text;
    $('#engine-speed').textContent = engineSpeedLine(on);
  }

  if (on && engineWasOn === false && gpuSwitchedOn && graphics && graphics.integrated !== true) {
    gpuSwitchedOn = false;
    card.classList.remove('energize');
    void card.offsetWidth;
    card.classList.add('energize');
    setTimeout(() => card.classList.remove('energize'), 700);
  }
  if (engineWasOn !== null || statusKind() === 'ready') engineWasOn = on;
}

function renderInsertion() {
  const method = current.insert_method;
  $('#insert').value = method === 'type' ? 'type' : 'paste';
  $('#insert-detail').textContent = method === 'paste'
    ? 'Instant; your clipboard is put back afterwards.'
    : 'Letter by letter, for fields that refuse a paste.';
}

// ---------------------------------------------------------------------------------------------
// First-run setup

const STEPS = ['welcome', 'languages', 'model', 'key', 'done'];
let step = 'welcome';
let setupOpened = false;
let finishing = false;

function setupShown() {
  return !$('#setup').hidden;
}

// True when the keyboard focus is nowhere in particular, or in a part of the page about to go.
function focusLost(within) {
  const active = document.activeElement;
  return !active || active === document.body || (within && within.contains(active));
}

function showStep(name) {
  step = name;
  // The focus follows the user to the new step: Tab goes on from its start, and Enter presses its
  // main button (see the Enter key below).
  const active = document.activeElement;
  const moveFocus = !$('#flyout').contains(active) && !$('#skip-confirm').contains(active);
  for (const section of $$('.ob-step')) section.classList.toggle('active', section.dataset.step === name);
  const position = STEPS.indexOf(name);
  const dots = $('#dots');
  dots.replaceChildren(...STEPS.map((_, at) => element('span', at === position ? 'dot on' : 'dot')));
  dots.setAttribute('aria-label', `Step ${position + 1} of ${STEPS.length}`);
  const section = $('.ob-step.active');
  if (moveFocus && section && setupShown()) section.focus();
  if (setupShown()) rememberPlace();
}

function openSetup(at = 'welcome') {
  setupOpened = true;
  closeFlyout();
  show($('#setup-error'), false);
  hideSkipDialog(false);
  show($('#setup'), true);
  show($('#app'), false);
  showStep(at);
}

// The frame (sidebar and pages) is hidden as loaded: the first state says whether the setup comes
// first, and a first start shows the setup alone, never the pages for a moment before it. When no
// state comes (the shell refused `get_state`), the frame shows with its loaded texts.
let framed = false;
// The place kept by the page's previous load in this window, taken once at start.
let returnTo = null;

function showFrame() {
  if (framed) return;
  framed = true;
  if (!setupShown()) show($('#app'), true);
}

function closeSetup() {
  if (finishing) return;
  finishing = true;
  // The setup stays on screen until the shell has recorded it as done: a refused finish keeps
  // it open with the reason, and pressing the button again retries.
  invoke('finish_setup').then(
    () => {
      finishing = false;
      const moveFocus = focusLost($('#setup')) || focusLost($('#skip-confirm'));
      hideSkipDialog(false);
      show($('#setup'), false);
      show($('#setup-error'), false);
      show($('#app'), true);
      showPage('home');
      if (moveFocus) $('.nav-item.active').focus();
    },
    (error) => {
      finishing = false;
      hideSkipDialog(false);
      const line = $('#setup-error');
      line.textContent = errorText(error);
      show(line, true);
      if (focusLost($('#skip-confirm')) && $('.ob-step.active')) $('.ob-step.active').focus();
    },
  );
}

// The skip dialog is modal: while it is shown the rest of the window takes neither the focus nor
// the pointer, and Tab goes round its two buttons.
let skipOpener = null;

function showSkipDialog(opener) {
  skipOpener = opener;
  show($('#skip-confirm'), true);
  $('#setup').inert = true;
  $('#app').inert = true;
  $('#skip-ok').focus();
}

function hideSkipDialog(returnFocus) {
  const wasShown = !$('#skip-confirm').hidden;
  show($('#skip-confirm'), false);
  $('#setup').inert = false;
  $('#app').inert = false;
  if (wasShown && returnFocus && skipOpener && skipOpener.isConnected && !skipOpener.closest('[hidden]')) skipOpener.focus();
  skipOpener = null;
}

function skipDialogShown() {
  return !$('#skip-confirm').hidden;
}

function attachSkipDialog() {
  const scrim = $('#skip-confirm');
  scrim.addEventListener('keydown', (event) => {
    if (!isTab(event)) return;
    const buttons = $$('button', scrim).filter((button) => !button.disabled);
    const at = buttons.indexOf(document.activeElement);
    const next = event.shiftKey ? (at <= 0 ? buttons.length - 1 : at - 1) : (at + 1) % buttons.length;
    event.preventDefault();
    buttons[next].focus();
  });
  // A press on the dialog's text or on the dimmed layer keeps the focus on the dialog's button.
  scrim.addEventListener('mousedown', (event) => {
    if (!event.target.closest('button')) event.preventDefault();
  });
  // Should the focus get out all the same (the window lost and regained it), it comes back in.
  document.addEventListener('focusin', (event) => {
    if (skipDialogShown() && !scrim.contains(event.target)) $('#skip-ok').focus();
  });
}

function renderDoneStep() {
  const wait = $('#setup-wait');
  const kind = statusKind();
  if (kind === 'ready') {
    $('#setup-title').textContent = "You're ready";
    wait.textContent = '';
    show(wait, false);
    return;
  }
  const line = statusLine(state.status);
  // A line that already ends a sentence gets no second full stop.
  const stop = /[.…!?]$/.test(line) ? '' : '.';
  if (kind === 'error') {
    // Nothing is in progress: the error says what failed and what happens next.
    $('#setup-title').textContent = 'Not ready yet';
    wait.textContent = `${line}${stop}`;
  } else {
    $('#setup-title').textContent = 'Almost ready';
    wait.textContent = `${line}${stop} Dictation works as soon as this is done.`;
  }
  show(wait, true);
}

// The system the program runs on, as the state tells it; the Windows texts are the default.
function onLinux() {
  return Boolean(state) && state.system === 'linux';
}

// How the texts name the machine the program runs on.
function thisMachine() {
  return onLinux() ? 'this computer' : 'this PC';
}

// The texts that name the system: Windows keeps its own, Linux gets its words. A fixed text of the
// document with Linux words carries them in `data-linux`; its Windows text is kept in
// `data-windows` the first time it is replaced.
function renderSystemTexts() {
  const linux = onLinux();
  for (const node of $$('[data-linux]')) {
    if (node.dataset.windows === undefined) node.dataset.windows = node.textContent;
    node.textContent = linux ? node.dataset.linux : node.dataset.windows;
  }
  $('#login-title').textContent = linux ? 'Start at login' : 'Start with Windows';
  $('#login-detail').textContent = linux
    ? 'Murel starts when you log in and waits in the background.'
    : 'Murel starts when you sign in and waits as an icon near the clock.';
  $('#setup-reopen').textContent = linux
    ? 'Murel keeps running in the background. To open it again, choose Settings… in its tray menu, or start Murel again; Quit Murel there ends it.'
    : 'Murel keeps running in the background. To open it again, click its icon near the clock; on Windows 11 it may be under the ^ arrow.';
}

// The model file is on the machine unless it is still to be downloaded or its download failed.
function modelFileMissing() {
  const status = state.status || {};
  if (status.kind === 'preparing') return typeof status.what === 'string' && status.what.startsWith('Downloading');
  if (status.kind === 'error') return String(status.message ?? '').endsWith('Murel will retry on the next start');
  return false;
}

function attachSetup() {
  for (const button of $$('[data-next]')) {
    button.addEventListener('click', () => {
      showStep(STEPS[Math.min(STEPS.length - 1, STEPS.indexOf(step) + 1)]);
    });
  }
  for (const button of $$('[data-back]')) {
    button.addEventListener('click', () => showStep(STEPS[Math.max(0, STEPS.indexOf(step) - 1)]));
  }
  for (const button of $$('[data-skip]')) button.addEventListener('click', () => showSkipDialog(button));
  $('#skip-ok').addEventListener('click', closeSetup);
  $('#skip-cancel').addEventListener('click', () => hideSkipDialog(true));
  $('#setup-done').addEventListener('click', closeSetup);
  for (const section of $$('.ob-step')) section.tabIndex = -1;
  attachSkipDialog();
}

// ---------------------------------------------------------------------------------------------
// Microphone picker and test

const KIND = {
  microphone: { icon: 'mic', word: 'Microphone' },
  headset: { icon: 'headset', word: 'Headset' },
  line: { icon: 'line', word: 'Line in' },
  other: { icon: 'other', word: 'Other' },
};

const KIND_WORDS = new Set([
  'microphone', 'microphone array', 'mic', 'mic in', 'headset', 'headset microphone', 'headphone',
  'headphones', 'line', 'line in', 'line input', 'external mic', 'external microphone',
  'internal mic', 'internal microphone',
]);

const EMPTY_MICROPHONES = { devices: [], automatic: null, no_microphone: false };
let microphones = EMPTY_MICROPHONES;
const naturalOrder = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

function kindOf(device) {
  return KIND[device && device.kind] || KIND.other;
}

function isVoiceInput(device) {
  return device.kind === 'microphone' || device.kind === 'headset';
}

function microphoneLabel(name) {
  const text = String(name ?? '');
  const parts = /^([^(]+) \(([\s\S]+)\)$/.exec(text);
  if (!parts) return text;
  const what = parts[1];
  const device = parts[2];
  if (KIND_WORDS.has(what.trim().toLowerCase())) return device;
  return `${device} · ${what}`;
}

function deviceEntry(device, chosen) {
  const kind = kindOf(device);
  return {
    value: device.name,
    label: microphoneLabel(device.name),
    title: device.name,
    icon: kind.icon,
    chosen,
    sub: device.is_default ? `${kind.word} · ${onLinux() ? 'System' : 'Windows'} default` : kind.word,
    dim: !isVoiceInput(device),
  };
}

function sortedDevices(devices) {
  return devices.slice().sort((a, b) => {
    if (a.is_default !== b.is_default) return a.is_default ? -1 : 1;
    return naturalOrder.compare(microphoneLabel(a.name), microphoneLabel(b.name));
  });
}

function chosenMicrophone() {
  const name = current ? current.microphone : null;
  return typeof name === 'string' ? name : null;
}

function listedDevice(name) {
  return microphones.devices.find((device) => device.name === name) || null;
}

function renderMicrophone() {
  const chosen = chosenMicrophone();
  const automatic = microphones.automatic || null;
  const device = chosen !== null ? listedDevice(chosen) : automatic;
  setIcon($('#mic-icon'), device ? kindOf(device).icon : 'mic');
  let label;
  let title;
  let note = '';
  if (chosen !== null) {
    label = microphoneLabel(chosen);
    if (!device) note = ' (not connected)';
    title = chosen;
  } else if (automatic) {
    label = `Automatic: ${microphoneLabel(automatic.name)}`;
    title = `Automatic: ${automatic.name}`;
  } else {
    label = 'Automatic';
    title = 'Automatic';
  }
  // A long name is cut short; what is said about it after the name always shows.
  const noteElement = note ? [element('span', 'mic-note', note)] : [];
  $('#mic-label').replaceChildren(element('span', 'mic-name', label), ...noteElement);
  $('#microphone').title = title;

  const warn = chosen === null && microphones.no_microphone === true && automatic !== null;
  $('#no-mic-text').textContent = warn
    ? `No microphone found. Plug one in and Murel uses it at once; until then it listens to ${microphoneLabel(automatic.name)}.`
    : '';
  show($('#no-mic'), warn);
}

function microphoneGroups() {
  const chosen = chosenMicrophone();
  const automatic = microphones.automatic || null;
  const devices = microphones.devices;
  let sub = 'No input connected';
  if (automatic) {
    const label = microphoneLabel(automatic.name);
    sub = microphones.no_microphone === true ? `No microphone found · now ${label}` : `Now ${label}`;
  }
  const groups = [
    { heading: '', entries: [{ value: '', label: 'Automatic', icon: 'sparkle', chosen: chosen === null, sub }] },
    { heading: 'Microphones', entries: sortedDevices(devices.filter(isVoiceInput)).map((d) => deviceEntry(d, d.name === chosen)) },
    { heading: 'Other inputs', entries: sortedDevices(devices.filter((d) => !isVoiceInput(d))).map((d) => deviceEntry(d, d.name === chosen)) },
  ];
  if (chosen !== null && !listedDevice(chosen)) {
    groups.push({
      heading: 'Not connected',
      entries: [{ value: chosen, label: microphoneLabel(chosen), icon: 'mic', sub: 'Used again when it is back', chosen: true, dim: true, title: chosen }],
    });
  }
  return groups;
}

function chooseMicrophone(value) {
  saveWith({ microphone: value === '' ? null : value });
}

function readMicrophoneList(answer) {
  if (!answer || typeof answer !== 'object') return EMPTY_MICROPHONES;
  const valid = (device) => device && typeof device === 'object' && typeof device.name === 'string';
  return {
    devices: Array.isArray(answer.devices) ? answer.devices.filter(valid) : [],
    automatic: valid(answer.automatic) ? answer.automatic : null,
    no_microphone: answer.no_microphone === true,
  };
}

function loadMicrophones() {
  return invoke('list_microphones').then(readMicrophoneList, () => EMPTY_MICROPHONES).then((list) => {
    microphones = list;
    renderMicrophone();
    if (flyoutOpen() && flyoutChoose === chooseMicrophone) renderFlyout();
  });
}

function micVerdict(result) {
  const test = result && typeof result === 'object' ? result : {};
  if (typeof test.error === 'string' && test.error !== '') return test.error;
  const device = microphoneLabel(test.device ?? '');
  const peak = typeof test.peak === 'number' && Number.isFinite(test.peak) ? test.peak : 0;
  const volume = typeof test.volume === 'number' && Number.isFinite(test.volume) ? test.volume : null;
  const muted = test.muted === true;
  if (onLinux()) {
    // The same advice in the words of a Linux desktop's sound settings.
    if (peak === 0 && muted) return `${device} is muted: unmute it in your desktop's sound settings.`;
    if (peak === 0 && volume !== null && volume < 0.01) return `${device} is at level 0: raise it in your desktop's sound settings.`;
    if (peak === 0) return `No sound from ${device}. Choose another microphone, or check that it is switched on.`;
    if (peak < 0.03 && volume !== null && volume >= 0.9) return `Heard almost nothing from ${device}, and its level is already at full. Speak closer to it while the test runs, or choose the microphone you speak into.`;
    if (peak < 0.03 && volume !== null) return `Heard almost nothing from ${device}. Speak while the test runs, or raise its level in your desktop's sound settings (now ${Math.round(volume * 100)} %).`;
    if (peak < 0.03) return `Heard almost nothing from ${device}. Speak while the test runs; if your voice still barely shows, raise its level in your desktop's sound settings.`;
    return `Works: ${device}.`;
  }
  if (peak === 0 && muted) return `${device} is muted in Windows: unmute it in Settings → System → Sound → Input.`;
  if (peak === 0 && volume !== null && volume < 0.01) return `${device} is at level 0 in Windows: raise it in Settings → System → Sound → Input.`;
  if (peak === 0) return `No sound from ${device}. Choose another microphone, or allow access in Windows privacy settings.`;
  if (peak < 0.03 && volume !== null && volume >= 0.9) return `Heard almost nothing from ${device}, and Windows already has its level at full. Speak closer to it while the test runs, or choose the microphone you speak into.`;
  if (peak < 0.03 && volume !== null) return `Heard almost nothing from ${device}. Speak while the test runs, or raise its level in Windows Settings → System → Sound → Input (now ${Math.round(volume * 100)} %).`;
  if (peak < 0.03) return `Heard almost nothing from ${device}. Speak while the test runs; if your voice still barely shows, raise its level in Windows Settings → System → Sound → Input.`;
  return `Works: ${device}.`;
}

function meterWidth(level) {
  const value = typeof level === 'number' && level > 0 ? level : 0;
  return Math.min(100, Math.sqrt(value) * 120);
}

function attachMicrophone() {
  const picker = $('#microphone');
  picker.addEventListener('click', () => {
    openFlyout(picker, { wide: true, items: microphoneGroups, choose: chooseMicrophone });
  });
  const test = $('#mic-test');
  // The button is disabled while the test runs; when it had the keyboard focus, it takes it back
  // when the test ends, so the focus is not left on the page.
  let testHadFocus = false;
  const endTest = () => {
    test.disabled = false;
    if (testHadFocus && focusLost(null) && !test.closest('[hidden]')) test.focus();
    testHadFocus = false;
  };
  test.addEventListener('click', () => {
    testHadFocus = document.activeElement === test;
    test.disabled = true;
    $('#mic-result').textContent = 'Speak now…';
    invoke('test_microphone', { name: chosenMicrophone() }).catch((error) => {
      // No result event follows a refused start: end the run here.
      endTest();
      $('#mic-level').style.width = '0%';
      $('#mic-result').textContent = errorText(error);
    });
  });
  listen('mic-level', (event) => {
    $('#mic-level').style.width = `${meterWidth(event && event.payload)}%`;
  });
  listen('mic-test', (event) => {
    endTest();
    $('#mic-level').style.width = '0%';
    $('#mic-result').textContent = micVerdict(event && event.payload);
  });
  listen('microphones-changed', () => loadMicrophones());
  window.addEventListener('focus', () => loadMicrophones());
  setInterval(() => {
    if (document.visibilityState === 'visible') loadMicrophones();
  }, 10000);
}

// ---------------------------------------------------------------------------------------------
// Try It

const tryFeed = new WaveFeed(80);
let recording = false;
let tryFrame = null;

function tryWaveColor() {
  if (recording) return 'rgb(255, 158, 209)';
  const dark = typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches;
  return dark ? 'rgba(255,255,255,0.85)' : 'rgba(28,28,36,0.8)';
}

function drawTry(now) {
  tryFrame = null;
  tryFeed.advance(now);
  drawEnvelope($('#try-wave'), tryFeed, tryWaveColor(), 2);
  if (recording) requestTryFrame();
}

function requestTryFrame() {
  if (tryFrame === null) tryFrame = requestAnimationFrame(drawTry);
}

function applyTryEnabled() {
  if (!state) return;
  $('#try-mic').disabled = !recording && statusKind() !== 'ready';
}

function setRecording(on) {
  if (on === recording) return;
  recording = on;
  const button = $('#try-mic');
  if (on) {
    button.innerHTML = icon('stopFill');
    button.setAttribute('aria-label', 'Stop Recording');
    button.title = 'Stop and put the text in the field.';
    tryFeed.reset();
    requestTryFrame();
  } else {
    button.innerHTML = icon('micFill');
    button.setAttribute('aria-label', 'Start Recording');
    button.title = KEY_TEXTS[currentActivation()].tryTitle;
  }
  applyTryEnabled();
}

function attachTry() {
  const field = $('#try-text');
  const clear = $('#try-clear');
  const button = $('#try-mic');
  button.addEventListener('mousedown', (event) => event.preventDefault());
  button.addEventListener('click', () => {
    field.focus();
    invoke('try_dictation', { start: !recording }).catch(() => undefined);
  });
  field.addEventListener('input', () => show(clear, field.value !== ''));
  clear.addEventListener('click', () => {
    field.value = '';
    show(clear, false);
  });
  listen('overlay', (event) => {
    const overlay = event && event.payload;
    if (overlay && overlay.mode === 'recording') {
      setRecording(true);
      tryFeed.push(Array.isArray(overlay.steps) ? overlay.steps : []);
    } else {
      setRecording(false);
      requestTryFrame();
    }
  });
  window.addEventListener('resize', () => {
    if (!recording) requestTryFrame();
  });
  requestTryFrame();
}

// ---------------------------------------------------------------------------------------------
// Keyboard

// The controls Tab stops at in the part of the window shown (the pages or the setup), in order.
function tabStops() {
  const layer = setupShown() ? $('#setup') : $('#app');
  return $$('button, input, select, textarea, [tabindex]', layer).filter((node) =>
    node.tabIndex >= 0 && !node.disabled && !node.closest('[hidden], [inert]') && node.getClientRects().length > 0);
}

// Tab from the last control goes round to the first, Shift+Tab from the first to the last. Left
// to itself the webview would hand the focus to the window around it, a stop where nothing shows
// the focus, before coming back.
function wrapTab(event) {
  if (!isTab(event) || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
  if (flyoutOpen() || skipDialogShown()) return;
  const stops = tabStops();
  if (stops.length === 0) return;
  const at = stops.indexOf(document.activeElement);
  const target = event.shiftKey
    ? (at === 0 ? stops[stops.length - 1] : null)
    : (at === stops.length - 1 ? stops[0] : null);
  if (!target) return;
  event.preventDefault();
  target.focus();
}

function attachKeys() {
  // Remember, before any handler runs, whether a menu was open when the key went down.
  document.addEventListener('keydown', () => {
    flyoutWasOpen = flyoutOpen();
  }, true);
  document.addEventListener('keydown', wrapTab);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      if (flyoutOpen()) closeFlyout(true);
      else if (skipDialogShown()) hideSkipDialog(true);
      return;
    }
    if (event.key !== 'Enter') return;
    if (!setupShown() || !$('#skip-confirm').hidden || flyoutOpen() || flyoutWasOpen) return;
    const target = event.target;
    if (target && target.closest && target.closest('button')) return;
    const main = $('.ob-step.active .warm-button');
    if (main) {
      event.preventDefault();
      main.click();
    }
  });
}

function attachFlyout() {
  const flyout = $('#flyout');
  const search = $('#flyout-search');
  search.addEventListener('input', renderFlyout);
  flyout.addEventListener('keydown', menuKey);
  search.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    event.stopPropagation();
    const first = $('.flyout-item', $('#flyout-list'));
    if (first) first.click();
  });
  document.addEventListener('mousedown', (event) => {
    if (!flyoutOpen()) return;
    const target = event.target;
    if (flyout.contains(target)) return;
    if (target && target.closest && target.closest('[data-flyout]')) return;
    closeFlyout();
  }, true);
  window.addEventListener('blur', () => closeFlyout());
}

// ---------------------------------------------------------------------------------------------
// Start

function start() {
  placeIcons();
  for (const item of $$('.nav-item')) {
    item.addEventListener('click', (event) => {
      showPage(item.dataset.page);
      // Pressed from the keyboard (Enter or Space: a click without a pointer), the focus goes into
      // the page, and Tab goes on from its start.
      if (event.detail === 0) $('section.page.active').focus();
    });
  }
  for (const link of $$('[data-go]')) {
    link.addEventListener('click', () => {
      showPage(link.dataset.go);
      // The pressed button went with its page: the focus goes on from the start of the new one.
      if (focusLost(link) || document.activeElement === link) $('section.page.active').focus();
    });
  }
  for (const page of $$('section.page')) page.tabIndex = -1;
  returnTo = keptPlace();
  showPage(returnTo && returnTo.page ? returnTo.page : 'home');

  attachFlyout();
  attachKeys();
  for (const group of $$('.segmented.activation')) group.addEventListener('keydown', radioKey);
  for (const button of $$('.other-keys')) {
    button.dataset.flyout = '';
    button.addEventListener('click', () => openKeyMenu(button));
  }
  $('#gpu').addEventListener('change', (event) => {
    gpuSwitchedOn = event.target.checked;
    saveWith({ use_gpu: event.target.checked });
  });
  $('#insert').addEventListener('change', (event) => saveWith({ insert_method: event.target.value }));
  $('#login').addEventListener('change', (event) => saveWith({ launch_at_login: event.target.checked }));
  $('#setup-again').addEventListener('click', () => {
    invoke('start_setup').catch(() => undefined);
    openSetup();
  });
  $('#logs').addEventListener('click', () => invoke('open_logs').catch(() => undefined));
  $('#copy').addEventListener('click', () => invoke('copy_last').catch(() => undefined));
  attachTry();
  attachMicrophone();
  attachSetup();

  listen('state', (event) => render(event && event.payload)).then(() => invoke('get_state')).then(
    (answer) => {
      render(answer);
      if (state) loadMicrophones();
      else showFrame();
    },
    () => showFrame(),
  );
}

start();
