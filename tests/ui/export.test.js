// Demo mode, reset and the update banner in Chromium against the development bridge.
// Commands not answered by the bridge are answered in their place where the test needs it.
'use strict';
const { test, before, after } = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const assert = require('node:assert/strict');
const { makeData, startBridge, launch, openPage, shot, eventually, until, settled, text } = require('./harness');

let data;
let browser;
const bridges = [];

before(async () => {
  data = makeData();
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  for (const b of bridges) b.stop();
});

async function fresh() {
  const b = await startBridge({});
  bridges.push(b);
  return b;
}

const waitFor = (cond) => settled(cond, 'waited in vain');

test('demo mode: samples to add, the user\'s merges and export choices put aside and back, and the reset link hidden meanwhile', async () => {
  const bridge = await fresh();
  const { page, errors } = await openPage(browser, bridge.url);
  await until(page, () => state.started === true);
  await page.evaluate(() => { state.mergePairs = [['+1', '+2']]; state.savedExports = [{ id: 'mine' }]; });
  await page.evaluate(() => { document.getElementById('oMyName').value = 'Sam'; });
  const choices = () => page.evaluate(() => [state.pIncludeGroups, ...['pIncludeGroups', 'oMyName', 'fDirection', 'oTitle'].map((id) => {
    const el = document.getElementById(id);
    return el.type === 'checkbox' ? el.checked : el.value;
  }), [...document.querySelectorAll('input[name="fmt"]:checked')].map((b) => b.value)]);
  const own = await choices();
  await page.click('#demoBtn');
  await until(page, () => state.demo && state.sources.length > 0);
  // The state changes before the redraw that follows it.
  await page.waitForSelector('#historyPanel', { state: 'hidden' });
  await eventually(async () => assert.equal(await text(page, '#demoBtn'), 'Exit demo'));
  await eventually(async () => assert.equal(await page.isHidden('#resetBtn'), true));
  await eventually(async () => assert.equal(await page.isVisible('#demoBanner'), true));
  await eventually(async () => assert.equal(await page.isHidden('#realAdd'), true));
  await eventually(async () => assert.equal(await page.isHidden('#historyPanel'), true));
  await eventually(async () => assert.equal(await page.isVisible('#demoSources'), true));
  await eventually(async () => assert.deepEqual(await page.evaluate(() => state.mergePairs), []));
  const adds = await eventually(async () => {
    const got = await page.$$eval('#demoList [data-demo-add]', (b) => b.length);
    assert.ok(got >= 1);
    return got;
  });
  await page.click('#demoList [data-demo-add]');
  await until(page, (n) => document.querySelectorAll('#demoList [data-demo-add]').length === n - 1, adds);
  // A saved export of the demo, opened, sets choices of its own.
  await page.evaluate(() => {
    state.savedExports = [{ id: 'demo', name: 'Demo', runs: [], people: [], chats: [], datePreset: 'all', senders: [], leftOut: [], labels: {},
      fields: { pIncludeGroups: true, oMyName: 'Demo me', fDirection: 'sent' }, formats: ['txt'] }];
    return openSavedExport('demo');
  });
  assert.deepEqual(await choices(), [true, true, 'Demo me', 'sent', 'Sample export (demo data)', ['txt']]);
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await shot(page, `demo-data-${scheme}`, { full: true });
  }
  await page.emulateMedia({ colorScheme: 'light' });
  // A restart keeps the user's own record aside, not the demo's.
  await page.evaluate(() => { state.mergePairs = [['demo', 'only']]; });
  await page.click('#demoReset');
  await until(page, () => state.mergePairs.length === 0 && !document.getElementById('demoBtn').disabled);
  await page.click('#demoBtn');
  await until(page, () => !state.demo);
  await eventually(async () => assert.deepEqual(await page.evaluate(() => [state.mergePairs, state.savedExports]), [[['+1', '+2']], [{ id: 'mine' }]]));
  assert.deepEqual(own, [false, false, 'Sam', 'all', 'Message export', ['pdf', 'csv']]);
  assert.deepEqual(await choices(), own);
  await eventually(async () => assert.equal(await page.isVisible('#resetBtn'), true));
  await eventually(async () => assert.equal(await text(page, '#demoBtn'), 'Demo mode'));
  assert.deepEqual(errors, []);
  await page.close();
});

test('reset: the list of what goes is shown before the button, a failure is said, nothing saved offers only Close', async () => {
  const bridge = await fresh();
  let release;
  const stored = new Promise((r) => { release = r; });
  const { page } = await openPage(browser, bridge.url, {
    stubs: {
      reset_stored: () => stored.then(() => ({ mac_pulls: 2, saved_iphone_pulls: 1, iphone_copies: 0, change_logs: 1, logged_messages: 3, protected: false, merges: 4, saved_exports: 0, owners: 1, bytes: 2.5e9,
        found_while_locked: [{ path: '/home/ann/.local/share/com.larkspire.threadkeep/Unlocked (found while locked)', bytes: 3.2e6 }] })),
      reset_app: { error: 'Wait for the pull or export in progress to finish.' },
    },
  });
  await until(page, () => state.started === true);
  await page.click('#resetBtn');
  await until(page, () => document.getElementById('resetDialog').open);
  await eventually(async () => assert.equal(await page.$$eval('#resetActions #resetYes', (b) => b.length), 0, 'no delete button before the list'));
  release();
  await until(page, () => document.getElementById('resetYes'));
  await eventually(async () => assert.deepEqual(await page.$$eval('#resetBody li', (l) => l.map((x) => x.textContent)), [
    '2 pulls from this computer', '1 saved iPhone pull', '1 change log, keeping 3 messages no longer in a newer pull',
    '4 decisions about people', 'The owner set for 1 device', '2.5 GB in total',
    '/home/ann/.local/share/com.larkspire.threadkeep/Unlocked (found while locked) (3.2 MB)',
  ]));
  await eventually(async () => assert.match(await text(page, '#resetFound'), /^Kept: a folder of your own files, found where the encrypted store opens\. The reset leaves it in the app's folder:$/));
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await shot(page, `reset-${scheme}`);
  }
  await page.click('#resetYes');
  await until(page, () => !document.getElementById('resetError').hidden);
  await eventually(async () => assert.equal(await text(page, '#resetError'), 'Wait for the pull or export in progress to finish.'));
  await eventually(async () => assert.equal(await page.$eval('#resetYes', (b) => b.disabled), false));
  await page.keyboard.press('Escape');
  await page.close();

  // Done, but a copy made for reading is still there: the page reloads as after any reset and says
  // so beside the lock, without the sentence of a lock turned off by a recovery.
  const left = 'The reset is done, but a copy made for reading could not be deleted and can still be read: '
    + '/tmp/tk-decrypted-7-0. Close what uses it; Threadkeep deletes it when it next starts.';
  const done = await openPage(browser, bridge.url, {
    lock: { on: false, open: false }, stubs: { reset_stored: { mac_pulls: 1, bytes: 1e6 }, reset_app: { error: left } },
  });
  await until(done.page, () => state.started === true);
  await done.page.evaluate(() => { window.readBeforeTheReset = true; });
  await done.page.click('#resetBtn');
  await until(done.page, () => document.getElementById('resetYes'));
  await done.page.click('#resetYes');
  await eventually(async () => assert.equal(await text(done.page, '#lockNoteText'), left));
  await eventually(async () => assert.equal(await done.page.evaluate(() => window.readBeforeTheReset), undefined));
  await eventually(async () => assert.equal(await done.page.evaluate(() => document.getElementById('resetDialog').open), false));
  await done.page.close();

  const empty = await openPage(browser, bridge.url, { stubs: { reset_stored: { mac_pulls: 0, bytes: 0 } } });
  await until(empty.page, () => state.started === true);
  await empty.page.click('#resetBtn');
  await until(empty.page, () => /nothing saved/.test(document.getElementById('resetBody').textContent));
  await eventually(async () => assert.deepEqual(await empty.page.$$eval('#resetActions button', (b) => b.map((x) => x.textContent)), ['Close']));
  await empty.page.close();
});

test('the update banner: offered, put off for this visit, and a failed install says why', async () => {
  const bridge = await fresh();
  const { page } = await openPage(browser, bridge.url, {
    stubs: { update_check: { version: '0.2.0', current: '0.1.0', notes: 'Faster <b>PDF</b>.' }, update_install: { error: 'The signature does not match.' } },
  });
  await until(page, () => state.started === true);
  // The dev bridge has no updater; the check runs as the window runs it.
  await page.evaluate(async () => { api.mode = 'app'; await checkUpdates(); });
  await eventually(async () => assert.equal(await text(page, '#updateText'), 'Threadkeep 0.2.0 is available (you have 0.1.0). Faster <b>PDF</b>.'));
  await shot(page, 'update-light');
  await page.evaluate(() => onUpdateProgress([5, null]));
  await eventually(async () => assert.equal(await text(page, '#updateText'), 'Downloading the update…'));
  await page.click('#updateInstall');
  await until(page, () => /could not be installed/.test(document.getElementById('updateText').textContent));
  await eventually(async () => assert.equal(await text(page, '#updateText'), 'The update could not be installed: The signature does not match.'));
  await page.click('#updateLater');
  await page.evaluate(async () => { await checkUpdates(); });
  await eventually(async () => assert.equal(await page.isHidden('#updateBanner'), true));
  await page.close();

  // A newer version appears between the banner and the click: the shown one is asked for, refused,
  // and the banner shows the new one, which the next click installs.
  let offered = '0.2.0';
  const asked = [];
  const site = await openPage(browser, bridge.url, {
    stubs: {
      update_check: () => ({ version: offered, current: '0.1.0', notes: null }),
      update_install: (args) => {
        asked.push(args.version);
        if (args.version !== offered) return { error: 'A newer version appeared since this one was shown. Nothing was installed.' };
        return null;
      },
    },
  });
  await until(site.page, () => state.started === true);
  await site.page.evaluate(async () => { api.mode = 'app'; await checkUpdates(); });
  await eventually(async () => assert.equal(await text(site.page, '#updateText'), 'Threadkeep 0.2.0 is available (you have 0.1.0).'));
  offered = '0.3.0';
  await site.page.click('#updateInstall');
  await eventually(async () => assert.equal(await text(site.page, '#updateText'),
    'A newer version appeared since this one was shown. Nothing was installed. Threadkeep 0.3.0 is available (you have 0.1.0).'));
  await shot(site.page, 'update-newer');
  await site.page.click('#updateInstall');
  await eventually(async () => assert.deepEqual(asked, ['0.2.0', '0.3.0']));
  await site.page.close();
});

// A stored list holding items the page cannot list (written by something else, or damaged): the
// Export screen still draws, lists the readable saved export and names each item it left out.
test('saved exports: a stored item that cannot be read is named and the Export screen still draws', async () => {
  const bridge = await fresh();
  const app = path.join(bridge.home, 'data', 'com.larkspire.threadkeep');
  fs.mkdirSync(app, { recursive: true, mode: 0o700 });
  const court = { id: 'e1', name: 'Court', created: '2024-07-01T09:00:00.000Z', updated: '2024-07-01T09:00:00.000Z', runs: [], people: [], chats: [],
    datePreset: 'all', fields: {}, formats: ['pdf'], senders: [], leftOut: [], labels: {} };
  const items = [null, 7, court, { id: 'e2', name: 'Old\u202E' + 'x'.repeat(60), runs: 'none' }, { id: 'e3', name: 'Bad formats', runs: [], formats: 5 }];
  fs.writeFileSync(path.join(app, 'exports.json'), JSON.stringify({ items }), { mode: 0o600 });
  const { page, errors } = await openPage(browser, bridge.url);
  await until(page, () => state.started === true);
  await page.evaluate(async (dir) => {
    const reply = await api.invoke('open_source', { source: { kind: 'iphone_backup', backup_dir: dir, device: null }, add: true, load: null });
    for (const d of reply.owners_missing || []) await api.invoke('set_owner', { deviceKey: d.key, device_key: d.key, owner: { mine: true, name: 'Me', handles: [] } });
    await applyOpened(await api.invoke('remove_source', { index: 999999999 }));
  }, data.demo.today);
  await until(page, () => state.sources.length > 0 && state.people);
  await page.click('#nav-exports');
  await until(page, () => state.screen === 'export');
  await eventually(async () => assert.deepEqual(await page.$$eval('#savedBar .saved-row b', (l) => l.map((x) => x.textContent)), ['Court']));
  await eventually(async () => assert.equal(await text(page, '#savedNote'),
    '4 saved exports could not be read and are not listed: item 1, item 2, \u2068Old\u202E' + 'x'.repeat(36) + '…\u2069, \u2068Bad formats\u2069. Saving the list again leaves them out and keeps the list as it was beside it, in exports.json.damaged.'));
  await shot(page, 'saved-unreadable-items');
  await page.click('[data-open-saved="e1"]');
  await until(page, () => state.savedOpen === 'e1');
  await eventually(async () => assert.equal(await page.inputValue('#savedName'), 'Court'));
  assert.deepEqual(errors, []);
  await page.close();
});
