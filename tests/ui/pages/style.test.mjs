// The shared look: the icon set and its two functions, the pre-paint script's backdrop and probe
// modes, the palettes, a sample of the components, and the pages' security policy.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { usePages } from '../harness/browser.mjs';
import { pngPixels } from '../harness/pixels.mjs';
import { UI_DIR } from '../harness/server.mjs';

const pages = usePages();
const PROBE = '__fixtures__/style-probe.html';

const ICON_NAMES = [
  'home', 'dictation', 'hotkeys', 'sound', 'general', 'diagnostics', 'mic', 'micFill', 'stopFill', 'globe',
  'chevron', 'plus', 'x', 'check', 'checkCircle', 'checkCircleFill', 'clipboard', 'speakerOff', 'warning',
  'download', 'sparkle', 'info', 'shield', 'chip', 'wave', 'folder', 'copy', 'power', 'restart', 'cancelled',
  'gpu', 'headset', 'line', 'other',
];

describe('icons', { concurrency: 2 }, () => {
  test('the set holds the 34 icons, each a drawing that stays on the 24 x 24 grid', () =>
    pages.with(PROBE, {}, async (s) => {
      assert.deepEqual(await s.page.evaluate(() => Object.keys(ICON_PATHS)), ICON_NAMES);
      const boxes = await s.page.evaluate((names) => {
        const host = document.createElement('div');
        document.body.append(host);
        return names.map((name) => {
          host.innerHTML = icon(name);
          const box = host.querySelector('svg').getBBox();
          return { name, x: box.x, y: box.y, right: box.x + box.width, bottom: box.y + box.height, area: box.width * box.height };
        });
      }, ICON_NAMES);
      for (const b of boxes) {
        assert.ok(b.area > 20, `${b.name} draws something`);
        assert.ok(b.x >= 0.5 && b.y >= 0.5 && b.right <= 23.5 && b.bottom <= 23.5, `${b.name} stays on the grid: ${JSON.stringify(b)}`);
      }
    }));

  test('icon() gives an outline picture; an unknown name gives an empty one', () =>
    pages.with(PROBE, {}, async (s) => {
      const pictures = await s.page.evaluate(() =>
        [['home'], ['home', 'icon row-icon'], ['nope'], ['constructor'], ['toString'], [undefined]].map(([name, cls]) => {
          const host = document.createElement('div');
          host.innerHTML = cls === undefined ? icon(name) : icon(name, cls);
          const svg = host.firstElementChild;
          return {
            tag: svg.tagName,
            count: host.children.length,
            cls: svg.getAttribute('class'),
            attrs: ['viewBox', 'fill', 'stroke', 'stroke-width', 'stroke-linecap', 'stroke-linejoin', 'aria-hidden'].map((a) => svg.getAttribute(a)),
            drawn: svg.children.length,
          };
        }),
      );
      const outline = ['0 0 24 24', 'none', 'currentColor', '1.6', 'round', 'round', 'true'];
      for (const p of pictures) {
        assert.equal(p.tag, 'svg');
        assert.equal(p.count, 1);
        assert.deepEqual(p.attrs, outline);
      }
      assert.deepEqual(pictures.map((p) => p.cls), ['icon', 'icon row-icon', 'icon', 'icon', 'icon', 'icon']);
      assert.deepEqual(pictures.map((p) => p.drawn > 0), [true, true, false, false, false, false]);
    }));

  test('the gear has 32 points starting at 18.79 10.31 and 21.20 10.62, and a hole', () =>
    pages.with(PROBE, {}, async (s) => {
      const gear = await s.page.evaluate(() => {
        const host = document.createElement('div');
        host.innerHTML = icon('general');
        return {
          d: host.querySelector('path').getAttribute('d'),
          hole: [...host.querySelectorAll('circle')].map((c) => ['cx', 'cy', 'r'].map((a) => c.getAttribute(a)).join(' ')),
        };
      });
      const points = gear.d.match(/\d+\.\d\d \d+\.\d\d/g);
      assert.equal(points.length, 32);
      assert.equal(points[0], '18.79 10.31');
      assert.equal(points[1], '21.20 10.62');
      assert.ok(gear.d.startsWith('M18.79 10.31') && gear.d.trim().endsWith('Z'), gear.d);
      assert.deepEqual(gear.hole, ['12 12 3']);
      // clockwise on the screen: the second tooth points down and to the right
      const [x4, y4] = points[5].split(' ').map(Number);
      assert.ok(x4 > 12 && y4 > 12, points[5]);
    }));

  test('placeIcons fills empty slots once, adding the slot classes after "icon", within its root', () =>
    pages.with(PROBE, {}, async (s) => {
      const result = await s.page.evaluate(() => {
        const area = document.createElement('div');
        area.innerHTML =
          '<div id="inner"><i data-icon="gpu" id="scoped"></i></div>' +
          '<i data-icon="home" id="plain"></i><i data-icon="shield" class="row-icon" id="classed"></i>' +
          '<i data-icon="nope" id="unknown"></i><i data-icon="x" id="full"><b>kept</b></i>' +
          '<i data-icon="info" id="spaced"> </i>';
        document.body.append(area);
        placeIcons(area.querySelector('#inner'));
        const scopedOnly = ['scoped', 'plain'].map((id) => area.querySelector('#' + id).children.length);
        placeIcons(area);
        const first = area.innerHTML;
        placeIcons(area);
        placeIcons();
        const svg = (id) => area.querySelector('#' + id + ' svg');
        const box = area.querySelector('#unknown').getBoundingClientRect();
        return {
          scopedOnly,
          unchanged: area.innerHTML === first,
          classed: svg('classed').getAttribute('class'),
          plain: svg('plain').getAttribute('class'),
          unknownDrawn: svg('unknown').children.length,
          unknownSize: [box.width, box.height],
          full: area.querySelector('#full').innerHTML,
          spaced: svg('spaced') !== null,
        };
      });
      assert.deepEqual(result.scopedOnly, [1, 0]);
      assert.equal(result.unchanged, true, 'a second call changes nothing');
      assert.equal(result.classed, 'icon row-icon');
      assert.equal(result.plain, 'icon');
      assert.equal(result.unknownDrawn, 0);
      assert.deepEqual(result.unknownSize, [18, 18], 'an empty picture still takes its slot');
      assert.equal(result.full, '<b>kept</b>');
      assert.equal(result.spaced, true);
    }));
});

describe('backdrop and probe modes', { concurrency: 2 }, () => {
  // [window.__MUREL_BACKDROP__, window.__MUREL_PROBE__, address query, root classes]
  const cases = [
    [undefined, undefined, '', []],
    ['mica', undefined, '', ['mica']],
    ['Mica', undefined, '', []],
    ['mica ', undefined, '', []],
    [undefined, undefined, '?backdrop=mica', ['mica']],
    [undefined, undefined, '?backdrop=MICA', []],
    [undefined, undefined, '?x=1&backdrop=mica', ['mica']],
    ['none', undefined, '?backdrop=mica', ['mica']],
    [undefined, 'paint', '', ['probe']],
    [undefined, 'Paint', '', []],
    ['mica', 'paint', '', ['mica', 'probe']],
  ];
  // The shell's start-up globals, taken from the address's fragment by a script that runs before
  // the page's own, so that one page can load every case.
  const GLOBALS_FROM_FRAGMENT =
    'if (location.hash) Object.assign(window, JSON.parse(decodeURIComponent(location.hash.slice(1))));';

  test('the root classes for each combination of globals and address', () =>
    pages.with(PROBE, { initScripts: [GLOBALS_FROM_FRAGMENT] }, async (s) => {
      const origin = pages.server().origin;
      for (const [i, [backdrop, probe, query, classes]] of cases.entries()) {
        const globals = {};
        if (backdrop !== undefined) globals.__MUREL_BACKDROP__ = backdrop;
        if (probe !== undefined) globals.__MUREL_PROBE__ = probe;
        const address = `${origin}/${PROBE}${query || '?'}${query ? '&' : ''}case=${i}#${encodeURIComponent(JSON.stringify(globals))}`;
        await s.page.goto(address);
        assert.deepEqual(await s.classes('html'), classes, JSON.stringify({ backdrop, probe, query }));
      }
    }));

  test('plain, Mica and probe modes paint the window as they should', async () => {
    for (const [scheme, plain] of [['light', 'rgb(240, 239, 245)'], ['dark', 'rgb(30, 28, 38)']]) {
      await pages.with(PROBE, { colorScheme: scheme }, async (s) => {
        assert.equal(await s.style('body', 'background-color'), plain);
        assert.notEqual(await s.style('.backdrop', 'background-image'), 'none');
      });
      await pages.with(PROBE, { colorScheme: scheme, query: '?backdrop=mica' }, async (s) => {
        assert.equal(await s.style('body', 'background-color'), 'rgba(0, 0, 0, 0)');
        assert.notEqual(await s.style('.backdrop', 'background-image'), 'none', 'the tint and glows stay');
      });
    }
    await pages.with(PROBE, { initScripts: ["window.__MUREL_BACKDROP__ = 'mica'; window.__MUREL_PROBE__ = 'paint';"], viewport: { width: 400, height: 300 } }, async (s) => {
      const file = await s.screenshot('style-probe-paint');
      const { data } = await pngPixels(s.page, readFileSync(file));
      const seen = new Set();
      for (let i = 0; i < data.length; i += 4) seen.add(`${data[i]},${data[i + 1]},${data[i + 2]}`);
      const colours = [...seen];
      assert.deepEqual(colours, ['255,0,0'], 'pure red and nothing else');
      const layout = await s.page.$eval('.sidebar', (e) => e.getBoundingClientRect().width);
      assert.equal(layout, 232, 'the content keeps its layout');
    });
  });
});

describe('palettes and components', { concurrency: 2 }, () => {
  test('the palette follows the system scheme, and a change re-colours the page at once', () =>
    pages.with(PROBE, { colorScheme: 'light' }, async (s) => {
      const read = () =>
        s.page.evaluate(() => ({
          text: getComputedStyle(document.body).color,
          ink: getComputedStyle(document.getElementById('kbd')).color,
          error: getComputedStyle(document.querySelector('.error')).color,
          scheme: getComputedStyle(document.documentElement).colorScheme,
        }));
      assert.deepEqual(await read(), {
        text: 'rgb(28, 28, 36)',
        ink: 'rgb(28, 28, 36)',
        error: 'rgb(205, 50, 50)',
        scheme: 'light dark',
      });
      await s.page.emulateMedia({ colorScheme: 'dark' });
      assert.deepEqual(await read(), {
        text: 'rgb(245, 244, 250)',
        ink: 'rgb(255, 255, 255)',
        error: 'rgb(255, 120, 110)',
        scheme: 'light dark',
      });
    }));

  test('a sample of the components takes its shape', () =>
    pages.with(PROBE, { deviceScaleFactor: 2 }, async (s) => {
      const look = await s.page.evaluate(() => {
        placeIcons();
        const css = (sel, prop, pseudo) => getComputedStyle(document.querySelector(sel), pseudo).getPropertyValue(prop);
        const size = (sel) => {
          const r = document.querySelector(sel).getBoundingClientRect();
          return [r.width, r.height];
        };
        return {
          sidebar: size('.sidebar')[0],
          activePill: css('.nav-item.active', 'background-color', '::before'),
          activeWeight: css('.nav-item.active', 'font-weight'),
          toggle: size('#toggle-on'),
          toggleOn: css('#toggle-on', 'background-color'),
          knobOn: css('#toggle-on', 'transform', '::after'),
          knobOff: css('#toggle-off', 'transform', '::after'),
          kbd: size('#kbd'),
          glass: size('#glass')[1],
          warm: [size('#warm')[1], css('#warm', 'background-image').startsWith('linear-gradient')],
          select: [size('#select')[1], css('#select', 'background-image').includes('data:image/svg+xml')],
          hiddenPage: css('#hidden-page', 'display'),
          rowIcon: [size('#row-slot svg')[0], css('#row-slot svg', 'color')],
          swell: css('#engine .engine-icon', 'animation-name'),
        };
      });
      assert.equal(look.sidebar, 232);
      assert.equal(look.activePill, 'rgb(107, 107, 242)', 'the current item has its accent pill');
      assert.equal(look.activeWeight, '600');
      assert.deepEqual(look.toggle, [40, 20]);
      assert.equal(look.toggleOn, 'rgb(107, 107, 242)');
      assert.equal(look.knobOn, 'matrix(1, 0, 0, 1, 20, 0)');
      assert.equal(look.knobOff, 'matrix(1, 0, 0, 1, 0, 0)');
      assert.ok(look.kbd[0] >= 30 && look.kbd[1] === 24, String(look.kbd));
      assert.equal(look.glass, 30);
      assert.deepEqual(look.warm, [36, true]);
      assert.deepEqual(look.select, [32, true]);
      assert.equal(look.hiddenPage, 'none', 'the hidden attribute wins over the classes');
      assert.deepEqual(look.rowIcon, [20, 'rgba(28, 28, 36, 0.62)']);
      assert.equal(look.swell, 'none');
      for (const scheme of ['light', 'dark']) {
        await s.page.emulateMedia({ colorScheme: scheme });
        await s.screenshot(`style-components-${scheme}`);
        await s.screenshotOf('#gallery', `style-icons-${scheme}`);
      }
    }));

  test('the engine moment swells and sweeps, but not under reduced motion', async () => {
    for (const [motion, swell, sweep] of [['no-preference', 'engine-swell', 'engine-sweep'], ['reduce', 'none', 'none']]) {
      await pages.with(PROBE, { reducedMotion: motion }, async (s) => {
        await s.page.evaluate(() => document.getElementById('engine').classList.add('on', 'energize'));
        assert.equal(await s.style('#engine .engine-icon', 'animation-name'), swell);
        assert.equal(await s.style('#engine .sweep', 'animation-name'), sweep);
      });
    }
  });
});

describe('security policy', () => {
  test('every HTML answer carries the policy with the digests of the five scripts', async () => {
    const origin = pages.server().origin;
    const answer = await fetch(origin + '/overlay.html');
    const policy = answer.headers.get('content-security-policy');
    const directives = policy.split('; ');
    assert.deepEqual(directives.filter((d) => !d.startsWith('script-src')), [
      "default-src 'self'",
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data:",
    ]);
    const scriptSrc = directives.find((d) => d.startsWith('script-src ')).split(' ').slice(1);
    assert.equal(scriptSrc[0], "'self'");
    const digests = scriptSrc.slice(1);
    assert.deepEqual(digests, [...digests].sort());
    for (const name of ['settings.js', 'icons.js', 'boot.js', 'overlay.js', 'wave.js']) {
      const served = Buffer.from(await (await fetch(origin + '/' + name)).arrayBuffer());
      assert.deepEqual(served, readFileSync(path.join(UI_DIR, name)));
      const digest = "'sha256-" + createHash('sha256').update(served).digest('base64') + "'";
      assert.ok(digests.includes(digest), name);
    }
    assert.equal(digests.length, 5);
    assert.equal((await fetch(origin + '/overlay.js')).headers.get('content-security-policy'), null);
    assert.equal((await fetch(origin + '/../CMakeLists.txt')).status, 404);
    assert.equal((await fetch(origin + '/%2e%2e/CMakeLists.txt')).status, 404);
  });

  test('an inline script does not run, a data: image does, another origin\'s image does not', async () => {
    const s = await pages.open('__fixtures__/csp.html', { clock: false });
    try {
      await s.page.waitForFunction(() => document.getElementById('own-image').complete);
      assert.equal(await s.page.title(), 'Policy probe');
      const widths = await s.page.evaluate(() =>
        ['data-image', 'foreign-image', 'own-image'].map((id) => document.getElementById(id).naturalWidth),
      );
      assert.deepEqual(widths, [1, 0, 80]);
      const problems = await s.collectProblems();
      assert.ok(problems.some((p) => p.startsWith('policy violation') && p.includes('script-src')), problems.join('\n'));
      assert.ok(problems.some((p) => p.startsWith('policy violation') && p.includes('127.0.0.2')), problems.join('\n'));
    } finally {
      await s.context.close();
    }
  });
});
