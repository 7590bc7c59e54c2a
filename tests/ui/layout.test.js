// The page at the smallest window and a large one, over the demo with every sample: no screen wider
// than the window, status lines read whole, the chosen person's and conversation's content is in
// view, Read's tools keep their find field whole and its arrows together, every dialog's buttons
// fit, a suggestion's decision can be clicked as it opens, and the export button stays in view while
// options far down are changed. With TK_SHOT_DIR set it saves each screen, light and dark, at both sizes.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startBridge, launch, openPage, shot, until, eventually } = require('./harness');

const SIZES = [{ width: 900, height: 700 }, { width: 1400, height: 900 }];

let browser;
let bridge;

before(async () => {
  browser = await launch();
  bridge = await startBridge({});
});

after(async () => {
  if (browser) await browser.close();
  if (bridge) bridge.stop();
});

// Waits until the check, run in the page, answers an empty list; fails with its last answer.
const settles = (page, check, arg) => eventually(async () => assert.deepEqual(await page.evaluate(check, arg), []));

async function demoWithEverySample(page) {
  await until(page, () => state.started === true);
  await page.click('#demoBtn');
  // The samples' rows are drawn after the demo starts; counting before them would add none.
  await until(page, () => state.demo && state.sources.length > 0 && document.querySelector('#demoList .demo-row'));
  for (;;) {
    const left = await page.$$eval('#demoList [data-demo-add]', (b) => b.length);
    if (!left) break;
    await page.click('#demoList [data-demo-add]');
    await until(page, (n) => document.querySelectorAll('#demoList [data-demo-add]').length === n - 1, left);
  }
  await until(page, () => state.people && state.people.people.length > 0 && state.stats);
}

// Status lines that are cut, and the top bar when it wraps.
const cutStatus = () => {
  const cut = [...document.querySelectorAll('nav .flow-status')].filter((s) => s.scrollWidth > s.clientWidth).map((s) => s.textContent);
  if (document.querySelector('.topbar').getBoundingClientRect().height > 64) cut.push('the top bar wraps');
  return cut;
};

// The screen shown, when it is wider than the window: its widest parts.
const tooWide = () => {
  const page = document.scrollingElement;
  if (page.scrollWidth <= page.clientWidth) return [];
  const screen = [...document.querySelectorAll('.screen')].find((s) => !s.hidden);
  const wide = [...screen.querySelectorAll('*')].filter((e) => e.getBoundingClientRect().right > page.clientWidth + 0.5 && e.offsetParent !== null);
  return [screen.id + ' is ' + page.scrollWidth + ' px wide in ' + page.clientWidth, ...wide.slice(0, 3).map((e) => e.id || e.className)];
};

// Read's tool row: the find field shows its whole placeholder with room to spare for the clear
// button a search field shows once typed in (WebKit draws a search mark too), and its arrows share its line.
const readToolsCut = () => {
  const find = document.getElementById('readFind');
  const css = getComputedStyle(find);
  const ctx = document.createElement('canvas').getContext('2d');
  ctx.font = css.font;
  const room = find.clientWidth - parseFloat(css.paddingLeft) - parseFloat(css.paddingRight);
  const out = ctx.measureText(find.placeholder).width + 24 > room ? ['the placeholder is cut'] : [];
  const line = (id) => Math.round(document.getElementById(id).getBoundingClientRect().top + document.getElementById(id).offsetHeight / 2);
  for (const id of ['readPrev', 'readNext']) if (Math.abs(line(id) - line('readFind')) > 4) out.push(id + ' on a line of its own');
  return out;
};

// The open dialog's decisions that a click at their centre would miss, as the dialog opened.
const decisionsHidden = () => [...document.querySelectorAll('#matchesDialog [data-sug-same], #matchesDialog [data-sug-diff]')].flatMap((b) => {
  const r = b.getBoundingClientRect();
  return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest('button') === b ? [] : [b.textContent];
});

// Buttons of the open dialog that fall outside the window.
const dialogButtonsOutside = () => {
  const d = [...document.querySelectorAll('dialog')].find((x) => x.open);
  if (!d) return ['no dialog open'];
  const box = d.getBoundingClientRect();
  const out = [];
  if (box.top < 0 || box.bottom > innerHeight + 1 || box.left < 0 || box.right > innerWidth + 1) out.push(d.id + ' is larger than the window');
  for (const b of d.querySelectorAll('.dialog-actions button')) {
    if (b.offsetParent === null) continue;
    b.scrollIntoView({ block: 'nearest' });
    const r = b.getBoundingClientRect();
    if (r.top < 0 || r.bottom > innerHeight || r.left < 0 || r.right > innerWidth) out.push(d.id + ': ' + b.textContent);
  }
  return out;
};

// Whether the element's top part is inside the window.
const inView = (sel) => {
  const el = document.querySelector(sel);
  if (!el || el.offsetParent === null) return [sel + ' not shown'];
  const r = el.getBoundingClientRect();
  return r.top >= 0 && r.top < innerHeight - 40 && r.left >= 0 && r.left < innerWidth ? [] : [sel + ' at ' + Math.round(r.top)];
};

async function shots(page, name) {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await shot(page, `${name}-${scheme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

for (const size of SIZES) {
  const tag = `${size.width}x${size.height}`;

  test(`at ${tag}: whole status lines, the chosen item in view, dialogs that fit, the export button in view`, async () => {
    const { page, errors } = await openPage(browser, bridge.url);
    await page.setViewportSize(size);
    await demoWithEverySample(page);
    await settles(page, cutStatus);
    await settles(page, tooWide);
    await shots(page, `data-${tag}`);

    await page.click('#nav-manage');
    await until(page, () => document.querySelector('#peopleTable .person-row'));
    await page.evaluate(() => document.querySelectorAll('#peopleTable .person-row')[2].click());
    await settles(page, inView, '#peopleTable .detail');
    await settles(page, cutStatus);
    await settles(page, tooWide);
    await shots(page, `people-${tag}`);

    await page.click('#nav-read');
    await until(page, () => document.querySelector('#readList button'));
    await page.click('#readList button');
    await until(page, () => document.querySelector('#readEntries').children.length > 0);
    await settles(page, inView, '#readScroll');
    await settles(page, cutStatus);
    await settles(page, tooWide);
    await settles(page, readToolsCut);
    await shots(page, `read-${tag}`);
    await page.click('#readViewStats');
    await until(page, () => document.querySelector('#funStats .axis .tick'));
    await page.evaluate(() => document.querySelector('#funStats .timeline').scrollIntoView({ block: 'start' }));
    await shots(page, `read-stats-${tag}`);

    await page.click('#nav-exports');
    await until(page, () => !document.getElementById('screen-export').hidden);
    // The last option of the screen, changed after scrolling down to it.
    await page.evaluate(() => document.getElementById('oDeviceIds').scrollIntoView({ block: 'center' }));
    await page.click('#oDeviceIds');
    await settles(page, inView, '#exportBtn');
    await settles(page, cutStatus);
    await settles(page, tooWide);
    await shots(page, `export-${tag}`);
    // The screens left, as they first show.
    for (const name of ['phone', 'done', 'noexport']) {
      await page.evaluate((n) => show(n), name);
      await settles(page, tooWide);
    }
    await page.evaluate(() => show('export'));

    // Every dialog that has actions: opened over the screen, its buttons within reach.
    const dialogs = await page.$$eval('dialog', (ds) => ds.filter((d) => d.querySelector('.dialog-actions')).map((d) => d.id));
    assert.ok(dialogs.length >= 10);
    for (const id of dialogs) {
      await page.evaluate((d) => document.getElementById(d).showModal(), id);
      await settles(page, dialogButtonsOutside);
      await page.evaluate((d) => document.getElementById(d).close(), id);
    }
    // The merge suggestion, the tallest of them, with its real content: its decisions in reach
    // before anything is scrolled, and the two people side by side.
    await page.click('#nav-manage');
    await until(page, () => document.getElementById('reviewBtn'));
    await page.click('#reviewBtn');
    await page.click('#matchesBody [data-sug="0"]');
    await until(page, () => document.querySelectorAll('#matchesBody .side .sample-msg').length > 0);
    await settles(page, decisionsHidden);
    await settles(page, dialogButtonsOutside);
    await settles(page, () => {
      const [a, b] = [...document.querySelectorAll('#matchesBody .side')].map((s) => s.getBoundingClientRect().top);
      return a === b ? [] : ['the two people are stacked'];
    });
    await shots(page, `suggestion-${tag}`);
    assert.deepEqual(errors, []);
    await page.close();
  });
}
