// Sentences that say what is so: screens with nothing loaded say what to do, counts wait for an
// owner not yet said, questions promise only what happens, and this computer's own words stand
// where the Mac's once did.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { makeData, startBridge, launch, openPage, eventually, until, text } = require('./harness');

let data;
let bridge;
let browser;

before(async () => {
  data = makeData();
  bridge = await startBridge({});
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (bridge) bridge.stop();
});

const shownText = (page, sel) => page.$eval(sel, (e) => e.innerText);

// Opens demo phones as the Data screen does; owners are left for the page to ask.
async function openPhones(page, dirs) {
  await until(page, () => state.started === true);
  await page.evaluate(async (list) => {
    let reply = null;
    for (const dir of list) reply = await api.invoke('open_source', { source: { kind: 'iphone_backup', backup_dir: dir, device: null }, add: true, load: null });
    await applyOpened(reply);
  }, dirs);
}

test('with nothing loaded, Read and People say what to do and lead to Data', async () => {
  const { page, errors } = await openPage(browser, bridge.url);
  await until(page, () => state.started === true);
  const cases = [
    { nav: '#nav-read', where: '#readList', says: 'Load data first, then pick a person or conversation to read.' },
    { nav: '#nav-manage', where: '#peopleCards', says: 'Load data first, then everyone in it shows here.' },
  ];
  for (const c of cases) {
    await page.click(c.nav);
    await eventually(async () => assert.equal(await text(page, c.where + ' .load-first p'), c.says, c.nav));
    await page.click(c.where + ' [data-go="load"]');
    await eventually(async () => assert.equal(await page.isHidden('#screen-load'), false, c.nav));
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('an owner not said: What\'s available and the record\'s total both wait for it, then both count', async () => {
  const { page, errors, calls } = await openPage(browser, bridge.url);
  await openPhones(page, [data.demo.today, data.demo.ruvik]);
  await until(page, () => document.getElementById('ownerDialog').open);
  await page.click('#ownerDialog .dialog-actions button:not(.primary)');
  const device = await page.evaluate(() => state.devices.find((d) => !d.owner).device);
  const waiting = `Waiting for you to say whose ${device.label} is, to count the devices together. Say whose it is`;
  await eventually(async () => {
    assert.equal(await text(page, '#statsPage .owner-wait'), waiting);
    assert.equal(await text(page, '#recordNote .owner-wait'), waiting);
    const totals = await page.$$eval('#recordTable tbody tr', (rows) => rows.map((r) => r.children[2].textContent));
    assert.ok(totals.length > 0);
    assert.ok(totals.every((t) => t === '—'), totals.join(', '));
  });
  assert.ok(!calls.includes('data_stats'), 'nothing counted that fails without the owner');

  // Saying it from What's available, and then the next one asked, counts both.
  await page.click('#statsPage [data-owner]');
  const unsaid = await page.evaluate(() => state.devices.filter((d) => !d.owner).length);
  for (let missing = unsaid; missing > 0; missing--) {
    await until(page, () => document.getElementById('ownerDialog').open);
    await page.click('#ownerSave');
    await until(page, (n) => state.devices.filter((d) => !d.owner).length < n, missing);
  }
  await eventually(async () => {
    assert.match(await text(page, '#statsPage'), /entries/);
    assert.equal(await page.$('#statsPage .owner-wait'), null);
    const totals = await page.$$eval('#recordTable tbody tr', (rows) => rows.map((r) => r.children[2].textContent));
    assert.ok(totals.every((t) => /^\d[\d,]*$/.test(t)), totals.join(', '));
  });
  assert.deepEqual(errors, []);
  await page.close();
});

test('questions promise only what happens: undoing a merge names a nickname only when there is one, the lock says what it closes', async () => {
  const { page, errors } = await openPage(browser, bridge.url);
  await openPhones(page, [data.demo.today]);
  await until(page, () => state.people && state.people.people.length > 1);
  const root = await page.evaluate(() => {
    const [a, b] = peopleGroups().groups;
    state.mergePairs.push([a.handles[0], b.handles[0]]);
    rebuildLinks();
    return peopleGroups().groups.find((g) => g.combined).root;
  });
  const names = await page.evaluate((r) => peopleGroups().groups.find((g) => g.root === r).members.map((m) => m.name).join(', '), root);
  const cases = [
    { nickname: '', says: `${names} become separate people again. Anything picked for export is cleared, so pick again.` },
    { nickname: 'Bo', says: `${names} become separate people again, and the nickname goes. Anything picked for export is cleared, so pick again.` },
  ];
  for (const c of cases) {
    await page.evaluate(([r, nick]) => { setNickname(r, nick); undoFromDialog(r); }, [root, c.nickname]);
    await until(page, () => document.getElementById('confirmDialog').open);
    assert.equal(await text(page, '#confirmText'), c.says, c.nickname || 'no nickname');
    await page.evaluate(() => document.getElementById('confirmDialog').close());
  }

  await page.evaluate(() => document.getElementById('lockDialog').showModal());
  assert.match(await shownText(page, '#lockDialog'),
    /Turning it on closes what is loaded now: files and backups you chose yourself must be chosen again\./);
  assert.deepEqual(errors, []);
  await page.close();
});

// The Mac's words that have no place on this computer.
const MAC_ONLY = /Messages from a Mac|Calls from a Mac|another Mac|made by Finder or iTunes|in Finder|Go to Folder|Numbers or Excel|turn access off|Access enabled/;

test('this computer\'s words: the copied-file cards, their help, the access badge and the CSV sample', async () => {
  const { page, errors } = await openPage(browser, bridge.url);
  await until(page, () => state.started === true);
  const cards = await shownText(page, '#fileOptions');
  assert.doesNotMatch(cards, MAC_ONLY);
  for (const name of ['Messages database', 'iPhone backup', 'Call history', 'WhatsApp database']) assert.match(cards, new RegExp(name));

  // Apple's folders are on the Mac the copy comes from: the help names them there and shows nothing here.
  const cases = [
    { kind: 'messages', folder: '~/Library/Messages' },
    { kind: 'backup', folder: '~/Library/Application Support/MobileSync/Backup' },
    { kind: 'calls', folder: '~/Library/Application Support/CallHistoryDB' },
    { kind: 'whatsapp', folder: '~/Library/Group Containers/group.net.whatsapp.WhatsApp.shared' },
  ];
  for (const c of cases) {
    await page.click(`[data-help="${c.kind}"]`);
    await until(page, () => document.getElementById('findDialog').open);
    const help = await shownText(page, '#findDialog');
    assert.doesNotMatch(help, MAC_ONLY, c.kind);
    assert.ok(help.includes('On the Mac that holds it, the folder is ' + c.folder), c.kind);
    assert.equal(await page.$('#findDialog [data-reveal]'), null, c.kind);
    assert.doesNotMatch(help, /Show in /, c.kind);
    await page.evaluate(() => document.getElementById('findDialog').close());
  }

  const badge = await page.evaluate(() => {
    state.mac = { access: 'enabled', pulls: [] };
    state.macScan = [];
    renderMac();
    return [document.getElementById('macStatus').textContent, document.getElementById('macText').textContent];
  });
  assert.deepEqual(badge, ['Readable', 'Choose what to pull.']);
  const csv = await page.evaluate(() => renderCsvSample([], {}));
  assert.match(csv, /opens in LibreOffice Calc or any other spreadsheet\./);
  assert.doesNotMatch(csv, MAC_ONLY);
  assert.deepEqual(errors, []);
  await page.close();
});
