// The Data flow in Chromium against the development bridge: this computer's card with a real pull
// from a fixture home, copied files and backups, owners, backup passwords, the phone copy, the pull
// history with change logs, and the password lock. Commands the test must steer (phones, saved
// pulls, passwords) are answered in place of the bridge.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { makeData, startBridge, launch, openPage, shot, stub, eventually, until, settled, text } = require('./harness');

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

// A bridge of its own for each test: the workspace and the pulls live in the bridge.
async function fresh() {
  const b = await startBridge({ TK_TEST_LIBRARY: data.hostile_library, TK_TEST_HOME: data.home });
  bridges.push(b);
  return b;
}

const hidden = (page, sel) => page.$eval(sel, (e) => e.hidden || e.closest('[hidden]') !== null);
const started = (page) => until(page, () => state.started === true);
// Waits for something on the test's side (what was sent, a stub's state).
const waitFor = (cond) => settled(cond, 'waited in vain');

async function answerConfirm(page, yes) {
  await until(page, () => document.getElementById('confirmDialog').open);
  const title = await text(page, '#confirmTitle');
  await page.click(yes ? '#confirmYes' : '#confirmNo');
  return title;
}

test('this computer: scan, choose, pull with progress, then the pull in the card, history and table', async () => {
  const bridge = await fresh();
  const { page, errors, sent } = await openPage(browser, bridge.url);
  await started(page);
  await eventually(async () => assert.equal(await text(page, '#macStatus'), 'Readable'));
  await eventually(async () => assert.equal(await text(page, '#macText'), 'No data pulled yet.'));
  await eventually(async () => assert.deepEqual(await page.$$eval('#macButtons button', (b) => b.map((x) => x.textContent)), ['Start a new pull']));
  for (const sel of ['#macLast', '#macGlance', '#macSeeAll']) await eventually(async () => assert.equal(await hidden(page, sel), true, sel));
  await shot(page, 'data-empty-light', { full: true });

  await page.click('#macButtons button');
  await until(page, () => Array.isArray(state.macScan));
  await eventually(async () => assert.deepEqual(await page.$$eval('#macButtons button', (b) => b.map((x) => x.textContent)), ['Pull selected', 'Check again']));
  // Unticking Messages turns Attachments off with it; nothing else usable means nothing to pull.
  await page.uncheck('#macTypes [data-choice="messages"]');
  await eventually(async () => assert.equal(await page.$eval('#macTypes [data-choice="attachments"]', (b) => b.disabled), true));
  await eventually(async () => assert.equal(await page.$eval('#macPullBtn', (b) => b.disabled), true));
  await page.check('#macTypes [data-choice="messages"]');
  await eventually(async () => assert.equal(await page.$eval('#macPullBtn', (b) => b.disabled), false));
  await page.emulateMedia({ colorScheme: 'dark' });
  await shot(page, 'data-scan-dark', { full: true });
  await page.emulateMedia({ colorScheme: 'light' });

  await page.click('#macPullBtn');
  await until(page, () => !state.macPulling && state.mac && state.mac.pulls.length === 1);
  const pull = sent.find(([name]) => name === 'mac_pull')[1];
  assert.deepEqual(pull.choice, { messages: true, calls: false, contacts: false, whatsapp: false, attachments: false });
  await until(page, () => /today/.test(document.getElementById('macLast').textContent));
  await until(page, () => /12/.test(document.getElementById('macGlance').textContent));
  await eventually(async () => assert.match(await text(page, '#historyList'), /This computer, pull 1/));
  await eventually(async () => assert.equal(await text(page, '#macSeeAll'), 'Manage this pull'));
  // The pull is then added to what is loaded; a failure says its sentence on the card.
  await until(page, () => !state.loadingNow);
  const loaded = await page.evaluate(() => state.sources.length);
  if (loaded) assert.equal(await hidden(page, '#macLoaded'), false);
  else assert.equal(await text(page, '#macError'), 'Command mac_open not found');
  await shot(page, 'data-pulled-light', { full: true });

  const progress = await page.evaluate(() => {
    const out = [];
    document.getElementById('macBar').parentElement.hidden = false;
    onMacPullProgress([5e6, 1e7]);
    out.push([document.getElementById('macProgress').textContent, document.getElementById('macBar').style.width]);
    onMacPullProgress([0, 0]);
    out.push([document.getElementById('macProgress').textContent, document.getElementById('macBar').style.width]);
    document.getElementById('macBar').parentElement.hidden = true;
    return out;
  });
  assert.deepEqual(progress, [['Copied 5.0 MB of 10 MB', '50%'], ['Comparing with your last pull…', '0%']]);

  await page.click('#macSeeAll [data-history="mac"]');
  await until(page, () => document.querySelectorAll('#historyBody table.pulls tbody tr').length >= 1);
  await until(page, () => !/Counting/.test(document.getElementById('historyBody').textContent));
  await eventually(async () => {
    const heads = await page.$$eval('#historyBody thead th', (t) => t.map((x) => x.textContent));
    assert.deepEqual(heads, ['Pull', 'Pulled', 'Size', 'Messages', 'Attachments', 'Calls', 'Contact names', 'WhatsApp', 'Since the pull before', '']);
    const row = await page.$$eval('#historyBody tbody tr:last-child td', (t) => t.map((x) => x.textContent.trim()));
    assert.equal(row[0], '1');
    assert.equal(row[3], '12');
    assert.equal(row[5], 'Not pulled');
    assert.equal(row[8], 'First pull');
  });
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await shot(page, `data-mac-table-${scheme}`);
  }
  await page.keyboard.press('Escape');
  assert.deepEqual(errors, []);
  await page.close();
});

// The folder of the copies of this computer below the bridge's home, once a pull has made it.
function macPullsFolder(home) {
  for (const entry of fs.readdirSync(home, { recursive: true, withFileTypes: true })) {
    if (entry.isDirectory() && entry.name === 'MacPulls') return path.join(entry.parentPath, entry.name);
  }
  throw new Error('no MacPulls folder below ' + home);
}

test('this computer: a pull whose changes since the last pull cannot be recorded is kept and says so', async () => {
  const bridge = await fresh();
  const { page, errors } = await openPage(browser, bridge.url);
  await started(page);
  const pull = async (count) => {
    await eventually(async () => assert.equal(await page.$eval('#macButtons button', (b) => b.textContent), 'Start a new pull'));
    await page.click('#macButtons button');
    await until(page, () => Array.isArray(state.macScan));
    await eventually(async () => assert.equal(await page.$eval('#macPullBtn', (b) => b.disabled), false));
    await page.click('#macPullBtn');
    await until(page, (n) => !state.macPulling && state.mac && state.mac.pulls.length === n && !state.loadingNow, count);
  };
  await pull(1);
  await eventually(async () => assert.equal(await hidden(page, '#macWarning'), true));
  // A file where the change logs' folder goes.
  fs.writeFileSync(path.join(macPullsFolder(bridge.home), 'changes'), 'in the way');
  await pull(2);
  await eventually(async () => {
    assert.match(await text(page, '#macWarning'), /^The copy was made, but what changed since the previous copy could not be recorded: /);
    assert.equal(await hidden(page, '#macWarning'), false);
  });
  for (const [width, height] of [[900, 700], [1400, 900]]) {
    await page.setViewportSize({ width, height });
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.$eval('#macWarning', (e) => e.scrollIntoView({ block: 'center' }));
      await shot(page, `data-mac-warning-${width}-${scheme}`);
    }
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('a copied chat.db: loaded block, record table, owner, and removal that asks first', async () => {
  const bridge = await fresh();
  const { page, errors, sent } = await openPage(browser, bridge.url);
  await started(page);
  page.once('dialog', (d) => d.accept(data.hostile_library + '/chat.db'));
  await page.click('#pickDb');
  await until(page, () => state.sources.length === 1 && !state.loadingNow);
  assert.equal(sent.find(([n]) => n === 'open_source')[1].add, false);

  // A device without an owner is asked for at once (before the loading ends); a file whose owner is
  // not needed can be told anyway.
  await page.evaluate(() => { if (!document.getElementById('ownerDialog').open) askOwner(state.devices[0]); });
  await page.check('input[name="ownerMine"][value="no"]');
  await page.click('#ownerSave');
  await eventually(async () => assert.equal(await text(page, '#ownerError'), "Enter the owner's name."));
  assert.equal(sent.filter(([n]) => n === 'set_owner').length, 0);
  await page.fill('#ownerName', 'Ann <b>Lee</b>');
  await page.fill('#ownerHandles', ' +1 555 0100 , , ann@example.com ');
  await eventually(async () => assert.equal(await hidden(page, '#ownerError'), true));
  await page.click('#ownerSave');
  await until(page, () => !document.getElementById('ownerDialog').open);
  const owner = sent.find(([n]) => n === 'set_owner')[1];
  assert.equal(owner.deviceKey, owner.device_key);
  assert.deepEqual(owner.owner, { mine: false, name: 'Ann <b>Lee</b>', handles: ['+1 555 0100', 'ann@example.com'] });

  await until(page, () => /Added Messages/.test(document.getElementById('fileLoaded').textContent));
  await eventually(async () => assert.match(await text(page, '#fileLoaded'), /1 source, 4 entries in all/));
  await eventually(async () => assert.equal(await text(page, '#loadedSummary'), 'Messages from 1 device.'));
  await eventually(async () => {
    const head = await page.$$eval('#recordTable thead th', (t) => t.map((x) => x.textContent));
    assert.equal(head.length, 3, 'one device: no Total column');
    assert.match(head[2], /Ann <b>Lee<\/b>, /);
  });
  await eventually(async () => assert.equal(await page.$$eval('#recordTable thead b', (b) => b.length), 0));
  // The overview statistics answer now, so the status counts entries.
  await until(page, () => !!state.stats);
  await eventually(async () => assert.equal(await page.evaluate(() => document.querySelector('#nav-load .flow-status').textContent), '4 entries loaded'));
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await shot(page, `data-file-loaded-${scheme}`, { full: true });
  }

  // The owner link of the record reopens the question with what was set.
  await page.click('#recordTable [data-owner]');
  await until(page, () => document.getElementById('ownerDialog').open);
  await eventually(async () => assert.equal(await page.inputValue('#ownerName'), 'Ann <b>Lee</b>'));
  await eventually(async () => assert.equal(await page.inputValue('#ownerHandles'), '+1 555 0100, ann@example.com'));
  // The focus is on the answer given, so Space there keeps it rather than flipping it to "Mine".
  await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement.outerHTML), '<input type="radio" name="ownerMine" value="no" checked="">'));
  await page.keyboard.press('Space');
  assert.deepEqual(await page.$$eval('input[name="ownerMine"]', (r) => r.map((x) => x.checked)), [false, true]);
  await page.keyboard.press('Escape');

  await page.click('#fileLoaded [data-remove]');
  assert.equal(await answerConfirm(page, false), 'Remove this from Loaded?');
  await eventually(async () => assert.equal(await page.evaluate(() => state.sources.length), 1));
  // Removed all the same while a copy made for reading could not be deleted: the page says so and
  // takes what is open now from the bridge.
  const left = 'A copy made for reading could not be deleted and can still be read: /tmp/tk-vault-1-0. Close what uses it; Threadkeep deletes it when it next starts.';
  await page.route('**/invoke/remove_source', async (route) => {
    if (JSON.parse(route.request().postData() || '{}').index > 1e6) return route.continue();
    await route.fetch();
    return route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: left }) });
  });
  await page.click('#fileLoaded [data-remove]');
  await answerConfirm(page, true);
  await until(page, () => document.getElementById('loadedSummary').textContent === 'Nothing loaded yet.');
  await eventually(async () => assert.equal(await text(page, '#startError'), left));
  await eventually(async () => assert.equal(await hidden(page, '#startError'), false));
  await eventually(async () => assert.equal(await hidden(page, '#fileLoaded'), true));
  await eventually(async () => assert.equal(await text(page, '#loadedSummary'), 'Nothing loaded yet.'));
  assert.deepEqual(errors, []);
  await page.close();
});

test('an iPhone backup chosen by hand: what it holds first, then the chosen kinds, and the rest offered', async () => {
  const bridge = await fresh();
  const rows = [
    { key: 'messages', count: 40, first: '2024-01-02T10:00:00Z', last: '2024-03-02T10:00:00Z' },
    { key: 'attachments', count: 0 },
    { key: 'calls', count: 3 },
    { key: 'contacts', count: 5 },
  ];
  // The counts arrive only when the test lets them.
  let release;
  const counted = new Promise((r) => { release = r; });
  const { page, errors, sent } = await openPage(browser, bridge.url, {
    stubs: {
      backup_contents: () => counted.then(() => rows),
      backup_apps: { messages: true, whatsapp: false, calls: true, voicemail: false, encrypted: false },
    },
  });
  await started(page);
  page.once('dialog', (d) => d.accept(data.demo.today));
  await page.click('#pickBackup');
  await until(page, () => document.getElementById('appDialog').open);
  await eventually(async () => assert.equal(await text(page, '#appChips'), 'Counting…'));
  await eventually(async () => assert.equal(await page.$eval('#appLoad', (b) => b.disabled), true));
  release();
  await until(page, () => document.querySelector('#appChips [data-app]'));
  // Attachments with a count of 0 are not a choice; contact names alone load nothing.
  await eventually(async () => assert.deepEqual(await page.$$eval('#appChips [data-app]', (b) => b.map((x) => x.dataset.app)), ['messages', 'calls', 'contacts']));
  await page.uncheck('#appChips [data-app="messages"]');
  await page.uncheck('#appChips [data-app="calls"]');
  await eventually(async () => assert.equal(await page.$eval('#appLoad', (b) => b.disabled), true));
  await page.check('#appChips [data-app="messages"]');
  await page.emulateMedia({ colorScheme: 'dark' });
  await shot(page, 'data-whats-in-copy-dark');
  await page.emulateMedia({ colorScheme: 'light' });
  await shot(page, 'data-whats-in-copy-light');
  await page.click('#appLoad');
  await until(page, () => state.sources.length === 1 && !state.loadingNow);
  const open = sent.find(([n]) => n === 'open_source')[1];
  assert.equal(open.source.kind, 'iphone_backup');
  assert.deepEqual(open.load, { attachments: true, contacts: true });
  await until(page, () => document.getElementById('offerRest'));
  await eventually(async () => assert.equal(await text(page, '#offerRest'), 'Also add Calls from this iPhone copy'));
  // A backup chosen by hand stays under the copied-files card.
  await eventually(async () => assert.equal(await hidden(page, '#fileLoaded'), false));
  await page.evaluate(() => { if (document.getElementById('ownerDialog').open) document.getElementById('ownerDialog').close(); });
  await page.click('#offerRest');
  await until(page, () => state.sources.length === 2 && !state.loadingNow);
  await eventually(async () => assert.equal(await page.$('#offerRest'), null));
  assert.deepEqual(errors, []);
  await page.close();
});

test('an encrypted backup: a wrong password stays to be corrected, the right one is emptied and the copy opens', async () => {
  const bridge = await fresh();
  const enc = '/nowhere/encrypted-backup';
  const { page, errors, sent } = await openPage(browser, bridge.url, {
    stubs: {
      backup_apps: ({ backupDir }) => ({ messages: true, whatsapp: false, calls: false, voicemail: false, encrypted: backupDir === enc }),
      backup_contents: [{ key: 'messages', count: 12 }],
      unlock_folder: ({ password }) => new Promise((resolve) => setTimeout(() => resolve(password === 'right horse'
        ? data.demo.march : { error: 'That password is not right.' }), 200)),
    },
  });
  await started(page);
  page.once('dialog', (d) => d.accept(enc));
  await page.click('#pickBackup');
  await until(page, () => document.getElementById('pwDialog').open);
  await eventually(async () => assert.equal(await page.inputValue('#pwInput'), ''));
  await eventually(async () => assert.equal(await text(page, '#pwStatus'), 'Unlocking takes a few seconds.'));
  await eventually(async () => assert.equal(await hidden(page, '#pwKeep'), true));

  await page.fill('#pwInput', 'wrong');
  await page.click('#pwUnlock');
  const progress = await page.evaluate(() => {
    onUnlockProgress(['Decrypting', 3, 1200]);
    const counted = document.getElementById('pwStatus').textContent;
    onUnlockProgress(['Checking', 0, 0]);
    return [counted, document.getElementById('pwStatus').textContent,
      document.getElementById('pwProgress').parentElement.classList.contains('indeterminate')];
  });
  assert.deepEqual(progress, ['Decrypting: 3 of 1,200', 'Checking…', true]);
  await until(page, () => !document.getElementById('pwError').hidden);
  await eventually(async () => assert.equal(await text(page, '#pwError'), 'That password is not right.'));
  await eventually(async () => assert.equal(await page.inputValue('#pwInput'), 'wrong'));
  await shot(page, 'data-password-light');

  await page.fill('#pwInput', 'right horse');
  await page.click('#pwUnlock');
  await until(page, () => !document.getElementById('pwDialog').open);
  await eventually(async () => assert.equal(await page.inputValue('#pwInput'), ''));
  const unlock = sent.filter(([n]) => n === 'unlock_folder').pop()[1];
  assert.equal(unlock.backupDir, enc);
  assert.equal(unlock.backup_dir, enc);
  assert.equal(unlock.types, null);

  // Reopening the dialog never shows an earlier password.
  await page.evaluate(() => askPassword('/x', null, false));
  await eventually(async () => assert.equal(await page.inputValue('#pwInput'), ''));
  await page.keyboard.press('Escape');

  // The copy opens only once its files are decrypted, which takes seconds.
  await until(page, () => document.querySelector('#appChips [data-app]'));
  await page.click('#appLoad');
  await until(page, () => state.sources.length === 1 && !state.loadingNow);
  await eventually(async () => assert.equal(await page.evaluate(() => cardOf(state.sources[0])), 'file'));
  await eventually(async () => assert.equal(await page.evaluate(() => JSON.stringify(localStorage).includes('right horse')), false));
  assert.deepEqual(errors, []);
  await page.close();
});

test('the phone: card states, the copy with its checklist, and cancel offers the choices again', async () => {
  const bridge = await fresh();
  let finish;
  // Once set, a listing hangs, as one held by a phone slow to answer.
  let hang = false;
  const { page, errors, sent } = await openPage(browser, bridge.url, {
    stubs: {
      list_phones: () => (hang ? new Promise(() => {})
        : [{ udid: 'U1', info: { name: 'Anna’s iPhone', model: 'iPhone 15', ios_version: '17.4' } }]),
      start_backup: () => new Promise((resolve) => { finish = resolve; }),
    },
  });
  await started(page);
  await until(page, () => document.getElementById('srcPhone').textContent === 'Pull from Anna’s iPhone');
  await eventually(async () => assert.equal(await hidden(page, '#phoneHint'), true));
  await eventually(async () => assert.equal(await text(page, '#nav-load .flow-status'), 'iPhone plugged in'));
  await page.click('#srcPhone');
  await until(page, () => !document.getElementById('phoneChoices').hidden);
  await eventually(async () => assert.match(await text(page, '#phoneList'), /Anna’s iPhone\s+iPhone 15 · iOS 17\.4/));
  for (const key of ['messages', 'calls', 'voicemail', 'whatsapp']) await page.uncheck(`[data-keep="${key}"]`);
  await eventually(async () => assert.equal(await page.$eval('#startBackup', (b) => b.disabled), true, 'contact names alone load nothing'));
  await page.check('[data-keep="messages"]');
  await page.check('input[name="keep"][value="yes"]');
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await shot(page, `phone-choices-${scheme}`, { full: true });
  }
  await page.emulateMedia({ colorScheme: 'light' });

  await page.click('#startBackup');
  await until(page, () => !document.getElementById('backupProgress').hidden);
  // One pull at a time: the card's button stays off while the copy runs, also after the card is looked at again.
  await eventually(async () => assert.equal(await page.$eval('#srcPhone', (b) => b.disabled), true));
  await page.evaluate(() => renderPhoneCard([{ udid: 'U1', info: { name: 'Anna’s iPhone' } }]));
  await eventually(async () => assert.equal(await page.$eval('#srcPhone', (b) => b.disabled), true));
  const start = sent.find(([n]) => n === 'start_backup')[1];
  assert.deepEqual(start, { udid: 'U1', mode: 'messages_only', keep: true,
    types: { messages: true, whatsapp: false, calls: false, voicemail: false, contacts: true } });
  await eventually(async () => assert.deepEqual(await page.$$eval('nav .flow', (b) => b.map((x) => x.disabled)), [false, true, true, true]));
  // "Look again" during the copy lists the phones, but offers no second start.
  await page.click('#phoneRescan');
  await until(page, () => document.querySelector('#phoneList input[name="phonePick"]') !== null);
  assert.equal(await hidden(page, '#phoneChoices'), true);
  // Back on Data, the copy is reached again through Data, where its status shows.
  await page.click('#screen-phone [data-go="load"]');
  await until(page, () => state.screen === 'load');
  await page.click('#nav-load');
  await until(page, () => state.screen === 'phone');
  await eventually(async () => assert.equal(await hidden(page, '#backupProgress'), false));

  const lines = await page.evaluate(() => {
    const states = () => [...document.querySelectorAll('#bpChecklist li')].map((li) => li.className);
    onBackupProgress({ phase: 'Copying files', elapsed_s: 75, bytes_done: 5e6, bytes_total_est: 1e7, eta_s: 60,
      messages_received: true, contacts_received: false });
    const first = [document.getElementById('bpDetail').textContent, document.getElementById('bpBar').style.width, states()];
    // A later report without numbers keeps what was reached.
    onBackupProgress({ phase: 'Copying files', elapsed_s: 80, bytes_done: 0, bytes_total_est: 0, eta_s: null,
      messages_received: false, contacts_received: false });
    return [first, [document.getElementById('bpDetail').textContent, states()]];
  });
  assert.deepEqual(lines[0], ['1 min 15 s elapsed · 5.0 MB of about 10 MB · about 1 min 00 s left', '50%', ['done', 'active', 'done', '']]);
  assert.deepEqual(lines[1], ['1 min 20 s elapsed', ['done', '', 'done', '']]);
  await shot(page, 'phone-copying-light', { full: true });

  hang = true;
  await page.click('#cancelBackup');
  await waitFor(() => typeof finish === 'function');
  // The click's request reaches the stub a moment later.
  await waitFor(() => sent.some(([n]) => n === 'cancel_backup'));
  // The stub answers only when the test lets it: the copy then ends with the cancel's sentence.
  await page.unroute('**/invoke/start_backup');
  finish({ error: 'The copy was cancelled.' });
  await until(page, () => document.getElementById('backupProgress').hidden);
  await eventually(async () => assert.equal(await text(page, '#phoneError'), 'The copy was cancelled.'));
  // Why the copy ended is in view, not below the choices shown again.
  await eventually(async () => assert.ok(await page.$eval('#phoneError', (e) => e.getBoundingClientRect().bottom <= window.innerHeight), 'the sentence is in view'));
  // The card offers a pull again at once, though the listing after the copy hangs.
  await until(page, () => !document.getElementById('srcPhone').disabled);
  await eventually(async () => assert.equal(await hidden(page, '#phoneChoices'), false));
  await eventually(async () => assert.deepEqual(await page.$$eval('nav .flow', (b) => b.map((x) => x.disabled)), [false, false, false, false]));
  assert.deepEqual(errors, []);
  await page.close();
});

// A listing that hangs (a phone slow to answer, until the listing's own deadline) holds one request:
// "Look again" and the watch join it rather than queue more, and the page stays usable meanwhile.
// When it ends, a phone that did not answer shows as plugged in, saying so.
test('the phone: a hanging listing is one request, the page stays usable, a silent phone says so', async () => {
  const bridge = await fresh();
  const silent = 'This iPhone does not answer. Unlock it, tap Trust if it asks, or reconnect the cable.';
  let answered = false;
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const { page, errors } = await openPage(browser, bridge.url, {
    stubs: {
      list_phones: () => {
        if (!answered) {
          answered = true;
          return [{ udid: 'U1', info: { name: 'Anna’s iPhone' }, note: null }];
        }
        return held;
      },
    },
  });
  await started(page);
  await until(page, () => document.getElementById('srcPhone').textContent === 'Pull from Anna’s iPhone');
  await page.evaluate(() => {
    window.phoneListings = 0;
    const invoke = api.invoke;
    api.invoke = (name, args) => {
      if (name === 'list_phones') window.phoneListings += 1;
      return invoke(name, args);
    };
  });
  await page.click('#srcPhone');
  await until(page, () => window.phoneListings === 1 || state.phonesAsked != null);
  await eventually(async () => assert.equal(await text(page, '#phoneList'), 'Looking for iPhones…'));
  await page.click('#phoneRescan');
  await page.click('#phoneRescan');
  assert.ok(await page.evaluate(() => window.phoneListings <= 1), 'one listing at a time');
  await page.click('#screen-phone [data-go="load"]');
  await until(page, () => state.screen === 'load');
  await eventually(async () => assert.equal(await page.$eval('#srcPhone', (b) => b.disabled), false));

  release([{ udid: 'U1', info: { model: null, ios_version: null, name: null, udid: 'U1', serial: null }, note: silent }]);
  await until(page, () => document.getElementById('srcPhone').textContent === 'Pull from this iPhone');
  // The card says the phone does not answer, in place of the hint to plug one in.
  await eventually(async () => assert.equal(await text(page, '#phoneFailure'), silent));
  await eventually(async () => assert.equal(await hidden(page, '#phoneHint'), true));
  await page.click('#srcPhone');
  await until(page, () => !document.getElementById('phoneChoices').hidden);
  await eventually(async () => assert.match(await text(page, '#phoneList'), /iPhone\s+This iPhone does not answer\. Unlock it/));
  assert.deepEqual(errors, []);
  await page.close();
});

test('the phone: the copy\'s note is said, also before an encrypted copy asks for its password', async () => {
  const bridge = await fresh();
  const note = 'The backup arrived, but its record could not be written, so it cannot be saved with your pulls: Is a directory';
  const { page, errors } = await openPage(browser, bridge.url, {
    stubs: {
      list_phones: [{ udid: 'U1', info: { name: 'Anna’s iPhone' } }],
      start_backup: { backup_dir: '/b/U1', device: null, complete: true, stopped_early: false, note, encrypted: true },
    },
  });
  const said = [];
  page.on('dialog', (d) => { said.push(d.message()); d.accept(); });
  await started(page);
  await until(page, () => document.getElementById('srcPhone').textContent === 'Pull from Anna’s iPhone');
  await page.click('#srcPhone');
  await until(page, () => !document.getElementById('phoneChoices').hidden);
  await page.click('#startBackup');
  await until(page, () => document.getElementById('pwDialog').open);
  assert.deepEqual(said, [note]);
  assert.deepEqual(errors, []);
  await page.close();
});

test('pull history: phones numbered apart, a kept backup once, change log, and a deleted pull re-reads what is open', async () => {
  const bridge = await fresh();
  const now = Date.now();
  const ago = (days) => new Date(now - days * 86400000).toISOString();
  const summary = (id, older, counts) => ({ id, kind: 'messages', older_at: older, newer_at: older, added: 0, removed: 0, changed: 0, ...counts });
  const pulls = [
    { id: 'a2', info: { finished_at: ago(1), device: { udid: 'A', name: 'Anna' } }, bytes: 9e8, own_bytes: 2e8, messages: true, whatsapp: true, changes: [summary('log-a', ago(20), { removed: 501, added: 4 })] },
    { id: 'b2', info: { finished_at: ago(3), device: { udid: 'B', model: 'iPhone 12 (GSM)' } }, bytes: 5e8, own_bytes: 1e8, messages: true, whatsapp: false, changes: [summary('log-b', ago(40), { added: 2 })] },
    { id: 'a1', info: { finished_at: ago(20), device: { udid: 'A', name: 'Anna' } }, bytes: 8e8, own_bytes: 3e8, messages: true, whatsapp: false, changes: [] },
    { id: 'b1', info: { finished_at: ago(40), device: { udid: 'B', model: 'iPhone 12 (GSM)' } }, bytes: 4e8, own_bytes: 4e8, messages: true, whatsapp: false, changes: [] },
  ];
  const removed = Array.from({ length: 501 }, (_, i) => ({ chat_title: 'Chat <i>' + i + '</i>', date: ago(21), sender_label: 'Ben', text: i ? 'gone ' + i : '', attachments: [] }));
  const { page, errors, sent } = await openPage(browser, bridge.url, {
    stubs: {
      list_pulls: { pulls, usage: { pulls: 4, stored_bytes: 1e9, separate_copies_bytes: 2.6e9 } },
      find_backups: [
        { dir: '/b/kept', device: { key: 'iphone:A', label: 'Backup · Anna', info: {} }, last_backup: ago(20), encrypted: false, has_messages: true },
        { dir: '/b/undated', device: { key: 'iphone:C', label: 'Backup · Cleo', info: {} }, last_backup: null, encrypted: true, has_messages: true },
      ],
      change_log: { older_at: ago(20), newer_at: ago(1), added: 4, removed, changed: [] },
      change_log_delete: null,
      delete_pull: 123,
      open_pull: { error: 'Unlock first.' },
    },
  });
  await started(page);
  await eventually(async () => {
    const panel = await page.$$eval('#historyList .history-item b', (b) => b.map((x) => x.textContent.replace(/^.*? (📱|💻) /u, '')));
    assert.deepEqual(panel, ['Anna, pull 2', 'iPhone 12, pull 2', 'Anna, pull 1', 'iPhone 12, pull 1']);
  });
  await shot(page, 'data-history-light', { full: true });

  // Folding a day in the panel folds it in the dialog too.
  const firstDay = await eventually(async () => {
    const got = await page.$eval('#historyList .day-head', (b) => b.dataset.day);
    return got;
  });
  await page.click('#historyList .day-head');
  await eventually(async () => assert.equal(await page.$$eval('#historyList .history-item', (i) => i.length), 3));

  await page.click('#phoneSeeAll [data-history="iphone"]');
  await until(page, () => document.getElementById('historyDialog').open);
  await eventually(async () => assert.equal(await page.$eval(`#historyBody .day-head[data-day="${firstDay}"]`, (b) => b.getAttribute('aria-expanded')), 'false'));
  await page.click(`#historyBody .day-head[data-day="${firstDay}"]`);
  await eventually(async () => {
    const body = await text(page, '#historyBody');
    assert.match(body, /Cleo, date unknown/);
    assert.match(body, /2 new since/);
  });
  await eventually(async () => assert.match(await text(page, '#historyNote'), /^4 saved pulls take 1\.0 GB on this computer \(2\.6 GB as separate copies\)\./));
  await eventually(async () => assert.equal(await page.$$eval('#historyBody [data-log="log-b"]', (l) => l.length), 0, 'only added: plain text'));
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await shot(page, `data-history-dialog-${scheme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });

  await page.click('#historyBody [data-log="log-a"]');
  await until(page, () => document.getElementById('logDialog').open);
  await eventually(async () => assert.match(await text(page, '#logTitle'), /^Changes since /));
  await eventually(async () => assert.match(await text(page, '#logBody'), /501 messages no longer here, 0 changed, 4 new\./));
  await eventually(async () => assert.equal(await page.$$eval('#logBody .log-item', (i) => i.length), 500));
  await eventually(async () => assert.match(await text(page, '#logBody'), /Showing the first 500 of each\. Exports include them all\./));
  await eventually(async () => assert.equal(await page.$$eval('#logBody i', (i) => i.length), 0));
  await page.click('#logDelete');
  assert.equal(await answerConfirm(page, true), 'Delete this change log?');
  await waitFor(() => sent.some(([n]) => n === 'change_log_delete'));
  assert.deepEqual(sent.find(([n]) => n === 'change_log_delete')[1], { scope: 'saved', id: 'log-a' });

  // A saved pull that cannot be opened closes the dialog and says why.
  await page.evaluate(() => document.getElementById('historyDialog').close());
  await page.click('#phoneSeeAll [data-history="iphone"]');
  await page.click('#historyBody [data-add-saved="a1"]');
  await until(page, () => !document.getElementById('startError').hidden);
  await eventually(async () => assert.equal(await text(page, '#startError'), 'Unlock first.'));
  await eventually(async () => assert.equal(await page.evaluate(() => document.getElementById('historyDialog').open), false));

  await page.click('#phoneSeeAll [data-history="iphone"]');
  await page.click('#historyBody [data-del-saved="b1"]');
  assert.match(await answerConfirm(page, true), /^Delete the saved pull from /);
  await waitFor(() => sent.some(([n, a]) => n === 'remove_source' && a.index > 1e6));
  const deleted = () => sent.findIndex(([n]) => n === 'delete_pull');
  await waitFor(() => deleted() >= 0 && sent.slice(deleted()).some(([n]) => n === 'list_pulls'));
  const order = sent.map(([n]) => n).filter((n) => ['delete_pull', 'remove_source', 'list_pulls'].includes(n));
  assert.deepEqual(order.slice(-3), ['delete_pull', 'remove_source', 'list_pulls']);
  assert.deepEqual(errors, []);
  await page.close();
});

test('password lock: the set-password checks, a refusal shown as sent, and the locked screen', async () => {
  const bridge = await fresh();
  const { page, errors } = await openPage(browser, bridge.url, {
    stubs: { lock_enable: { error: 'Wait for the pull or export in progress to finish.' } },
  });
  await started(page);
  await eventually(async () => assert.equal(await text(page, '#lockBtn'), 'Password lock: Off'));
  await page.click('#lockBtn');
  await page.click('#lockTurnOn');
  await until(page, () => document.getElementById('lockDialog').open);
  const cases = [
    ['short12', 'different', 'Use at least 8 characters.'],
    ['long enough', 'long enougH', "Those two passwords don't match."],
    ['long enough', 'long enough', 'Wait for the pull or export in progress to finish.'],
  ];
  for (const [a, b, want] of cases) {
    await page.fill('#lockPw1', a);
    await page.fill('#lockPw2', b);
    await page.click('#lockOn');
    await until(page, (w) => document.getElementById('lockError').textContent === w, want);
  }
  await eventually(async () => assert.equal(await page.$eval('#lockOn', (b) => b.disabled), false));
  await shot(page, 'lock-dialog-light');
  await page.keyboard.press('Escape');
  await page.click('#lockBtn');
  await page.click('#lockTurnOn');
  await eventually(async () => assert.deepEqual([await page.inputValue('#lockPw1'), await page.inputValue('#lockPw2')], ['', '']));
  await eventually(async () => assert.equal(await hidden(page, '#lockError'), true));
  assert.deepEqual(errors, []);
  await page.close();

  const locked = await openPage(browser, bridge.url, {
    lock: { on: true, open: false },
    stubs: { lock_unlock: { error: 'That password is not right.' } },
  });
  await locked.page.fill('#unlockPassword', 'guess');
  await locked.page.press('#unlockPassword', 'Enter');
  await until(locked.page, () => !document.getElementById('unlockError').hidden);
  await eventually(async () => assert.equal(await text(locked.page, '#unlockError'), 'That password is not right.'));
  await eventually(async () => assert.equal(await hidden(locked.page, '#lockBtn'), true));
  for (const scheme of ['light', 'dark']) {
    await locked.page.emulateMedia({ colorScheme: scheme });
    await shot(locked.page, `locked-${scheme}`);
  }
  await locked.page.close();
});
