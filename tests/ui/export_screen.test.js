// The Export screen over the demo workspace: picks, filters and the two records sent, the
// checks, presets and samples drawn from a preview reply, saved exports with their runs and
// comparisons, and running with its result. The preview, the run and the earlier-export commands
// are answered by the test so that every count and text is known.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { makeData, startBridge, launch, openPage, shot, eventually, until, text } = require('./harness');

let browser;
const bridges = [];

before(async () => { browser = await launch(); });
after(async () => {
  if (browser) await browser.close();
  for (const b of bridges) b.stop();
});

function entry(n, extra) {
  return {
    number: n, time: '10:0' + n + ':00', full: 'Jul 1, 2024 10:0' + n + ':00 +01:00', day: 'Mon Jul 1, 2024', sender: 'Robin', handle: '+15550001',
    from_me: false, direction: 'received', call: false, event: false, service: 'iMessage', text: 'Message ' + n, attachments: [], reactions: [], edited: false,
    unsent: false, deleted: false, reply_to: null, notes: [], ...extra,
  };
}

const ENTRIES = [
  entry(1, { text: 'Hello\nthere', edited: true, attachments: [['IMG_1.jpg', true], ['gone.mov', false]], reactions: ['Loved by Me'], notes: [' Edited at 10:02 '] }),
  entry(2, { from_me: true, direction: 'sent', sender: 'Me', handle: null, service: 'SMS', text: 'Hi!', reply_to: 1 }),
  entry(3, { day: 'Tue Jul 2, 2024', full: 'Jul 2, 2024 09:00:00 +01:00', time: '09:00:00', call: true, service: 'Phone', text: 'Missed call' }),
];

// A preview reply as the native side sends it; `answer.by` and `answer.stats` change what it says.
// The other person's handle is the first one the page has a name field for.
function previewFake(answer) {
  return (args) => {
    answer.calls.push(args);
    const handle = Object.keys(args.opts.labels)[0];
    return {
      stats: { loaded: 10, included: 3, excluded: 7, attachments: 2, attachments_missing: 1, attachments_left_out: 0, calls: 1, reactions: 1, edited: 1,
        unsent: 0, deleted: 0, not_in_newer_copy: 0, copies_differ: 0, ...answer.stats },
      by_service: answer.by, messages: ENTRIES.map((e) => (e.handle ? { ...e, handle } : e)), truncated: false, est_pages: 4, est_seconds: 75,
      first: '2024-07-01T09:00:00+00:00', last: '2024-07-02T08:00:00+00:00',
    };
  };
}

// Demo mode with every device owned by the user, then the Export screen.
async function exportScreen(stubs = {}) {
  const bridge = await startBridge({});
  bridges.push(bridge);
  const opened = await openPage(browser, bridge.url, { stubs });
  const { page } = opened;
  await until(page, () => state.started === true);
  await page.click('#demoBtn');
  await until(page, () => state.demo && state.sources.length > 0 && state.people);
  for (const d of await page.evaluate(() => state.devices.filter((x) => !x.owner).map((x) => x.device.key))) {
    await page.evaluate(async (key) => applyOpened(await api.invoke('set_owner', { deviceKey: key, device_key: key, owner: { mine: true, name: 'Me', handles: [] } })), d);
  }
  await page.evaluate(() => { if (document.getElementById('ownerDialog').open) document.getElementById('ownerDialog').close(); });
  await page.click('#nav-exports');
  await until(page, () => state.screen === 'export');
  return { ...opened, bridge };
}

// No preview waiting to be asked nor on its way: what a change asked has been asked and answered.
const previewSettled = (page) => until(page, () => previewTimer === null && document.getElementById('matchCount').textContent !== 'Reading…');

async function pickFirstPerson(page, answer) {
  const before = answer.calls.length;
  await page.click('#whoList .who-row');
  await until(page, () => state.preview && document.getElementById('matchCount').textContent === '3 entries');
  return answer.calls.length - before;
}

test('export screen: the picks, the records sent, the checks, presets and the three samples', async () => {
  const answer = { calls: [], by: { SMS: 4, iMessage: 6 } };
  const { page, errors } = await exportScreen({ preview: previewFake(answer) });

  // Nothing picked: nothing asked, the checks say what is missing.
  await eventually(async () => assert.equal(await text(page, '#blockReason'), 'Pick a person or conversation under Who.'));
  await eventually(async () => assert.equal(await text(page, '#sample'), 'Pick someone to see how the export will look.'));
  await eventually(async () => assert.equal(await page.$eval('#exportBtn', (b) => b.disabled), true));
  assert.equal(answer.calls.length, 0);

  assert.equal(await pickFirstPerson(page, answer), 1, 'one preview for one pick');
  await eventually(async () => assert.equal(await text(page, '#summary'), 'Jul 1, 2024 to Jul 2, 2024 · 2 attachments (1 not found on this computer) · 1 call · 1 reaction · 1 edited'));
  await eventually(async () => {
    const checks = await page.$$eval('#checks li', (l) => l.map((x) => [x.className, x.textContent]));
    assert.deepEqual(checks[0], ['check-warn', '1 attachment is not found on this computer; it\'s listed as missing.']);
    assert.deepEqual(checks[checks.length - 1], ['check-ok', 'Ready: 3 entries.']);
  });
  await eventually(async () => assert.equal(await page.$eval('#estimate', (e) => e.innerHTML), 'About <b>1 min 15 s</b> to export, roughly <b>4</b> pages.'));
  await eventually(async () => assert.equal(await page.$eval('#exportBtn', (b) => b.disabled), false));

  // The days in the computer's zone (London, summer time): From at its start, To to its last instant.
  await page.fill('#fStart', '2024-07-05');
  await page.fill('#fEnd', '2024-07-09');
  await page.dispatchEvent('#fEnd', 'change');
  await eventually(async () => {
    const filter = await page.evaluate(() => currentFilter());
    assert.equal(filter.start, '2024-07-04T23:00:00.000Z');
    assert.equal(filter.end, '2024-07-09T22:59:59.999999999Z');
  });
  await eventually(async () => assert.equal(await page.$eval('#datePresets [aria-pressed="true"]', (b) => b.dataset.preset), 'custom'));

  // Leaving out apps: one left sends that one; every one left out blocks and asks nothing.
  await until(page, () => document.querySelectorAll('#expAppChips [data-service]').length === 2);
  await page.click('#expAppChips [data-service="SMS"]');
  await previewSettled(page);
  assert.deepEqual(answer.calls[answer.calls.length - 1].filter.services, ['iMessage']);
  const asked = answer.calls.length;
  await page.click('#expAppChips [data-service="iMessage"]');
  await previewSettled(page);
  assert.equal(answer.calls.length, asked, 'no preview with every app left out');
  await eventually(async () => assert.match(await text(page, '#blockReason'), /^Nothing to export: every app is left out/));
  await eventually(async () => assert.equal(await page.$eval('#exportBtn', (b) => b.disabled), true));
  await page.click('#expAppChips [data-service="iMessage"]');
  await page.click('#expAppChips [data-service="SMS"]');
  await previewSettled(page);
  assert.deepEqual(answer.calls[answer.calls.length - 1].filter.services, []);

  // Presets set many options at once; a later change by hand makes them custom again.
  await page.click('#presets [data-purpose="court"]');
  await page.click('#presets [data-purpose="data"]');
  await eventually(async () => assert.deepEqual(await page.$$eval('input[name="fmt"]:checked', (b) => b.map((x) => x.value)), ['csv', 'txt']));
  await eventually(async () => assert.equal(await page.inputValue('#oBates'), ''));
  await eventually(async () => assert.equal(await text(page, '#presetNote'), 'Spreadsheet and plain text for analysis.'));
  await previewSettled(page);
  const beforeReactions = answer.calls.length;
  await page.click('#oReactions');
  await eventually(async () => assert.equal(await text(page, '#presetNote'), 'Custom options'));
  await previewSettled(page);
  assert.equal(answer.calls.length, beforeReactions, 'Reactions only redraws');
  await page.click('#oSeconds');
  await previewSettled(page);
  assert.equal(answer.calls.length, beforeReactions + 1, 'seconds are formatted by the native side');
  await eventually(async () => assert.equal(await page.$eval('#estimate', (e) => e.innerHTML), 'About <b>1 min 15 s</b> to export.'));
  for (const box of await page.$$('input[name="fmt"]:checked')) await box.uncheck();
  await eventually(async () => assert.equal(await text(page, '#blockReason'), 'Pick at least one file type.'));
  await eventually(async () => assert.equal(await page.isHidden('#estimate'), true));

  // The samples, from the reply and the options on the page.
  await page.click('#presets [data-purpose="court"]');
  await page.fill('#oBatesStart', '7');
  const handle = await page.getAttribute('.labelInput', 'data-handle');
  await page.fill('.labelInput', 'Robin Ashdown');
  await eventually(async () => assert.deepEqual(await page.$$eval('#sample .sheet-foot', (f) => f.map((x) => x.textContent)),
    ['EXH-000007Page 1 of 4', 'EXH-000008Page 2 of 4', 'EXH-000010Page 4 of 4']));
  await eventually(async () => {
    const sheet = await page.$eval('#sample .sheet:nth-child(2)', (e) => e.innerText);
    assert.ok(sheet.includes('Robin Ashdown' + handle + ' #00001') || sheet.includes('Robin Ashdown ' + handle + ' #00001'), sheet);
    assert.match(sheet, /#00001 · Jul 1, 2024 10:01:00 \+01:00 · iMessage · Edited/);
    assert.match(sheet, /Reply to #00001/);
    assert.match(sheet, /\[Attachment not in this copy: gone\.mov\]/);
    assert.match(sheet, /#00003 · Jul 2, 2024 09:00:00 \+01:00 · Call · Missed call/);
  });
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await shot(page, `export-pdf-sample-${scheme}`, { full: true });
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.click('#oNumbers');
  await page.click('#sampleTabs [data-sample="txt"]');
  await eventually(async () => assert.equal(await page.$eval('#sample pre', (e) => e.textContent), [
    '— Mon Jul 1, 2024 —',
    '[Jul 1, 2024 10:01:00 +01:00] Robin Ashdown (iMessage, edited):',
    '    Hello', '    there', '    [Edited at 10:02]', '    [Attachment: IMG_1.jpg]', '    [Attachment: gone.mov (file not in this copy)]',
    '[Jul 1, 2024 10:02:00 +01:00] Me (SMS):', '    Hi!',
    '', '— Tue Jul 2, 2024 —', '[Jul 2, 2024 09:00:00 +01:00] Call: Missed call',
  ].join('\n')));
  await shot(page, 'export-text-sample-light');
  await page.click('#sampleTabs [data-sample="csv"]');
  await eventually(async () => assert.deepEqual(await page.$$eval('#sample th', (t) => t.map((x) => x.textContent)), ['number', 'timestamp', 'direction', 'sender', 'sender_handle', 'service', 'text', 'attachments']));
  await eventually(async () => assert.deepEqual(await page.$$eval('#sample tbody tr:first-child td', (t) => t.map((x) => x.textContent)),
    ['1', 'Jul 1, 2024 10:01:00 +01:00', 'received', 'Robin Ashdown', handle, 'iMessage', 'Hello\nthere', 'IMG_1.jpg | gone.mov']));
  await shot(page, 'export-csv-sample-light');

  // Another screen and back keeps everything typed and chosen, the left-out apps too.
  await page.click('#expAppChips [data-service="SMS"]');
  await page.click('#nav-load');
  await page.click('#nav-exports');
  await eventually(async () => assert.equal(await page.inputValue('.labelInput'), 'Robin Ashdown'));
  await eventually(async () => assert.equal(await page.inputValue('#fEnd'), '2024-07-09'));
  await eventually(async () => assert.deepEqual(await page.evaluate(() => [...state.excludedServices]), ['SMS']));
  await eventually(async () => assert.equal(await page.$eval('#oNumbers', (b) => b.checked), false));

  // Picking someone more keeps the name typed for the one still in the export.
  await page.click('#whoList .who-row:not(.on)');
  await until(page, () => state.picked.size === 2 && document.querySelectorAll('#labelFields .labelInput').length > 1);
  await eventually(async () => assert.equal(await page.inputValue(`.labelInput[data-handle="${handle}"]`), 'Robin Ashdown'));
  assert.deepEqual(errors, []);
  await page.close();
});

// The samples show what the files carry: the conversation an entry comes from, the comparison's
// notes, and the file's own page numbers (a cover of two pages puts the messages on page 3). An
// export the native side would refuse is blocked with its sentence, never ready.
test('export screen: the samples carry the files\' words and page numbers, and a refused export is never ready', async () => {
  const answer = { calls: [], by: { iMessage: 3 } };
  const fake = previewFake(answer);
  let refused = false;
  const refusal = 'Nothing is new since export A1 (2024-06-01 10:00:00 +00:00): every message these choices select is in it.';
  const { page, errors } = await exportScreen({
    preview: (args) => {
      const reply = fake(args);
      reply.messages[0] = { ...reply.messages[0], in: 'Friends', notes: ['New since export A1'] };
      reply.messages[2] = { ...reply.messages[2], in: 'Friends' };
      Object.assign(reply, { est_pages: 5, cover_pages: 2, integrity_page: 5, refusal: null, sources: ['iPhone 13 · Ruvik\'s iPhone'],
        conversation: 'Friends', selected: '3 conversations; this supplement holds messages of 1' });
      if (refused) Object.assign(reply, { messages: [], stats: { ...reply.stats, included: 0 }, refusal });
      return reply;
    },
  });
  await pickFirstPerson(page, answer);
  await page.click('#presets [data-purpose="court"]');
  await eventually(async () => assert.deepEqual(await page.$$eval('#sample .sheet-foot', (f) => f.map((x) => x.textContent)),
    ['EXH-000001Page 1 of 5', 'EXH-000003Page 3 of 5', 'EXH-000005Page 5 of 5']));
  // The cover names the export's own sources, as the preview gives them, not every one loaded.
  await eventually(async () => assert.deepEqual(await page.$$eval('#sample .cover .sheet-row', (rows) => rows.map((r) => r.innerText.split('\n')).filter(([label]) => label === 'Sources')),
    [['Sources', 'iPhone 13 · Ruvik\'s iPhone']]));
  // It names the conversations the export holds, as the preview gives them, and the wider choice as such.
  await eventually(async () => assert.equal(await page.$eval('#sample .cover .sheet-title + .muted', (e) => e.textContent), 'Friends'));
  await eventually(async () => assert.deepEqual(await page.$$eval('#sample .cover .sheet-row', (rows) => rows.map((r) => r.innerText.split('\n')).filter(([label]) => label === 'Selected')),
    [['Selected', '3 conversations; this supplement holds messages of 1']]));
  await eventually(async () => {
    const sheet = await page.$eval('#sample .sheet:nth-child(2)', (e) => e.innerText);
    assert.match(sheet, /#00001 · Jul 1, 2024 10:01:00 \+01:00 · iMessage · in Friends · Edited/);
    assert.match(sheet, /New since export A1/);
    assert.match(sheet, /#00003 · Jul 2, 2024 09:00:00 \+01:00 · Call · Missed call · in Friends/);
  });
  await page.click('#sampleTabs [data-sample="txt"]');
  await eventually(async () => {
    const sample = await page.$eval('#sample pre', (e) => e.textContent);
    assert.match(sample, /^#00001 \[Jul 1, 2024 10:01:00 \+01:00\] .+ \(iMessage, in Friends, edited\):$/m);
    assert.match(sample, /^ {4}\[New since export A1\]$/m);
    assert.match(sample, /^#00003 \[Jul 2, 2024 09:00:00 \+01:00\] Call: Missed call \(in Friends\)$/m);
  });
  await eventually(async () => assert.equal(await page.$eval('#checks li:last-child', (e) => e.textContent), 'Ready: 3 entries.'));

  // Nothing new: the native sentence blocks, no "Ready", no estimate, no export.
  refused = true;
  await page.click('#oSeconds');
  await eventually(async () => assert.equal(await text(page, '#blockReason'), refusal));
  await eventually(async () => assert.equal(await page.$$eval('#checks .check-ok', (l) => l.length), 0));
  await eventually(async () => assert.equal(await page.isHidden('#estimate'), true));
  await eventually(async () => assert.equal(await page.$eval('#exportBtn', (b) => b.disabled), true));
  assert.deepEqual(errors, []);
  await page.close();
});

test('export screen: mixed apps block until an order is chosen; the order is kept after a run and on opening a saved export; new sources end the result', async () => {
  const answer = { calls: [], by: { WhatsApp: 2, iMessage: 6 } };
  const result = { folder: '/exports/Message export', stats: { included: 3 }, pages: null, content_sha256: 'ab'.repeat(32), files: [
    { path: '/exports/Message export/Message export.csv', bytes: 2048, sha256: 'c'.repeat(64) },
    { path: '/exports/Message export/Attachments/IMG_1.jpg', bytes: 9000, sha256: 'd'.repeat(64) },
    { path: '/exports/Message export/Attachments/IMG_2.jpg', bytes: 9000, sha256: 'e'.repeat(64) },
    { path: '/exports/Message export/SHA256-MANIFEST.txt', bytes: 300, sha256: 'f'.repeat(64) },
  ] };
  let fail = true;
  const { page, errors, sent } = await exportScreen({
    preview: previewFake(answer),
    run_export: () => (fail ? { error: 'No source open' } : result),
  });
  await pickFirstPerson(page, answer);
  await eventually(async () => assert.equal(await text(page, '#blockReason'), 'Choose an order: one timeline, or by source.'));
  await eventually(async () => assert.equal(await text(page, '#orderNote'), 'This export mixes WhatsApp, Messages. Choose how to arrange them.'));
  const asked = answer.calls.length;
  await page.check('input[name="order"][value="timeline"]');
  await eventually(async () => assert.equal(await page.isHidden('#blockReason'), true));
  assert.equal(answer.calls.length, asked, 'the order needs no new preview');

  // A failed run says why and leads back to the choices, all still there.
  page.once('dialog', (d) => d.accept('/exports'));
  await page.click('#exportBtn');
  await until(page, () => !document.getElementById('exportError').hidden);
  await eventually(async () => assert.equal(await text(page, '#exportError p'), 'No source open'));
  await shot(page, 'export-failed-light');
  await page.click('#exportError [data-go="export"]');
  await eventually(async () => assert.equal(await page.evaluate(() => state.screen), 'export'));
  await eventually(async () => assert.equal(await page.$eval('input[name="order"][value="timeline"]', (r) => r.checked), true));

  fail = false;
  page.once('dialog', (d) => d.accept('/exports'));
  await page.click('#exportBtn');
  await until(page, () => !document.getElementById('doneArea').hidden);
  const run = sent.filter(([n]) => n === 'run_export').pop()[1];
  assert.equal(run.outDir, '/exports');
  assert.equal(run.out_dir, '/exports');
  assert.equal(run.opts.order, 'timeline');
  await eventually(async () => assert.match(await text(page, '#doneSummary'), /^3 entries, finished in \d+ s\. Saved to \/exports\/Message export$/));
  await eventually(async () => assert.deepEqual(await page.$$eval('#doneFiles li b', (b) => b.map((x) => x.textContent)), ['Message export.csv', 'SHA256-MANIFEST.txt', 'Attachments folder']));
  await eventually(async () => assert.match(await text(page, '#doneFiles'), /SHA-256 c{64}/));
  await eventually(async () => assert.match(await text(page, '#doneFiles li:last-child'), /2 files$/));
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await shot(page, `export-done-${scheme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });

  // Saved from the result with an empty name: "Export", holding this one run.
  await page.fill('#doneSaveName', '');
  await page.click('#doneSaveBtn');
  await until(page, () => /^Saved as Export\./.test(document.getElementById('doneSave').textContent));
  await eventually(async () => {
    const saved = await page.evaluate(() => state.savedExports);
    assert.equal(saved.length, 1);
    assert.equal(saved[0].name, 'Export');
    assert.deepEqual(saved[0].runs.map((r) => [r.folder, r.count, r.supplemental, r.compared_with]), [['/exports/Message export', 3, false, null]]);
  });
  // The order stays chosen for the next export, also when a saved export is opened.
  const orderKept = async () => {
    await eventually(async () => assert.deepEqual(await page.$$eval('input[name="order"]:checked', (r) => r.map((x) => x.value)), ['timeline']));
    await eventually(async () => assert.equal(await page.isHidden('#blockReason'), true));
  };
  await page.click('#doneArea [data-go="export"]');
  await orderKept();
  await page.click('#savedNew');
  await page.click(`[data-open-saved="${await page.evaluate(() => state.savedExports[0].id)}"]`);
  await until(page, () => state.savedOpen);
  await orderKept();

  // A result waits for the Export flow until the sources change: then the flow opens the export screen.
  page.once('dialog', (d) => d.accept('/exports'));
  await page.click('#exportBtn');
  await until(page, () => !state.exporting && !document.getElementById('doneArea').hidden);
  await page.click('#nav-load');
  await page.click('#nav-exports');
  await eventually(async () => assert.equal(await page.evaluate(() => state.screen), 'done'));
  await page.click('#nav-load');
  await page.evaluate(async () => {
    const sample = state.demo.samples.find((x) => !x.sources.every((src) => state.sources.some((s) => s.kind === src.kind && s.backup_dir === (src.backup_dir || null))));
    await applyOpened(await api.invoke('demo_add', { key: sample.key }));
    for (const d of state.devices.filter((x) => !x.owner)) {
      await applyOpened(await api.invoke('set_owner', { deviceKey: d.device.key, device_key: d.device.key, owner: { mine: true, name: 'Me', handles: [] } }));
    }
    if (document.getElementById('ownerDialog').open) document.getElementById('ownerDialog').close();
  });
  await page.click('#nav-exports');
  await eventually(async () => assert.equal(await page.evaluate(() => state.screen), 'export'));
  // The open saved export has its pick back; the order is asked again of what is loaded now.
  await eventually(async () => assert.equal(await page.evaluate(() => state.picked.size), 1));
  await eventually(async () => assert.equal(await text(page, '#blockReason'), 'Choose an order: one timeline, or by source.'));
  assert.deepEqual(errors, []);
  await page.close();
});

test('a run saved from its result is compared with by the next run, and that result says what the comparison found', async () => {
  const answer = { calls: [], by: { SMS: 4, iMessage: 6 } };
  const first = { folder: '/exports/Run 1', stats: { included: 3 }, pages: null, content_sha256: 'ab'.repeat(32), files: [], comparison: null };
  const second = { ...first, folder: '/exports/Run 2', comparison: { earlier_export: 'A1B2C3D4', in_both: 2, new: 1, gone: 1, changed: 1 } };
  let runs = 0;
  const { page, errors, sent } = await exportScreen({
    preview: previewFake(answer),
    run_export: () => (runs++ ? second : first),
    read_earlier: ({ folder }) => ({ folder, export_id: 'A1B2C3D4', generated: '', count: 3, last_number: 3, stamps: null }),
  });
  await pickFirstPerson(page, answer);
  page.once('dialog', (d) => d.accept('/exports'));
  await page.click('#exportBtn');
  await until(page, () => !document.getElementById('doneArea').hidden);
  await page.click('#doneSaveBtn');
  await until(page, () => /^Saved as /.test(document.getElementById('doneSave').textContent));
  await page.click('#doneArea [data-go="export"]');
  await until(page, () => state.earlier && state.earlier.folder === '/exports/Run 1');
  page.once('dialog', (d) => d.accept('/exports'));
  await page.click('#exportBtn');
  await until(page, () => !state.exporting && !document.getElementById('doneArea').hidden && /Run 2/.test(document.getElementById('doneSummary').textContent));
  const run = sent.filter(([n]) => n === 'run_export').pop()[1];
  assert.equal(run.opts.compare_with, '/exports/Run 1');
  await eventually(async () => assert.match(await text(page, '#doneSummary'),
    /Saved to \/exports\/Run 2\. Compared with export A1B2C3D4: 1 new, 1 not found now, 1 with different text$/));
  assert.deepEqual(errors, []);
  await page.close();
});

test('saved exports: save, change, copy, open again after the sources changed, and compare with runs and earlier exports', async () => {
  const answer = { calls: [], by: { SMS: 4, iMessage: 6 } };
  const earlier = (folder) => ({ folder, export_id: 'X-1', generated: '2024-06-01T10:00:00Z', count: 1234, last_number: 42, stamps: ['EXH-', 42], next_stamp: ['EXH-', 43] });
  let overlap = { earlier_count: 1000, found: 499 };
  const { page, errors } = await exportScreen({
    preview: previewFake(answer),
    read_earlier: ({ folder }) => (folder.startsWith('/gone') ? { error: 'That folder has no CSV from an earlier export.' } : earlier(folder)),
    earlier_overlap: () => overlap,
  });
  await eventually(async () => assert.equal(await text(page, '#earlierInfo'), 'Save this export to compare its runs. Each time it is exported is kept as a run, and the next run compares with it.'));
  await page.click('#savedSave');
  await eventually(async () => assert.equal(await text(page, '#savedNote'), 'Pick at least one person or conversation under Who first, then save.'));
  await eventually(async () => assert.equal(await page.evaluate(() => state.savedExports.length), 0));

  // Picked by conversation, saved under a name.
  await page.click('#tabChats');
  await page.click('#whoList .who-row');
  await until(page, () => state.preview);
  const chatKey = await page.evaluate(() => chatKeyOf(selectedChats()[0]));
  await page.fill('#savedName', 'Court');
  await page.click('#savedSave');
  await until(page, () => state.savedOpen);
  await eventually(async () => assert.equal(await text(page, '#savedNote'), 'Saved for this demo only. It is listed above, and opening it later compares with its last run.'));
  await eventually(async () => {
    const rec = await page.evaluate(() => savedNow());
    assert.deepEqual(Object.keys(rec), ['id', 'name', 'created', 'updated', 'runs', 'people', 'chats', 'datePreset', 'fields', 'formats', 'senders', 'leftOut', 'labels']);
    assert.deepEqual([rec.name, rec.chats, rec.people, rec.datePreset, rec.formats], ['Court', [chatKey], [], 'all', ['pdf', 'csv']]);
  });
  await eventually(async () => assert.equal(await text(page, '#savedSave'), 'Saved'));

  // A change marks it; "Save as a new export" makes a copy with no runs and opens it.
  await page.selectOption('#fDirection', 'sent');
  await until(page, () => document.getElementById('savedChanged'));
  await eventually(async () => assert.equal(await text(page, '#savedSave'), 'Save changes'));
  await page.click('#savedCopy');
  await until(page, () => savedNow() && savedNow().name === 'Court (copy)');
  await eventually(async () => assert.deepEqual(await page.evaluate(() => [savedNow().runs, state.savedExports.length]), [[], 2]));
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await shot(page, `saved-bar-${scheme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });

  // Opening "Court" after the sources changed: its conversation is found again by its key,
  // and its own direction comes back; a key no longer loaded is named in the error line.
  const first = await page.evaluate(() => state.savedExports[0].id);
  await page.evaluate(async (id) => {
    const court = state.savedExports.find((x) => x.id === id);
    court.chats.push('nodevice#WhatsApp|false|+15559999999');
    court.runs = [{ folder: '/exports/one', at: '2024-06-02T10:00:00.000Z', count: 10, supplemental: false, compared_with: null }];
    const samples = state.demo.samples.filter((s) => !s.sources.every((src) => state.sources.some((x) => x.kind === src.kind && x.backup_dir === (src.backup_dir || null))));
    if (samples.length) await applyOpened(await api.invoke('demo_add', { key: samples[0].key }));
  }, first);
  await page.click('#nav-exports');
  await until(page, () => state.screen === 'export');
  // The open copy kept its conversation and its direction over the change, so leaving it asks nothing.
  await eventually(async () => assert.deepEqual(await page.evaluate(() => [selectedChats().map(chatKeyOf), savedDirty()]), [[chatKey], false]));
  await eventually(async () => assert.equal(await page.inputValue('#fDirection'), 'sent'));
  await page.click(`[data-open-saved="${first}"]`);
  await until(page, (id) => state.savedOpen === id && state.earlier, first);
  assert.equal(await page.evaluate(() => document.getElementById('confirmDialog').open), false);
  await eventually(async () => assert.deepEqual(await page.evaluate(() => selectedChats().map(chatKeyOf)), [chatKey]));
  await eventually(async () => assert.equal(await page.inputValue('#fDirection'), 'all'));
  await eventually(async () => assert.equal(await text(page, '#savedMissingText'),
    '1 person or conversation in Court is not in what is loaded now: +15559999999. It stays in the saved export. Load the copy that holds it, or leave it out.'));
  await eventually(async () => assert.match(await text(page, '#earlierInfo'), /^Comparing with run 1 \(.+\): export X-1 \(2024-06-01T10:00:00Z\), 1,234 messages, numbered to #00042\.$/));
  await eventually(async () => assert.equal(await page.isVisible('#cmpModes'), true));
  // A visit elsewhere changes nothing of what was put back.
  await page.click('#nav-load');
  await page.click('#nav-exports');
  await eventually(async () => assert.equal(await page.evaluate(() => savedDirty()), false));

  // The supplement continues the earlier page stamps when no prefix is typed.
  await page.fill('#oBates', '');
  await page.check('#oSupplemental');
  await eventually(async () => assert.deepEqual([await page.inputValue('#oBates'), await page.inputValue('#oBatesStart')], ['EXH-', '43']));
  await eventually(async () => assert.deepEqual(await page.evaluate(() => [currentOptions().compare_with, currentOptions().supplemental]), ['/exports/one', true]));
  // With the earlier prefix, a start among the series' stamps goes on past them, when the supplement
  // is chosen and when the comparison is loaded; a start past them stays as typed.
  for (const [start, kept] of [['1', '43'], ['60', '60']]) {
    await page.fill('#oBatesStart', start);
    await page.check('#oFullMarked');
    await page.check('#oSupplemental');
    await eventually(async () => assert.deepEqual([await page.inputValue('#oBates'), await page.inputValue('#oBatesStart')], ['EXH-', kept]));
  }
  await page.fill('#oBatesStart', '1');
  await page.evaluate(() => loadCompare());
  await eventually(async () => assert.equal(await page.inputValue('#oBatesStart'), '43'));

  // An earlier export with half or more of its messages here is added at once; with fewer, a warning.
  page.once('dialog', (d) => d.accept('/exports/before'));
  await page.click('#pickEarlier');
  await until(page, () => !document.getElementById('cmpWarn').hidden);
  await eventually(async () => assert.equal(await text(page, '#cmpWarnText'), 'Only 499 of its 1,000 messages are in this export\'s conversations.'));
  await shot(page, 'compare-warning-light');
  await page.click('#cmpCancel');
  overlap = { earlier_count: 1000, found: 500 };
  page.once('dialog', (d) => d.accept('/exports/before'));
  await page.click('#pickEarlier');
  await until(page, () => savedNow().runs.length === 2);
  await eventually(async () => assert.deepEqual(await page.evaluate(() => [savedNow().runs.map((r) => r.folder), state.cmpRun]), [['/exports/before', '/exports/one'], 0]));
  // A folder a run already has only switches to that run.
  page.once('dialog', (d) => d.accept('/exports/one'));
  await page.click('#pickEarlier');
  await until(page, () => state.cmpRun === 1);
  await eventually(async () => assert.equal(await page.evaluate(() => savedNow().runs.length), 2));
  await eventually(async () => assert.deepEqual(await page.$$eval('#cmpRun option', (o) => o.map((x) => x.textContent.replace(/·.*·/, '·…·'))),
    ['Run 2 ·…· 10 entries', 'Run 1 ·…· 1,234 entries, added from a folder', 'Don\'t compare']));

  // A run whose folder is gone is not compared, and says where it was looked for and why it failed.
  await page.evaluate(() => { savedNow().runs[1].folder = '/gone/one'; });
  await page.selectOption('#cmpRun', '1');
  await until(page, () => !document.getElementById('findRun').hidden);
  await eventually(async () => assert.equal(await text(page, '#earlierInfo'),
    'Run 2\'s folder at /gone/one can\'t be read, so this export can\'t compare with it until it is found. That folder has no CSV from an earlier export.'));
  await eventually(async () => assert.equal(await page.evaluate(() => state.earlier), null));

  // Deleting closes it; the list keeps the other one.
  await page.click('#savedDelete');
  await until(page, () => document.getElementById('confirmDialog').open);
  await eventually(async () => assert.equal(await text(page, '#confirmTitle'), 'Delete Court?'));
  await page.click('#confirmYes');
  await until(page, () => !state.savedOpen);
  await eventually(async () => assert.deepEqual(await page.evaluate(() => state.savedExports.map((x) => x.name)), ['Court (copy)']));
  await eventually(async () => assert.match(await text(page, '#savedNote'), /^Deleted Court\.$/));
  assert.deepEqual(errors, []);
  await page.close();
});

// A change of the loaded sources rebuilds every person: an open saved export gets its picks back by
// number or address, names the one no longer loaded, and is not called changed; a change the user
// made and did not save stays, and stays a change.
test('an open saved export keeps its picks when the sources change, and only the user\'s own changes count as changes', async () => {
  const { page, errors } = await exportScreen();
  // Resolves once the page has taken the change in whole.
  const addSample = () => page.evaluate(async () => {
    const loaded = (src) => state.sources.some((x) => x.kind === src.kind && x.backup_dir === (src.backup_dir || null));
    const sample = state.demo.samples.find((s) => !s.sources.every(loaded));
    await applyOpened(await api.invoke('demo_add', { key: sample.key }));
    if (document.getElementById('ownerDialog').open) document.getElementById('ownerDialog').close();
  });
  const pickedHandles = () => page.evaluate(() => peopleGroups().groups.filter((g) => state.picked.has(g.root)).map((g) => g.handles[0]).sort());
  const unchanged = async () => {
    assert.equal(await page.evaluate(() => savedDirty()), false);
    assert.equal(await page.$('#savedChanged'), null);
    assert.equal(await text(page, '#savedSave'), 'Saved');
  };

  await page.click('#whoList .who-row');
  await page.click('#whoList .who-row:not(.on)');
  await until(page, () => state.picked.size === 2 && state.preview);
  const picked = await pickedHandles();
  await page.fill('#savedName', 'Court');
  await page.click('#savedSave');
  await until(page, () => state.savedOpen);
  await eventually(unchanged);
  // Saved earlier with a third person, whose number no copy loaded now holds.
  await page.evaluate(() => savedNow().people.push(['+15559999999']));

  await addSample();
  await eventually(async () => {
    assert.deepEqual(await pickedHandles(), picked);
    assert.match(await text(page, '#whoCount'), /^2 of [\d,]+ people picked$/);
    await unchanged();
  });
  await eventually(async () => assert.equal(await text(page, '#savedMissingText'),
    '1 person or conversation in Court is not in what is loaded now: +15559999999. It stays in the saved export. Load the copy that holds it, or leave it out.'));

  // The user's own change, not saved, outlives the next change of sources.
  await page.selectOption('#fDirection', 'sent');
  await until(page, () => document.getElementById('savedChanged'));
  await addSample();
  await eventually(async () => {
    assert.deepEqual(await pickedHandles(), picked);
    assert.equal(await page.inputValue('#fDirection'), 'sent');
    assert.equal(await page.evaluate(() => savedDirty()), true);
    assert.equal(await text(page, '#savedChanged'), 'Changed since it was saved. Exporting saves the changes too.');
  });

  // Put back as saved, "New export" leaves without asking.
  await page.selectOption('#fDirection', 'all');
  await eventually(unchanged);
  await page.click('#savedNew');
  await until(page, () => !state.savedOpen);
  assert.equal(await page.evaluate(() => document.getElementById('confirmDialog').open), false);
  assert.deepEqual(errors, []);
  await page.close();
});

// A run kept from before empty exports were refused holds nothing to number on from: opening the
// saved export compares with the newest run that holds messages.
test('a saved export whose newest run is empty compares with the run before it', async () => {
  const answer = { calls: [], by: { iMessage: 3 } };
  const { page, errors } = await exportScreen({
    preview: previewFake(answer),
    read_earlier: ({ folder }) => ({ folder, export_id: 'A1', generated: '', count: 10, last_number: 10, stamps: null }),
  });
  await pickFirstPerson(page, answer);
  const id = await page.evaluate(() => {
    const item = Object.assign({ id: newSavedId(), name: 'Chain', created: '2024-06-01T10:00:00.000Z', updated: '2024-06-03T10:00:00.000Z', runs: [
      { folder: '/exports/one', at: '2024-06-02T10:00:00.000Z', count: 10, supplemental: false, compared_with: null },
      { folder: '/exports/empty', at: '2024-06-03T10:00:00.000Z', count: 0, supplemental: true, compared_with: '/exports/one' },
    ] }, captureExport());
    state.savedExports.push(item);
    renderSavedBar();
    return item.id;
  });
  await page.click(`[data-open-saved="${id}"]`);
  await until(page, (x) => state.savedOpen === x && state.earlier, id);
  assert.deepEqual(await page.evaluate(() => [state.cmpRun, state.earlier.folder]), [0, '/exports/one']);
  await eventually(async () => assert.match(await text(page, '#earlierInfo'), /^Comparing with run 1 \(.+\): export A1, 10 messages, numbered to #00010\.$/));
  assert.deepEqual(errors, []);
  await page.close();
});

// A merge, its undo and a run rebuild the picked people: an open saved export picks its own again,
// is not called changed, and keeps in its record the person that nothing loaded now holds, named
// on this screen until the user leaves them out.
test('an open saved export keeps its picks over a merge, its undo and a run; a pick not loaded now stays in it', async () => {
  const answer = { calls: [], by: { iMessage: 6 } };
  const result = { folder: '/exports/Court', stats: { included: 3 }, pages: null, content_sha256: 'ab'.repeat(32), files: [] };
  const { page, errors } = await exportScreen({ preview: previewFake(answer), run_export: () => result });
  const pickedHandles = () => page.evaluate(() => peopleGroups().groups.filter((g) => state.picked.has(g.root)).map((g) => g.handles.slice().sort()).sort());
  const unchanged = async () => {
    assert.equal(await page.evaluate(() => savedDirty()), false);
    assert.equal(await page.$('#savedChanged'), null);
    assert.equal(await text(page, '#savedSave'), 'Saved');
  };
  const absent = '1 person or conversation in Court is not in what is loaded now: +15559999999. It stays in the saved export. Load the copy that holds it, or leave it out.';

  await page.click('#whoList .who-row');
  await page.click('#whoList .who-row:not(.on)');
  await until(page, () => state.picked.size === 2 && state.preview);
  const people = await page.evaluate(() => peopleGroups().groups.map((g) => ({ id: g.members[0].id, handles: g.handles.slice() })));
  const [a, b] = (await pickedHandles()).map((h) => people.find((p) => p.handles.includes(h[0])));
  const c = people.find((p) => p !== a && p !== b);
  await page.fill('#savedName', 'Court');
  await page.click('#savedSave');
  await until(page, () => state.savedOpen);
  // Saved earlier with a third person, whose number no copy loaded now holds.
  const id = await page.evaluate(() => { savedNow().people.push(['+15559999999']); return state.savedOpen; });
  await page.click('#savedNew');
  await page.click(`[data-open-saved="${id}"]`);
  await eventually(async () => assert.equal(await text(page, '#savedMissingText'), absent));
  await eventually(unchanged);

  // A merge of a picked person with someone else keeps the merged person picked, and changes nothing saved.
  await page.evaluate(([x, y]) => link([x, y]), [a.id, c.id]);
  await eventually(async () => {
    assert.deepEqual(await pickedHandles(), [a.handles.concat(c.handles).sort(), b.handles.slice().sort()].sort());
    await unchanged();
  });

  // A run records the merged person, and still the one not loaded; the Export screen names them still.
  page.once('dialog', (d) => d.accept('/exports'));
  await page.click('#exportBtn');
  await until(page, () => !state.exporting && !document.getElementById('doneArea').hidden);
  await eventually(async () => assert.deepEqual(await page.evaluate(() => savedNow().people.map((h) => h.slice().sort()).sort()),
    [a.handles.concat(c.handles).sort(), b.handles.slice().sort(), ['+15559999999']].sort()));
  await page.click('#doneArea [data-go="export"]');
  // A visit elsewhere leaves the sentence where it is said.
  await page.click('#nav-load');
  await page.click('#nav-exports');
  await until(page, () => state.screen === 'export');
  await eventually(async () => assert.equal(await text(page, '#savedMissingText'), absent));
  await eventually(unchanged);
  for (const [width, height] of [[900, 700], [1400, 900]]) {
    await page.setViewportSize({ width, height });
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.$eval('#savedMissing', (e) => e.scrollIntoView({ block: 'center' }));
      await shot(page, `saved-missing-${width}-${scheme}`);
    }
  }
  await page.setViewportSize({ width: 1180, height: 800 });
  await page.emulateMedia({ colorScheme: 'light' });

  // Undoing the merge the record holds picks each of its people: three now, still nothing changed.
  const merged = await page.evaluate((x) => peopleGroups().find(x), a.id);
  const asked = page.evaluate((root) => undoFromDialog(root), merged);
  await until(page, () => document.getElementById('confirmDialog').open);
  await eventually(async () => assert.match(await text(page, '#confirmText'), / What Court picks for export stays picked\.$/));
  await page.click('#confirmYes');
  await asked;
  await eventually(async () => {
    assert.deepEqual(await pickedHandles(), [a.handles, b.handles, c.handles].map((h) => h.slice().sort()).sort());
    assert.match(await text(page, '#whoCount'), /^3 of [\d,]+ people picked$/);
    await unchanged();
  });
  await page.evaluate(() => document.getElementById('mergesDialog').close());

  // Leaving the absent person out is a change to save; the saved record then lacks them.
  await page.click('#savedLeaveOut');
  await eventually(async () => {
    assert.equal(await page.isHidden('#savedMissing'), true);
    assert.equal(await text(page, '#savedSave'), 'Save changes');
  });
  await page.click('#savedSave');
  await eventually(async () => assert.deepEqual(await page.evaluate(() => savedNow().people.flat().filter((h) => h === '+15559999999')), []));
  await eventually(unchanged);

  // A pick the user took away, not saved, stays away over a merge and stays a change.
  await page.click(`#whoList [data-root="${await page.evaluate((x) => peopleGroups().find(x), b.id)}"]`);
  await until(page, () => savedDirty());
  await page.evaluate(([x, y]) => link([x, y]), [a.id, c.id]);
  await eventually(async () => {
    assert.deepEqual(await pickedHandles(), [a.handles.concat(c.handles).sort()]);
    assert.equal(await page.evaluate(() => savedDirty()), true);
  });
  assert.deepEqual(errors, []);
  await page.close();
});

// A conversation saved from a chosen Messages file is found again, by its app and people, in a newer
// copy of that database under another name; the screen names the file that holds it now.
test('a saved conversation of a chosen file is found in a newer copy under another name', async () => {
  const data = makeData();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tk-uitest-copies-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  for (const name of ['older.db', 'newer.db']) fs.copyFileSync(path.join(data.hostile_library, 'chat.db'), path.join(dir, name));
  const bridge = await startBridge({});
  bridges.push(bridge);
  const { page, errors } = await openPage(browser, bridge.url);
  await until(page, () => state.started === true);
  const open = (file) => page.evaluate(async (p) => {
    await applyOpened(await api.invoke('open_source', { source: { kind: 'chat_db_file', path: p }, add: state.sources.length > 0, load: null }));
    for (const d of state.devices.filter((x) => !x.owner)) {
      await applyOpened(await api.invoke('set_owner', { deviceKey: d.device.key, device_key: d.device.key, owner: { mine: true, name: 'Me', handles: [] } }));
    }
    if (document.getElementById('ownerDialog').open) document.getElementById('ownerDialog').close();
  }, path.join(dir, file));
  await open('older.db');
  await page.click('#nav-exports');
  await until(page, () => state.screen === 'export');
  await page.click('#tabChats');
  await page.click('#whoList .who-row');
  await page.fill('#savedName', 'Files');
  await page.click('#savedSave');
  await until(page, () => state.savedOpen);

  await open('newer.db');
  await page.evaluate(async () => {
    const older = state.sources.find((s) => /older/.test(s.label));
    await applyOpened(await api.invoke('remove_source', { index: older.index }));
  });
  await eventually(async () => {
    assert.deepEqual(await page.evaluate(() => selectedChats().map((c) => state.sources.find((s) => s.index === c.source).label)), ['Messages file newer.db']);
    assert.equal(await page.evaluate(() => savedDirty()), false);
  });
  await eventually(async () => assert.equal(await text(page, '#savedMovedText'),
    '1 conversation in Files is now read from another file, found by app and people: <b>+15550100</b> in Messages file newer.db.'));
  assert.equal(await page.isHidden('#savedMissingText'), true);
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.$eval('#savedMissing', (e) => e.scrollIntoView({ block: 'center' }));
    await shot(page, `saved-moved-${scheme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
  // Saved again, the record names the newer file, and the note has nothing left to say.
  await page.fill('#savedName', 'Files');
  await page.click('#savedSave');
  await eventually(async () => {
    assert.equal(await page.isHidden('#savedMissing'), true);
    assert.deepEqual(await page.evaluate(() => savedNow().chats.map((k) => k.includes('newer.db'))), [true]);
  });
  assert.deepEqual(errors, []);
  await page.close();
});

// ---- The ledger of a saved export's runs

// Runs as a saved export records them: what each gave, apart from its folder.
function ledgerRun(n, folder, first, last, extra) {
  return {
    folder, at: `2024-06-0${n}T10:00:00.000Z`, count: last - first + 1, supplemental: false, compared_with: null,
    export_id: 'R' + n, first_number: first, last_number: last, stamp_prefix: 'TK', first_stamp: first, last_stamp: last, ...extra,
  };
}

// The native ledger's answer to a preview's stamps: the first run of the prefix (letter case and
// spaces aside) whose stamps the estimated pages meet, and the first stamp free of every run.
function stampLedger(opts, runs, pages) {
  const fold = (p) => String(p || '').trim().toLowerCase();
  const same = runs.filter((r) => r.stamp_prefix != null && fold(r.stamp_prefix) === fold(opts.bates_prefix));
  const next = same.length ? 1 + Math.max(...same.map((r) => r.last_stamp)) : 1;
  if (!opts.bates_prefix) return { stamp_clash: null, next_stamp: null };
  const first = opts.bates_start;
  const last = first + pages - 1;
  const hit = same.find((r) => first <= r.last_stamp && last >= r.first_stamp);
  return {
    stamp_clash: hit ? `Page stamps from ${opts.bates_prefix}${first} would repeat those of export ${hit.export_id}. Start at ${next} or later, or use another prefix.` : null,
    next_stamp: next,
  };
}

// Opens a saved export of the first person with `runs`, its stamp prefix TK starting at 1.
async function openLedger(page, runs) {
  const id = await page.evaluate((given) => {
    document.getElementById('oBates').value = 'TK';
    document.getElementById('oBatesStart').value = '1';
    const item = Object.assign({ id: newSavedId(), name: 'Matter', created: '2024-06-01T10:00:00.000Z', updated: '2024-06-01T10:00:00.000Z', runs: given }, captureExport());
    state.savedExports.push(item);
    renderSavedBar();
    return item.id;
  }, runs);
  await page.click(`[data-open-saved="${id}"]`);
  await until(page, (x) => state.savedOpen === x, id);
  return id;
}

test('the checks name a page-stamp clash with any run as it is typed, and a run moves Starts at past every run without calling the export changed', async () => {
  const answer = { calls: [], by: { iMessage: 3 } };
  const fake = previewFake(answer);
  // Run 1 was saved before runs kept what they gave: its folder's record tells it.
  const runs = [ledgerRun(1, '/exports/one', 1, 5), ledgerRun(2, '/exports/two', 6, 12), ledgerRun(3, '/exports/three', 13, 28)];
  const { export_id: _id, first_number: _f, last_number: _l, stamp_prefix: _p, first_stamp: _a, last_stamp: _b, ...bare } = runs[0];
  const given = { '/exports/four': { export_id: 'R4', first_number: 29, last_number: 32, stamp_prefix: 'TK', first_stamp: 29, last_stamp: 32 } };
  for (const r of runs) given[r.folder] = Object.fromEntries(Object.entries(r).filter(([k]) => ['export_id', 'first_number', 'last_number', 'stamp_prefix', 'first_stamp', 'last_stamp'].includes(k)));
  let gate = null;
  const { page, errors, sent } = await exportScreen({
    preview: async (args) => {
      if (gate) await gate.promise;
      const known = [...args.opts.series, ...(args.opts.compare_with ? [given[args.opts.compare_with]] : [])];
      return { ...fake(args), ...stampLedger(args.opts, known, 4) };
    },
    read_earlier: ({ folder, series, prefix }) => {
      const run = given[folder];
      const all = [run, ...(series || [])];
      const mine = (prefix || run.stamp_prefix).toLowerCase();
      const next = 1 + Math.max(0, ...all.filter((r) => r.stamp_prefix && r.stamp_prefix.toLowerCase() === mine).map((r) => r.last_stamp));
      return { folder, export_id: run.export_id, generated: '', count: 5, last_number: run.last_number, stamps: ['TK', run.last_stamp], run, next_stamp: next };
    },
    run_export: () => ({ folder: '/exports/four', stats: { included: 3 }, pages: 4, content_sha256: 'ab'.repeat(32), files: [], comparison: null, run: given['/exports/four'] }),
  });
  await pickFirstPerson(page, answer);
  await openLedger(page, [bare, runs[1], runs[2]]);

  // Opening compares with run 3; "Starts at" goes past every run's stamps, and that is no change.
  await eventually(async () => assert.equal(await page.inputValue('#oBatesStart'), '29'));
  await eventually(async () => assert.deepEqual(await page.evaluate(() => savedNow().runs[0]), runs[0]));
  await eventually(async () => assert.equal(await page.evaluate(() => savedDirty()), false));
  const asked = sent.filter(([n]) => n === 'read_earlier').find(([, a]) => a.folder === '/exports/three')[1];
  assert.deepEqual([asked.prefix, asked.series.map((r) => r.export_id)], ['TK', [null, 'R2']]);

  // Not comparing, every run is still sent, as what it gave; a start among any run's stamps blocks
  // with the native sentence, and nothing says "Ready" before the preview of the typed start is in.
  await page.selectOption('#cmpRun', '');
  await until(page, () => !state.earlier);
  await eventually(async () => assert.equal(await page.$eval('#checks li:last-child', (e) => e.textContent), 'Ready: 3 entries.'));
  const ready = async (yes) => {
    assert.equal(await page.$$eval('#checks .check-ok', (l) => l.length), yes ? 1 : 0);
    assert.equal(await page.$eval('#exportBtn', (b) => b.disabled), !yes);
  };
  for (const [start, clash] of [['7', 'R2'], ['30', null], ['1', 'R1'], ['26', 'R3']]) {
    gate = {};
    gate.promise = new Promise((r) => { gate.open = r; });
    const held = gate;
    await page.fill('#oBatesStart', start);
    await ready(false);
    gate = null;
    held.open();
    await previewSettled(page);
    const opts = sent.filter(([n]) => n === 'preview').pop()[1].opts;
    assert.deepEqual([opts.bates_prefix, opts.bates_start, opts.compare_with, opts.series.map((r) => [r.folder, r.export_id, r.first_stamp, r.last_stamp, r.forgotten])],
      ['TK', Number(start), null, runs.map((r) => [r.folder, r.export_id, r.first_stamp, r.last_stamp, false])]);
    if (clash) {
      await eventually(async () => assert.equal(await text(page, '#blockReason'), `Page stamps from TK${start} would repeat those of export ${clash}. Start at 29 or later, or use another prefix.`));
      await ready(false);
    } else {
      await eventually(async () => ready(true));
    }
  }

  // A run: its record keeps what it gave, and "Starts at" moves past it with nothing called changed.
  await page.selectOption('#cmpRun', '2');
  await until(page, () => state.earlier && state.earlier.folder === '/exports/three');
  await eventually(async () => assert.equal(await page.inputValue('#oBatesStart'), '29'));
  await eventually(async () => ready(true));
  page.once('dialog', (d) => d.accept('/exports'));
  await page.click('#exportBtn');
  await until(page, () => !state.exporting && !document.getElementById('doneArea').hidden);
  await until(page, () => state.earlier && state.earlier.folder === '/exports/four');
  await eventually(async () => {
    const rec = await page.evaluate(() => savedNow());
    assert.deepEqual(Object.keys(rec.runs[3]), ['folder', 'at', 'count', 'supplemental', 'compared_with', 'export_id', 'first_number', 'last_number', 'stamp_prefix', 'first_stamp', 'last_stamp']);
    assert.deepEqual([rec.runs[3].export_id, rec.runs[3].first_stamp, rec.runs[3].last_stamp], ['R4', 29, 32]);
  });
  await page.click('#doneArea [data-go="export"]');
  await eventually(async () => assert.equal(await page.inputValue('#oBatesStart'), '33'));
  await eventually(async () => {
    assert.equal(await page.evaluate(() => savedDirty()), false);
    assert.equal(await page.$('#savedChanged'), null);
  });
  await page.click('#savedNew');
  await until(page, () => !state.savedOpen);
  assert.equal(await page.evaluate(() => document.getElementById('confirmDialog').open), false);
  assert.deepEqual(errors, []);
  await page.close();
});

test('runs whose folders moved are found with the one the user points to, and a run can be forgotten', async () => {
  const answer = { calls: [], by: { iMessage: 3 } };
  const fake = previewFake(answer);
  const runs = [ledgerRun(1, '/old/Export A', 1, 5), ledgerRun(2, '/old/Export B', 6, 12), ledgerRun(3, '/old/Export C', 13, 28)];
  const at = { '/new/Export A': 'R1', '/new/Export B': 'R2', '/new/Export C': 'R3', '/new/Other': 'R9' };
  const { page, errors, sent } = await exportScreen({
    preview: (args) => {
      const compared = runs.filter((r) => r.export_id === at[args.opts.compare_with]);
      return { ...fake(args), ...stampLedger(args.opts, [...args.opts.series, ...compared], 4) };
    },
    read_earlier: ({ folder }) => {
      const id = at[folder];
      if (!id) return { error: `The folder ${folder} is not there.` };
      const run = runs.find((r) => r.export_id === id) || { export_id: id };
      return { folder, export_id: id, generated: '', count: 5, last_number: run.last_number || 3, stamps: null, run: { ...run, folder: undefined }, next_stamp: 29 };
    },
  });
  await pickFirstPerson(page, answer);
  await openLedger(page, runs);
  // Every run's folder is gone: the list unfolds and offers to find each one.
  await eventually(async () => assert.equal(await page.$$eval('#savedRuns [data-find-run]', (b) => b.length), 3));
  await eventually(async () => assert.equal(await page.$eval('#savedRuns', (d) => d.open), true));
  await eventually(async () => assert.deepEqual(await page.$$eval('#savedRuns .err-text', (l) => l.map((e) => e.textContent)),
    ['C', 'B', 'A'].map((x) => `The folder /old/Export ${x} is not there.`)));
  for (const [width, height] of [[900, 700], [1400, 900]]) {
    await page.setViewportSize({ width, height });
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await shot(page, `saved-runs-gone-${width}-${scheme}`);
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });

  const find = async (run, folder) => {
    page.once('dialog', (d) => d.accept(folder));
    await page.click(`#savedRuns [data-find-run="${run}"]`);
  };
  // Only a folder that holds run 2's own export is taken.
  for (const [folder, said] of [
    ['/new/Other', 'That folder holds export R9, not run 2\'s export R2. Choose the folder of run 2.'],
    ['/new/Export A', 'That folder holds run 1\'s export R1. Choose the folder of run 2.'],
    ['/nowhere', 'The folder /nowhere is not there.'],
  ]) {
    await find(1, folder);
    await eventually(async () => assert.equal(await text(page, '#savedNote'), said));
    assert.deepEqual(await page.evaluate(() => savedNow().runs.map((r) => r.folder)), runs.map((r) => r.folder));
  }
  // Found, run 2 brings the others beside it.
  await find(1, '/new/Export B/');
  await eventually(async () => assert.deepEqual(await page.evaluate(() => savedNow().runs.map((r) => r.folder)), ['/new/Export A', '/new/Export B', '/new/Export C']));
  await eventually(async () => assert.equal(await text(page, '#savedNote'), 'Found 3 runs in /new.'));
  await eventually(async () => assert.equal(await page.$$eval('#savedRuns [data-find-run]', (b) => b.length), 0));
  await until(page, () => state.earlier && state.earlier.folder === '/new/Export C');

  // Forgetting asks first, keeps the run listed, and sends it on as forgotten; it is no longer
  // offered to compare with.
  await page.click('#savedRuns [data-forget-run="0"]');
  await until(page, () => document.getElementById('confirmDialog').open);
  await eventually(async () => assert.deepEqual([await text(page, '#confirmTitle'), await text(page, '#confirmText'), await text(page, '#confirmYes')], [
    'Forget run 1 of Matter?',
    'Its messages are no longer left out of later runs, so they may be exported again under new numbers. Its message numbers and page stamps stay reserved: no later run gives them again. Its folder is not touched.',
    'Forget this run']));
  await page.click('#confirmNo');
  await until(page, () => !document.getElementById('confirmDialog').open);
  assert.equal(await page.evaluate(() => savedNow().runs[0].forgotten), undefined);
  await page.click('#savedRuns [data-forget-run="0"]');
  await until(page, () => document.getElementById('confirmDialog').open);
  await page.click('#confirmYes');
  await until(page, () => savedNow().runs[0].forgotten === true);
  await eventually(async () => assert.equal(await page.$$eval('#savedRuns [data-forget-run]', (b) => b.length), 2));
  await eventually(async () => assert.match(await page.$eval('#savedRuns li:last-child', (e) => e.textContent), /, forgotten · \/new\/Export A\s*Its numbers and page stamps stay reserved\./));
  await eventually(async () => assert.deepEqual(await page.$$eval('#cmpRun option', (o) => o.map((x) => x.value)), ['2', '1', '']));
  await page.fill('#oBatesStart', '3');
  await eventually(async () => assert.equal(await text(page, '#blockReason'), 'Page stamps from TK3 would repeat those of export R1. Start at 29 or later, or use another prefix.'));
  const opts = sent.filter(([n]) => n === 'preview').pop()[1].opts;
  assert.deepEqual(opts.series.map((r) => [r.export_id, r.forgotten]), [['R1', true], ['R2', false]]);
  await page.$eval('#savedBar', (e) => e.scrollIntoView());
  for (const [width, height] of [[900, 700], [1400, 900]]) {
    await page.setViewportSize({ width, height });
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await shot(page, `saved-runs-forgotten-${width}-${scheme}`);
    }
  }

  // A chosen supplement whose run can no longer be read stays a supplement, sent with that run so
  // that the native side refuses it by name; a full export needs nothing of it and is not compared.
  const lastOpts = () => sent.filter(([n]) => n === 'preview').pop()[1].opts;
  await page.check('#oSupplemental');
  delete at['/new/Export C'];
  await page.evaluate(() => loadCompare());
  await until(page, () => !document.getElementById('findRun').hidden);
  assert.equal(await page.isChecked('#oSupplemental'), true);
  await previewSettled(page);
  assert.deepEqual([lastOpts().compare_with, lastOpts().supplemental, lastOpts().series.map((r) => r.export_id)], ['/new/Export C', true, ['R1', 'R2']]);
  await page.check('#oFullMarked');
  await until(page, () => currentOptions().compare_with === null);
  await previewSettled(page);
  assert.deepEqual([lastOpts().compare_with, lastOpts().supplemental, lastOpts().series.map((r) => r.export_id)], [null, false, ['R1', 'R2', 'R3']]);
  assert.deepEqual(errors, []);
  await page.close();
});

// The same ledger against the native commands: what a run gave is kept from its own result, a
// typed start among its stamps is refused while it is typed whatever the compare choice (a prefix
// ending in a digit, typed in another case, included), and its folder, moved, is found again.
test('against the native ledger: a run keeps what it gave, its stamps are refused while typed, and its moved folder is found', async () => {
  const fs = require('node:fs');
  const path = require('node:path');
  const { page, errors, bridge } = await exportScreen();
  await page.click('#whoList .who-row');
  await until(page, () => state.preview || document.getElementById('summary').textContent);
  if (await page.isVisible('#orderField')) await page.check('input[name="order"][value="timeline"]');
  await page.fill('#oBates', 'CASE01');
  await page.fill('#oBatesStart', '1');
  await until(page, () => !document.getElementById('exportBtn').disabled);
  await page.fill('#savedName', 'Matter');
  await page.click('#savedSave');
  await until(page, () => state.savedOpen);

  const out = path.join(bridge.home, 'exports');
  fs.mkdirSync(out);
  page.once('dialog', (d) => d.accept(out));
  await page.click('#exportBtn');
  await until(page, () => !state.exporting && (!document.getElementById('doneArea').hidden || !document.getElementById('exportError').hidden));
  assert.equal(await page.isVisible('#doneArea'), true, await page.textContent('#exportError'));
  const run = await eventually(async () => {
    const first = await page.evaluate(() => savedNow().runs[0]);
    assert.match(first.export_id, /\S/);
    assert.deepEqual([first.stamp_prefix, first.first_stamp, first.first_number], ['CASE01', 1, 1]);
    assert.ok(first.last_stamp >= 1 && first.last_number >= 1, JSON.stringify(first));
    return first;
  });
  const free = String(run.last_stamp + 1);
  await page.click('#doneArea [data-go="export"]');
  await eventually(async () => assert.equal(await page.inputValue('#oBatesStart'), free));
  await eventually(async () => assert.equal(await page.evaluate(() => savedDirty()), false));

  // Not compared: the run's stamps still block, named as the start is typed.
  await page.selectOption('#cmpRun', '');
  await until(page, () => !state.earlier);
  for (const [prefix, start, clash] of [['CASE01', '1', true], ['case01 ', '1', true], ['CASE01', free, false]]) {
    await page.fill('#oBates', prefix);
    await page.fill('#oBatesStart', start);
    if (clash) {
      await eventually(async () => assert.match(await text(page, '#blockReason'), new RegExp(`Start at ${free} or later`)));
      assert.equal(await page.$$eval('#checks .check-ok', (l) => l.length), 0);
      assert.equal(await page.$eval('#exportBtn', (b) => b.disabled), true);
      if (prefix !== 'CASE01') continue;
      for (const [width, height] of [[900, 700], [1400, 900]]) {
        await page.setViewportSize({ width, height });
        await page.$eval('#savedBar', (e) => e.scrollIntoView());
        for (const scheme of ['light', 'dark']) {
          await page.emulateMedia({ colorScheme: scheme });
          await shot(page, `saved-stamp-clash-${width}-${scheme}`);
        }
      }
      await page.emulateMedia({ colorScheme: 'light' });
    } else {
      await eventually(async () => assert.equal(await page.$$eval('#checks .check-ok', (l) => l.length), 1));
    }
  }

  // Moved, its folder is found again only where it is.
  const moved = path.join(bridge.home, 'moved');
  fs.mkdirSync(moved);
  const to = path.join(moved, path.basename(run.folder));
  fs.renameSync(run.folder, to);
  await page.evaluate(() => checkRunFolders(savedNow()));
  await eventually(async () => assert.equal(await page.$$eval('#savedRuns [data-find-run]', (b) => b.length), 1));
  await eventually(async () => assert.ok((await text(page, '#savedRuns .err-text')).includes(run.folder)));
  page.once('dialog', (d) => d.accept(to));
  await page.click('#savedRuns [data-find-run="0"]');
  await until(page, (f) => savedNow().runs[0].folder === f, to);
  await eventually(async () => assert.equal(await page.$$eval('#savedRuns [data-find-run]', (b) => b.length), 0));

  // A second run continues the first; the first, moved on its own and found again, is where that
  // run's series is read from too, so neither run is left to be found.
  await page.selectOption('#cmpRun', '0');
  await until(page, () => state.earlier);
  await page.check('#oFullMarked');
  await until(page, () => !document.getElementById('exportBtn').disabled);
  const out2 = path.join(bridge.home, 'exports2');
  fs.mkdirSync(out2);
  page.once('dialog', (d) => d.accept(out2));
  await page.click('#exportBtn');
  await until(page, () => !state.exporting && (!document.getElementById('doneArea').hidden || !document.getElementById('exportError').hidden));
  assert.equal(await page.isVisible('#doneArea'), true, await page.textContent('#exportError'));
  await page.click('#doneArea [data-go="export"]');
  const alone = path.join(bridge.home, 'alone');
  fs.mkdirSync(alone);
  const away = path.join(alone, path.basename(to));
  fs.renameSync(to, away);
  await page.evaluate(() => checkRunFolders(savedNow()));
  // Only the run whose folder is gone is offered to be found; the run that continues it says so.
  await eventually(async () => assert.deepEqual(await page.$$eval('#savedRuns [data-find-run]', (b) => b.map((x) => x.dataset.findRun)), ['0']));
  await eventually(async () => assert.equal(await text(page, '#savedRuns li .muted'), 'It continues run 1: find that run\'s folder and this one reads again.'));
  for (const [width, height] of [[900, 700], [1400, 900]]) {
    await page.setViewportSize({ width, height });
    await page.$eval('#savedRuns', (e) => e.scrollIntoView());
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await shot(page, `saved-run-continues-gone-${width}-${scheme}`);
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });
  // Newest first: the second run names the export it continues, the first says its folder is gone.
  await eventually(async () => {
    const said = await page.$$eval('#savedRuns .err-text', (l) => l.map((e) => e.textContent));
    assert.match(said[0], new RegExp(`continues export ${run.export_id}, but it is not at ${to.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} any more`));
    assert.equal(said[1], `There is no folder at ${to} any more: it was moved, renamed or deleted.`);
  });
  // The run compared with no longer reads, and the comparison says so rather than going on.
  await until(page, () => state.cmpRun === 1 && state.earlier === null);
  await eventually(async () => assert.match(await text(page, '#earlierInfo'), /^Run 2 continues run 1, whose folder is missing, so this export can't compare with it until that folder is found\. Export /));
  // The comparison's own "Find its folder…" asks for that run's folder.
  page.once('dialog', (d) => d.accept(away));
  await page.click('#findRun');
  await until(page, (f) => savedNow().runs[0].folder === f, away);
  await eventually(async () => assert.equal(await page.$$eval('#savedRuns [data-find-run]', (b) => b.length), 0));
  await until(page, () => state.earlier && state.earlier.folder === savedNow().runs[1].folder);
  assert.deepEqual(errors, []);
  await page.close();
});

// Someone only in a group chat, picked while group chats are left out, reaches nothing: the checks
// say why instead of asking for a pick already made, and including group chats reaches the group.
test('a person picked only for group chats left out is told why nothing is picked', async () => {
  const data = makeData();
  const bridge = await startBridge({});
  bridges.push(bridge);
  const { page, errors } = await openPage(browser, bridge.url);
  await until(page, () => state.started === true);
  await page.evaluate(async (p) => {
    await applyOpened(await api.invoke('open_source', { source: { kind: 'chat_db_file', path: p }, add: false, load: null }));
    if (document.getElementById('ownerDialog').open) document.getElementById('ownerDialog').close();
  }, path.join(data.group_library, 'chat.db'));
  await page.click('#nav-exports');
  await until(page, () => state.screen === 'export' && state.people);
  await page.click('#tabPeople');
  await page.setChecked('#pIncludeGroups', false);
  const carol = '#whoList .who-row:has-text("carol@example.com")';
  await eventually(async () => assert.equal(await text(page, carol + ' .muted'), 'Group chats only'));
  await page.click(carol);
  const why = 'The person picked is only in group chats, and those are not included. Tick "Include the group chats they\'re in", or pick someone else.';
  await eventually(async () => {
    assert.equal(await text(page, '#checks .check-block'), why);
    assert.match(await text(page, '#whoCount'), /^1 of 2 people picked$/);
  });
  await page.click('#whoList .who-row:has-text("+15550121")');
  await eventually(async () => assert.doesNotMatch(await text(page, '#checks'), /only in group chats|Pick a person/));
  await page.click('#whoList .who-row:has-text("+15550121")');
  await eventually(async () => assert.equal(await text(page, '#checks .check-block'), why));
  await page.setChecked('#pIncludeGroups', true);
  await eventually(async () => {
    assert.deepEqual(await page.evaluate(() => selectedChats().map((c) => c.title)), ['Book club']);
    assert.doesNotMatch(await text(page, '#checks'), /only in group chats|Pick a person/);
  });
  assert.deepEqual(errors, []);
  await page.close();
});

// Export from Read starts a new export: unsaved changes to the open saved export are asked about
// first, and kept when the user keeps them.
test('exporting from Read asks before leaving unsaved changes to the open saved export', async () => {
  const answer = { calls: [], by: { iMessage: 6 } };
  const { page, errors } = await exportScreen({ preview: previewFake(answer) });
  await page.click('#whoList .who-row');
  await page.fill('#savedName', 'Court');
  await page.click('#savedSave');
  await until(page, () => state.savedOpen);
  await page.fill('#oTitle', 'For the lawyer');
  await until(page, () => savedDirty());
  const id = await page.evaluate(() => state.savedOpen);
  await page.click('#nav-read');
  await page.click('#readTabPeople');
  await page.click('#readList [data-read-root]');
  await until(page, () => state.read && !state.read.loading);
  for (const leave of [false, true]) {
    await page.click('#readExport');
    await page.click('#readExportAll');
    await until(page, () => document.getElementById('confirmDialog').open);
    await eventually(async () => assert.equal(await text(page, '#confirmTitle'), 'Leave your changes?'));
    await page.click(leave ? '#confirmYes' : '#confirmNo');
    if (!leave) {
      await eventually(async () => assert.deepEqual(await page.evaluate(() => [state.screen, state.savedOpen, savedDirty()]), ['read', id, true]));
      if (await page.isVisible('#readExportBox')) await page.click('#readExport');
    }
  }
  await eventually(async () => assert.deepEqual(await page.evaluate(() => [state.screen, state.savedOpen, state.picked.size]), ['export', null, 1]));
  assert.deepEqual(errors, []);
  await page.close();
});
