// The outline icon set of both pages. Each entry is the inner drawing of an SVG picture on a 24 x 24
// grid, stroked in the current text colour (1.6 units, round caps and joins, no fill) unless a shape
// says otherwise. A dot is a stroke 0.01 units long that the round caps turn into a 1.6-unit dot.
//
// Globals: ICON_PATHS, icon(name, className) and placeIcons(root).

'use strict';

// Only ICON_PATHS, icon and placeIcons become page globals; the drawing helpers stay inside.
const ICON_PATHS = (() => {
  // The gear: eight teeth, four points each, the first tooth pointing right, angles growing clockwise
  // on the screen; a circle of radius 3 is the hole.
  function gearOutline() {
    const points = [];
    const w = Math.PI / 8;
    const at = (t, r) => (12 + r * Math.cos(t)).toFixed(2) + ' ' + (12 + r * Math.sin(t)).toFixed(2);
    for (let i = 0; i < 8; i++) {
      const a = (i * 2 * Math.PI) / 8;
      points.push(at(a - 0.62 * w, 7), at(a - 0.38 * w, 9.3), at(a + 0.38 * w, 9.3), at(a + 0.62 * w, 7));
    }
    return 'M' + points[0] + ' L' + points.slice(1).join(' L') + ' Z';
  }

  const SPEAKER = '<path d="M4 9.5h3l4.5-4v13l-4.5-4H4a1 1 0 0 1-1-1v-3a1 1 0 0 1 1-1z"/>';
  const RING = '<circle cx="12" cy="12" r="8.6"/>';
  const MIC_CRADLE = '<path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M8.5 21h7"/>';

  return Object.freeze({
    home:
      '<path d="M3 11.2 12 3.8l9 7.4"/>' +
      '<path d="M5.2 9.6V18.5A1.5 1.5 0 0 0 6.7 20H10v-5.2h4V20h3.3a1.5 1.5 0 0 0 1.5-1.5V9.6"/>',
    dictation:
      '<path d="M6 4h12a3 3 0 0 1 3 3v7.2a3 3 0 0 1-3 3H10l-4.6 3.4v-3.5A3 3 0 0 1 3 14.2V7a3 3 0 0 1 3-3z"/>' +
      '<path d="M7.5 9.2h9M7.5 12.6h5.5"/>',
    hotkeys:
      '<rect x="2.5" y="6" width="19" height="12" rx="2.5"/>' +
      '<path d="M6.5 10h.01M9.25 10h.01M12 10h.01M14.75 10h.01M17.5 10h.01M8 14h8"/>',
    sound: SPEAKER + '<path d="M15 9.5a3.5 3.5 0 0 1 0 5M17.8 6.8a7.3 7.3 0 0 1 0 10.4"/>',
    general: '<path d="' + gearOutline() + '"/><circle cx="12" cy="12" r="3"/>',
    diagnostics: '<path d="M2.5 12h4.5l2.5-6.5 4 13 2.5-6.5h5.5"/>',
    mic: '<rect x="9" y="3" width="6" height="11" rx="3"/>' + MIC_CRADLE,
    micFill: '<rect x="9" y="3" width="6" height="11" rx="3" fill="currentColor"/>' + MIC_CRADLE,
    stopFill: '<rect x="6.5" y="6.5" width="11" height="11" rx="2.4" fill="currentColor" stroke="none"/>',
    globe:
      RING +
      '<path d="M3.4 12h17.2M12 3.4c2.4 2.4 3.6 5.3 3.6 8.6s-1.2 6.2-3.6 8.6M12 3.4C9.6 5.8 8.4 8.7 8.4 12s1.2 6.2 3.6 8.6"/>',
    chevron: '<path d="m6 9.5 6 6 6-6"/>',
    plus: '<path d="M12 5v14M5 12h14"/>',
    x: '<path d="m6.5 6.5 11 11M17.5 6.5l-11 11"/>',
    check: '<path d="m5 12.5 4.5 4.5L19 7.5"/>',
    checkCircle: RING + '<path d="m8.2 12.3 2.6 2.6 5-5.2"/>',
    checkCircleFill:
      '<circle cx="12" cy="12" r="9" fill="currentColor" stroke="none"/>' +
      '<path d="m8.2 12.3 2.6 2.6 5-5.2" stroke="#fff"/>',
    clipboard:
      '<path d="M9 5H7.2A2.2 2.2 0 0 0 5 7.2v11.6A2.2 2.2 0 0 0 7.2 21h9.6a2.2 2.2 0 0 0 2.2-2.2V7.2A2.2 2.2 0 0 0 16.8 5H15"/>' +
      '<rect x="9" y="3.2" width="6" height="3.6" rx="1.2"/>',
    speakerOff: SPEAKER + '<path d="m15.5 9.5 5 5M20.5 9.5l-5 5"/>',
    warning:
      '<path d="M10.3 4.5a2 2 0 0 1 3.4 0l7.2 12.5a2 2 0 0 1-1.7 3H4.8a2 2 0 0 1-1.7-3z"/>' +
      '<path d="M12 9.5v4M12 16.7h.01"/>',
    download: RING + '<path d="M12 7.5v8.5M8.5 12.7l3.5 3.5 3.5-3.5"/>',
    sparkle:
      '<path d="M10 3.5c.6 3.6 2.4 5.4 6 6-3.6.6-5.4 2.4-6 6-.6-3.6-2.4-5.4-6-6 3.6-.6 5.4-2.4 6-6z"/>' +
      '<path d="M17.5 15c.3 1.5 1 2.2 2.5 2.5-1.5.3-2.2 1-2.5 2.5-.3-1.5-1-2.2-2.5-2.5 1.5-.3 2.2-1 2.5-2.5z"/>',
    info: RING + '<path d="M12 11v5.5M12 7.8h.01"/>',
    shield:
      '<path d="M12 3 5 5.8v5.4c0 4.4 2.9 8 7 9.8 4.1-1.8 7-5.4 7-9.8V5.8z"/>' +
      '<path d="m9 12 2.2 2.2 4-4.2"/>',
    chip:
      '<rect x="6" y="6" width="12" height="12" rx="2.2"/>' +
      '<rect x="9.5" y="9.5" width="5" height="5" rx="0.8"/>' +
      '<path d="M10 3.5V6M14 3.5V6M10 18v2.5M14 18v2.5M3.5 10H6M3.5 14H6M18 10h2.5M18 14h2.5"/>',
    wave: '<path d="M4 10v4M7.2 7v10M10.4 4.5v15M13.6 8v8M16.8 5.5v13M20 10.5v3"/>',
    folder: '<path d="M3.5 7.5a2 2 0 0 1 2-2h4l2 2.2h7a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z"/>',
    copy:
      '<rect x="8.5" y="8.5" width="11.5" height="11.5" rx="2.2"/>' +
      '<path d="M15.5 8.5V6.2A2.2 2.2 0 0 0 13.3 4H6.2A2.2 2.2 0 0 0 4 6.2v7.1a2.2 2.2 0 0 0 2.2 2.2h2.3"/>',
    power: '<path d="M12 3.5v8M7.2 6.4a7.5 7.5 0 1 0 9.6 0"/>',
    restart: '<path d="M19.5 12a7.5 7.5 0 1 1-2.2-5.3"/><path d="M17.8 3.2v3.9h-3.9"/>',
    cancelled: RING + '<path d="m9 9 6 6M15 9l-6 6"/>',
    gpu:
      '<rect x="2.5" y="6" width="16" height="10.5" rx="1.6"/>' +
      '<circle cx="8" cy="11.25" r="2.8"/>' +
      '<path d="m6.3 9.55 3.4 3.4M9.7 9.55l-3.4 3.4"/>' +
      '<path d="M13 9h3M13 11.25h3M13 13.5h3"/>' +
      '<path d="M18.5 6h2.2v12.5"/>' +
      '<path d="M6 16.5v2.3M9.5 16.5v2.3M13 16.5v2.3"/>',
    headset:
      '<path d="M4.8 13.5V12a7.2 7.2 0 0 1 14.4 0v1.5"/>' +
      '<rect x="3.5" y="13" width="3.6" height="6" rx="1.5"/>' +
      '<rect x="16.9" y="13" width="3.6" height="6" rx="1.5"/>' +
      '<path d="M18.7 19v.3a2.5 2.5 0 0 1-2.5 2.5H13"/>',
    line:
      '<path d="M9.2 3v4.5M14.8 3v4.5"/>' +
      '<path d="M6.5 7.5h11v3.2a5.5 5.5 0 0 1-11 0z"/>' +
      '<path d="M12 16.2V21"/>',
    other: RING + '<path d="M9.6 9.6a2.5 2.5 0 1 1 3.6 2.2c-.8.4-1.2 1-1.2 1.8v.4M12 16.8h.01"/>',
  });
})();

function iconAttributeText(text) {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/"/g, '&quot;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;');
}

// The markup of one SVG picture holding the named drawing; a name that is not in the set gives a
// picture with no drawing, which still takes its slot's size.
function icon(name, className = 'icon') {
  const drawing = Object.prototype.hasOwnProperty.call(ICON_PATHS, name) ? ICON_PATHS[name] : '';
  return (
    '<svg class="' + iconAttributeText(className) + '" viewBox="0 0 24 24" fill="none" stroke="currentColor"' +
    ' stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' +
    drawing +
    '</svg>'
  );
}

// Fills every empty icon slot (an `i` element with `data-icon`) under the root with its picture; the
// picture carries "icon" followed by the slot's own classes. A slot that already holds a picture is
// left alone, so a second call changes nothing.
function placeIcons(root = document) {
  for (const slot of root.querySelectorAll('i[data-icon]')) {
    if (slot.children.length > 0 || slot.textContent.trim() !== '') continue;
    const own = (slot.getAttribute('class') || '').trim();
    slot.innerHTML = icon(slot.getAttribute('data-icon'), own ? 'icon ' + own : 'icon');
  }
}
