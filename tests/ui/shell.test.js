// The page's shell in Chromium against the development bridge: start-up, flows and their status
// lines, the busy rule, dialogs, helpers, inert markup, the policy and the dev-mode bridge.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { makeData, startBridge, launch, openPage, shot, eventually, until, settled, text } = require('./harness');

let data;
let bridge;
let browser;

before(async () => {
  data = makeData();
  bridge = await startBridge({ TK_TEST_LIBRARY: data.hostile_library });
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (bridge) bridge.stop();
});

// Opens sources through the bridge as the Data screen does and takes the reply as what is loaded;
// any refusal, a missing command included, fails the test.
async function openSources(page, sources) {
  return page.evaluate(async (list) => {
    let opened = null;
    for (const source of list) {
      try {
        opened = await api.invoke('open_source', { source, add: true, load: null });
      } catch (e) {
        throw new Error(e);
      }
    }
    state.sources = opened.sources;
    state.chats = opened.chats;
    state.devices = opened.devices;
    return opened;
  }, sources);
}

const visibleScreens = (page) => page.$$eval('.screen', (els) => els.filter((e) => !e.hidden).map((e) => e.id));
const navState = (page) => page.$$eval('nav .flow', (els) => els.map((e) => ({
  flow: e.dataset.flow,
  status: e.querySelector('.flow-status').textContent,
  alert: e.querySelector('.flow-status').classList.contains('alert'),
  disabled: e.disabled,
  current: e.getAttribute('aria-current') === 'page',
})));

test('start-up reads the facts, the lock, the saved exports and the merges, in that order', async () => {
  const { page, errors, calls } = await openPage(browser, bridge.url);
  await settled(() => calls.includes('merges_load'), 'the merges were never read');
  assert.deepEqual(calls.slice(0, 4), ['app_info', 'lock_status', 'saved_exports_load', 'merges_load']);
  const info = await page.evaluate(() => state.info);
  await eventually(async () => assert.equal(await page.textContent('#appVersion'), 'Version ' + info.version));
  await eventually(async () => assert.equal(await page.textContent('#privacyBackups'), info.backups_dir));
  // The bridge has no updater: the help promises no update check that never happens.
  assert.equal(info.updates, false);
  await page.click('#privacyLink');
  await eventually(async () => assert.equal(
    await page.evaluate(() => document.querySelector('#privacyNoUpdates').closest('li').innerText),
    'None. Updates are not set up in this build, so the app never asks an update site. The app only talks to an iPhone over the cable. It never changes, deletes or sends messages.'));
  await page.keyboard.press('Escape');
  await eventually(async () => assert.equal(await page.evaluate(() => api.mode), 'dev'));
  await eventually(async () => assert.deepEqual(await visibleScreens(page), ['screen-load']));
  await eventually(async () => assert.equal(await page.title(), 'Threadkeep'));
  assert.deepEqual(errors, []);
  await page.close();
});

test('with nothing loaded the flows say so, and each flow shows its screen', async () => {
  const { page } = await openPage(browser, bridge.url);
  await eventually(async () => {
    const nav = await navState(page);
    assert.deepEqual(nav.map((n) => n.status), ['Nothing connected', 'Nothing loaded', 'Load data first', 'Load data first']);
    assert.deepEqual(nav.map((n) => n.current), [true, false, false, false]);
  });

  await page.evaluate(() => showError('startError', 'Something failed.'));
  await page.click('#nav-manage');
  await eventually(async () => assert.equal(await page.isHidden('#startError'), true));
  await eventually(async () => assert.deepEqual(await visibleScreens(page), ['screen-manage']));
  await eventually(async () => assert.deepEqual((await navState(page)).map((n) => n.current), [false, true, false, false]));
  await page.click('#nav-read');
  await eventually(async () => assert.deepEqual(await visibleScreens(page), ['screen-read']));
  await page.click('#nav-exports');
  await eventually(async () => assert.deepEqual(await visibleScreens(page), ['screen-noexport']));
  await page.click('#screen-noexport [data-go="load"]');
  await eventually(async () => assert.deepEqual(await visibleScreens(page), ['screen-load']));
  await page.close();
});

test('a start-up still finishing says what it finishes and reads the rest once it is done', async () => {
  // The window shows while start-up finishes what an earlier run left; its line and its end come
  // as events, played here in place of the bridge's.
  const line = 'Saving the iPhone copies you chose to keep into your saved pulls.';
  let stage = 'quiet';
  const page = await browser.newPage();
  await page.route('**/invoke/lock_status', (route) => route.fulfill({
    status: 200, contentType: 'application/json',
    body: JSON.stringify(stage === 'done' ? { on: false, open: true } : { on: false, open: true, finishing: '' }),
  }));
  await page.route('**/events*', (route) => {
    const records = { quiet: [], line: [{ id: 1000001, name: 'start-progress', payload: line }],
      done: [{ id: 1000002, name: 'start-progress', payload: null }] }[stage];
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(records) });
  });
  const calls = [];
  page.on('request', (r) => {
    const m = new URL(r.url()).pathname.match(/^\/invoke\/(.+)$/);
    if (m) calls.push(decodeURIComponent(m[1]));
  });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(bridge.url);
  await settled(() => calls.includes('lock_status'), 'the lock was never read');
  stage = 'line';
  await until(page, () => !document.getElementById('startFinishing').hidden);
  await eventually(async () => assert.equal(await text(page, '#startFinishing'), line));
  for (const [width, height] of [[900, 700], [1400, 900]]) {
    await page.setViewportSize({ width, height });
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await shot(page, `start-finishing-${width}-${scheme}`);
    }
  }
  assert.deepEqual(calls, ['app_info', 'lock_status']);
  stage = 'done';
  await until(page, () => document.getElementById('appVersion').textContent.startsWith('Version '));
  await eventually(async () => assert.equal(await page.isHidden('#startFinishing'), true));
  await settled(() => calls.includes('merges_load'), 'the merges were never read');
  assert.deepEqual(calls.slice(0, 4), ['app_info', 'lock_status', 'lock_status', 'saved_exports_load']);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a locked store shows the locked screen and reads nothing more', async () => {
  const { page, calls } = await openPage(browser, bridge.url, { lock: { on: true, open: false } });
  await eventually(async () => assert.deepEqual(await visibleScreens(page), ['screen-locked']));
  assert.deepEqual(calls, ['app_info', 'lock_status']);
  await eventually(async () => assert.equal(await page.isHidden('#demoBtn'), true));
  await eventually(async () => assert.deepEqual((await navState(page)).map((n) => n.disabled), [true, true, true, true]));
  await page.close();
});

test('a start-up recovery that turned the lock off is told beside the lock, until it is closed', async () => {
  const note = 'The store lock was left half changed. It is off and the data is where it was; the encrypted store '
    + 'that could not be proven whole is kept as /home/ann/.local/share/com.larkspire.threadkeep/Protected (unfinished).sparsebundle.';
  const { page, errors } = await openPage(browser, bridge.url, { lock: { on: false, open: false, note } });
  await eventually(async () => assert.equal(await text(page, '#lockNoteText'),
    note + ' Your saved data is not encrypted until you turn the lock on again.'));
  await eventually(async () => assert.equal(await text(page, '#lockBtn'), 'Password lock: Off'));
  for (const [width, height] of [[900, 700], [1400, 900]]) {
    await page.setViewportSize({ width, height });
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await shot(page, `lock-note-${width}-${scheme}`);
    }
  }
  await page.click('#lockNoteOpen');
  await eventually(async () => assert.equal(await page.evaluate(() => document.getElementById('lockInfoDialog').open), true));
  await eventually(async () => assert.equal(await text(page, '#lockBadge'), 'Off'));
  await page.keyboard.press('Escape');
  await page.click('#lockNoteClose');
  await eventually(async () => assert.equal(await page.isHidden('#lockNoteBanner'), true));
  assert.deepEqual(errors, []);
  await page.close();

  // Without a note there is nothing to tell.
  const plain = await openPage(browser, bridge.url, { lock: { on: false, open: false } });
  assert.equal(await plain.page.isHidden('#lockNoteBanner'), true);
  await plain.page.close();

  // "Lock now" locked the store but could not delete a copy made for reading: the page reloads as
  // after any lock (nothing read before stays in it) to the locked screen, with the sentence beside
  // the lock, once.
  const left = 'A copy made for reading could not be deleted and can still be read: /tmp/tk-vault-7-0. Close what uses it; '
    + 'Threadkeep deletes it when it next starts.';
  const locking = await openPage(browser, bridge.url, { lock: { on: true, open: true }, stubs: { lock_now: { error: left } } });
  await locking.page.route('**/invoke/lock_status', (route) => route.fulfill({
    status: 200, contentType: 'application/json', body: JSON.stringify({ on: true, open: false }),
  }));
  await locking.page.evaluate(() => { window.readBeforeTheLock = true; });
  await locking.page.click('#lockBtn');
  await until(locking.page, () => document.getElementById('lockInfoDialog').open);
  await locking.page.click('#lockNow');
  await eventually(async () => assert.deepEqual(await visibleScreens(locking.page), ['screen-locked']));
  await eventually(async () => assert.equal(await text(locking.page, '#lockNoteText'), left));
  await eventually(async () => assert.equal(await locking.page.evaluate(() => window.readBeforeTheLock), undefined));
  assert.equal(await locking.page.isHidden('#lockNoteOpen'), true);
  assert.equal(await locking.page.isHidden('#startError'), true);
  for (const [width, height] of [[900, 700], [1400, 900]]) {
    await locking.page.setViewportSize({ width, height });
    for (const scheme of ['light', 'dark']) {
      await locking.page.emulateMedia({ colorScheme: scheme });
      await shot(locking.page, `lock-now-left-${width}-${scheme}`);
    }
  }
  await locking.page.reload();
  await locking.page.waitForFunction(() => document.getElementById('appVersion').textContent.startsWith('Version '));
  assert.equal(await locking.page.isHidden('#lockNoteBanner'), true);
  assert.deepEqual(locking.errors, []);
  await locking.page.close();
});

test('an owner missing marks Data and makes Export ask for the owner first', async () => {
  const { page } = await openPage(browser, bridge.url);
  // Two invented phones open at once: neither has an owner yet.
  const opened = await openSources(page, [data.demo.today, data.demo.ruvik].map(
    (dir) => ({ kind: 'iphone_backup', backup_dir: dir, device: null })));
  assert.ok(opened.owners_missing.length > 0);
  await page.evaluate(() => {
    window.askOwner = (d) => { window.__asked = d.device.key; };
    renderNav();
    document.getElementById('nav-exports').click();
  });
  await eventually(async () => assert.equal(await page.evaluate(() => window.__asked), await page.evaluate(() => state.devices.find((d) => !d.owner).device.key)));
  await eventually(async () => assert.deepEqual(await visibleScreens(page), ['screen-load']));
  await eventually(async () => {
    const [dataFlow] = await navState(page);
    assert.equal(dataFlow.status, 'Whose device?');
    assert.equal(dataFlow.alert, true);
  });

  const lines = await page.evaluate(() => {
    state.phoneCount = 1;
    renderNav();
    const before = document.querySelector('#nav-load .flow-status').textContent;
    for (const d of state.devices) d.owner = { mine: false, name: 'Someone', handles: [] };
    renderNav();
    return [before, document.querySelector('#nav-load .flow-status').textContent];
  });
  assert.deepEqual(lines, ['Whose device?', 'iPhone plugged in']);
  await page.close();
});

test('while a copy or an export runs only its own flow stays open; the locked screen closes all', async () => {
  const { page } = await openPage(browser, bridge.url);
  const copying = await page.evaluate(() => {
    document.getElementById('backupProgress').hidden = false;
    renderNav();
    return [...document.querySelectorAll('nav .flow')].map((b) => b.disabled);
  });
  assert.deepEqual(copying, [false, true, true, true]);
  await eventually(async () => assert.equal((await navState(page))[0].status, 'Copying from iPhone'));

  const exporting = await page.evaluate(() => {
    document.getElementById('backupProgress').hidden = true;
    state.sources = [{ index: 0 }];
    state.exporting = true;
    state.exportPct = 42;
    show('done');
    return [...document.querySelectorAll('nav .flow')].map((b) => b.disabled);
  });
  assert.deepEqual(exporting, [true, true, true, false]);
  await eventually(async () => assert.equal((await navState(page))[3].status, 'Exporting 42%'));

  const locked = await page.evaluate(() => {
    state.exporting = false;
    show('locked');
    return [...document.querySelectorAll('nav .flow')].map((b) => b.disabled);
  });
  assert.deepEqual(locked, [true, true, true, true]);
  await page.close();
});

test('dialogs close on Esc and on the backdrop, but not after a press that began inside', async () => {
  const { page } = await openPage(browser, bridge.url);
  const isOpen = () => page.evaluate(() => document.getElementById('privacyDialog').open);

  await page.click('#privacyLink');
  await eventually(async () => assert.equal(await isOpen(), true));
  await page.keyboard.press('Escape');
  await eventually(async () => assert.equal(await isOpen(), false));

  await page.click('#privacyLink');
  await page.mouse.click(8, 400);
  await eventually(async () => assert.equal(await isOpen(), false));

  await page.click('#privacyLink');
  const box = await eventually(async () => {
    const got = await page.locator('#privacyDialog p').first().boundingBox();
    assert.ok(got);
    return got;
  });
  await page.mouse.move(box.x + 20, box.y + 5);
  await page.mouse.down();
  await page.mouse.move(8, 400);
  await page.mouse.up();
  await eventually(async () => assert.equal(await isOpen(), true));
  await page.click('#privacyDialog .dialog-actions button');
  await eventually(async () => assert.equal(await isOpen(), false));

  // Enter in a field means the dialog's main action, not its first closing button.
  await page.evaluate(() => {
    window.__unlock = 0;
    document.getElementById('pwUnlock').addEventListener('click', () => { window.__unlock += 1; });
    document.getElementById('pwDialog').showModal();
  });
  await page.fill('#pwInput', 'secret');
  await page.press('#pwInput', 'Enter');
  await eventually(async () => assert.equal(await page.evaluate(() => document.getElementById('pwDialog').open), true));
  await eventually(async () => assert.equal(await page.evaluate(() => window.__unlock), 1));
  await page.close();
});

test('the confirmation answers yes only for its confirming button', async () => {
  const { page } = await openPage(browser, bridge.url);
  const ask = () => page.evaluate(() => {
    window.__answer = undefined;
    confirmAction({ title: 'Delete the pull?', text: 'It cannot come back.', yes: 'Delete pull' })
      .then((a) => { window.__answer = a; });
  });
  const answer = async () => {
    await page.waitForFunction(() => window.__answer !== undefined);
    return page.evaluate(() => window.__answer);
  };

  await ask();
  await eventually(async () => assert.equal(await page.textContent('#confirmTitle'), 'Delete the pull?'));
  await eventually(async () => assert.equal(await page.textContent('#confirmYes'), 'Delete pull'));
  await eventually(async () => assert.equal(await page.getAttribute('#confirmYes', 'class'), 'danger'));
  await eventually(async () => assert.equal(await page.textContent('#confirmNo'), 'Keep it'));
  await page.click('#confirmYes');
  await eventually(async () => assert.equal(await answer(), true));

  await ask();
  await page.click('#confirmNo');
  await eventually(async () => assert.equal(await answer(), false));

  await ask();
  await page.mouse.click(8, 400);
  await eventually(async () => assert.equal(await answer(), false));

  await ask();
  await page.keyboard.press('Escape');
  await eventually(async () => assert.equal(await answer(), false));
  await eventually(async () => assert.equal(await page.evaluate(() => document.getElementById('confirmDialog').open), false));
  await page.close();
});

test('formatting helpers', async () => {
  const { page } = await openPage(browser, bridge.url);
  const cases = [
    ['fmtBytes(0)', '0 KB'],
    ['fmtBytes(1)', '1 KB'],
    ['fmtBytes(999999)', '1000 KB'],
    ['fmtBytes(1000000)', '1.0 MB'],
    ['fmtBytes(15000000)', '15 MB'],
    ['fmtBytes(2500000000)', '2.5 GB'],
    ['fullBytes(1234567890)', '1 GB 234 MB 567 KB'],
    ['fullBytes(999)', 'Under 1 KB'],
    ['fullBytes(2000000000)', '2 GB'],
    ['fmtDur(0.2)', '1 s'],
    ['fmtDur(75)', '1 min 15 s'],
    ['fmtDur(119.6)', '2 min 00 s'],
    ['fmtDur(3700)', '1 h 2 min'],
    ['count(1, "person", "people")', '1 person'],
    ['count(1234, "person", "people")', '1,234 people'],
    ['count(0, "person", "people")', '0 people'],
    ['esc(\'<a href="x">Tom & \\\'Jerry\\\'</a>\')', '&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;'],
    ['esc(null)', ''],
    ['esc(0)', '0'],
    ['pad5(1)', '00001'],
    ['pad5(123456)', '123456'],
    ['fmtDate("")', ''],
    ['fmtDate("2024-03-05T10:00:00Z")', 'Mar 5, 2024'],
    ['fullDate("2024-03-05T10:00:00Z")', 'Mar 5, 2024, 10:00 AM'],
    ['deviceEmoji({ key: "mac:this", label: "This Mac" })', '💻'],
    ['deviceEmoji({ key: "iphone:ABC", label: "Anna" })', '📱'],
    ['deviceEmoji({ key: "file:/x", label: "iPhone backup" })', '📱'],
    ['deviceEmoji({ key: "file:/x", label: "Copy" })', '📂'],
    ['flagEmoji("gb")', '🇬🇧'],
    ['Object.keys(COUNTRY_CODES).length', 205],
    ['COUNTRY_CODES["1"].flags.join(",") + " " + COUNTRY_CODES["1"].name', 'US,CA United States and Canada'],
    ['COUNTRY_CODES["7"].name', 'Russia and Kazakhstan'],
    ['COUNTRY_CODES["383"].flags[0]', 'XK'],
    ['COMMON_ZONES.length', 48],
    ['COMMON_ZONES[0][0] + " " + COMMON_ZONES[47][0]', 'Pacific/Pago_Pago Pacific/Tongatapu'],
  ];
  for (const [expr, want] of cases) {
    await eventually(async () => assert.equal(await page.evaluate(expr), want, expr));
  }
  const tip = await page.evaluate(() => {
    const holder = document.createElement('div');
    holder.innerHTML = sizeTip(1234567890);
    const span = holder.firstElementChild;
    return [span.textContent, span.getAttribute('aria-label'), span.dataset.full];
  });
  assert.deepEqual(tip, ['1.2 GB', '1 GB 234 MB 567 KB', '1 GB 234 MB 567 KB']);
  await page.close();
});

test('texts holding markup stay text', async () => {
  const { page, errors } = await openPage(browser, bridge.url);
  const hostile = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>';
  await page.evaluate((text) => showError('startError', text), hostile);
  await eventually(async () => assert.equal(await page.textContent('#startError'), hostile));
  await eventually(async () => assert.equal(await page.$$eval('#startError *', (els) => els.length), 0));

  // The fixture library's names and texts carry markup; whatever the screens draw of them stays text.
  const opened = await openSources(page, [{ kind: 'chat_db_file', path: data.hostile_library + '/chat.db' }]);
  for (const flow of ['load', 'manage', 'read', 'exports']) {
    await page.click(`#nav-${flow}`);
    // The screen is drawn, or a dialog asks first.
    await until(page, (f) => FLOW_OF[state.screen] === f || document.querySelector('dialog[open]'), flow);
  }
  await eventually(async () => assert.equal(await page.evaluate(() => window.__pwned), undefined));
  await eventually(async () => assert.equal(await page.$$eval('img[src="x"], body script:not([src])', (els) => els.length), 0));
  assert.deepEqual(errors, []);
  await page.close();
});

test('the policy refuses inline scripts and images from elsewhere', async () => {
  const { page } = await openPage(browser, bridge.url);
  const result = await page.evaluate(async () => {
    const violations = [];
    window.__violations = violations;
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
    const s = document.createElement('script');
    s.textContent = 'window.__inline = 1';
    document.body.append(s);
    const load = (src) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve('loaded');
      img.onerror = () => resolve('refused');
      img.src = src;
    });
    const dataImage = await load('data:image/gif;base64,R0lGODlhAQABAAAAACH5BAEKAAEALAAAAAABAAEAAAICTAEAOw==');
    const outside = await load('http://127.0.0.2:9/x.png');
    return { inline: window.__inline, dataImage, outside };
  });
  // The policy's reports are events of their own, after the refusal.
  await eventually(async () => {
    const violations = await page.evaluate(() => window.__violations);
    assert.ok(violations.includes('script-src-elem') && violations.includes('img-src'), JSON.stringify(violations));
  });
  assert.equal(result.inline, undefined);
  assert.equal(result.dataImage, 'loaded');
  assert.equal(result.outside, 'refused');
  await page.close();
});

test('the dev-mode bridge: results, errors, and events in order of their handlers', async () => {
  const context = browser;
  const page = await context.newPage();
  const bodies = [];
  await page.route('**/invoke/**', async (route) => {
    const req = route.request();
    const name = decodeURIComponent(new URL(req.url()).pathname.slice('/invoke/'.length));
    if (name === 'nothing') {
      bodies.push([req.headers()['content-type'], req.postData()]);
      return route.fulfill({ status: 200, contentType: 'application/json', body: 'null' });
    }
    if (name === 'fails') return route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"That change log is gone"}' });
    if (name === 'garbled') return route.fulfill({ status: 200, contentType: 'text/plain', body: 'not json' });
    return route.continue();
  });
  let ready = false;
  let served = false;
  await page.route('**/events?since=*', async (route) => {
    const since = Number(new URL(route.request().url()).searchParams.get('since'));
    if (ready && !served && since === 0) {
      served = true;
      return route.fulfill({
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify([
          { id: 1, name: 'test-event', payload: ['a', 0.01] },
          { id: 2, name: 'other-event', payload: null },
          { id: 3, name: 'test-event', payload: { b: 2 } },
        ]),
      });
    }
    return route.fulfill({ status: 200, contentType: 'application/json', body: '[]' });
  });
  await page.goto(bridge.url);
  await page.evaluate(() => {
    window.__seen = [];
    api.listen('test-event', (p) => window.__seen.push(['first', p]));
    api.listen('test-event', (p) => window.__seen.push(['second', p]));
  });
  ready = true;
  const out = await page.evaluate(async () => {
    const nothing = await api.invoke('nothing');
    let failure;
    try { await api.invoke('fails', { scope: 'mac', id: 'x' }); } catch (e) { failure = e; }
    let garbled;
    try { await api.invoke('garbled'); } catch (e) { garbled = typeof e; }
    return { nothing, failure, garbled };
  });
  assert.equal(out.nothing, null);
  assert.equal(out.failure, 'That change log is gone');
  assert.equal(out.garbled, 'string');
  assert.deepEqual(bodies, [['application/json', '{}']]);
  // The events come with the next poll.
  await eventually(async () => assert.deepEqual(await page.evaluate(() => window.__seen), [
    ['first', ['a', 0.01]], ['second', ['a', 0.01]], ['first', { b: 2 }], ['second', { b: 2 }],
  ]));
  await page.close();
});

test('the top bar keeps one line at the smallest window width', async () => {
  const { page } = await openPage(browser, bridge.url);
  for (const width of [980, 1180]) {
    await page.setViewportSize({ width, height: 640 });
    const bar = await page.evaluate(() => {
      const top = document.querySelector('.topbar');
      return { height: top.getBoundingClientRect().height, overflow: top.scrollWidth - top.clientWidth };
    });
    assert.ok(bar.height <= 60, `top bar is ${bar.height}px high at ${width}px`);
    assert.equal(bar.overflow, 0, `top bar overflows at ${width}px`);
  }
  await page.close();
});

test('screens and dialogs in light and dark', async () => {
  const { page, errors } = await openPage(browser, bridge.url);
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const screen of ['load', 'manage', 'read', 'phone', 'locked', 'noexport', 'export', 'done']) {
      await page.evaluate((s) => show(s), screen);
      await shot(page, `screen-${screen}-${scheme}`);
    }
    await page.evaluate(() => show('load'));
    for (const dialog of ['privacyDialog', 'fdaDialog', 'confirmDialog']) {
      await page.evaluate((d) => {
        if (d === 'confirmDialog') confirmAction({ title: 'Delete the pull from Mar 5, 2024?', text: 'This removes the 1.2 GB copy.', yes: 'Delete pull' });
        else document.getElementById(d).showModal();
      }, dialog);
      await shot(page, `dialog-${dialog}-${scheme}`);
      await page.keyboard.press('Escape');
    }
  }
  assert.deepEqual(errors, []);
  await page.close();
});
