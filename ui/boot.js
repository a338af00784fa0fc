// Runs in the head of the settings page before the style sheet, so the first paint already has the
// right backdrop: `mica` lets the window's Mica material show through, `probe` paints the window red.
(function () {
  'use strict';
  var root = document.documentElement;
  var mica = window.__MUREL_BACKDROP__ === 'mica';
  if (!mica) {
    try {
      mica = new URLSearchParams(window.location.search).getAll('backdrop').indexOf('mica') !== -1;
    } catch (e) {
      mica = false;
    }
  }
  if (mica) root.classList.add('mica');
  if (window.__MUREL_PROBE__ === 'paint') root.classList.add('probe');
})();
