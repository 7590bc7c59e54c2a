// What the page shows of the demo's three phones together (the user's phone today and in March, and
// Ruvik's phone): another person's conversation is named wherever it is shown or exported beside the
// user's, copies of one conversation are told apart, the record table agrees with the top bar, and
// what was open closes when the workspace changes. Also the comparison a saved export promises.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startBridge, launch, openPage, shot, eventually, until, text } = require('./harness');

let browser;
const bridges = [];

before(async () => { browser = await launch(); });
after(async () => {
  if (browser) await browser.close();
  for (const b of bridges) b.stop();
});


function tempDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tk-uitest-truth-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Demo mode with every sample added.
async function wholeDemo() {
  const bridge = await startBridge({});
  bridges.push(bridge);
  const opened = await openPage(browser, bridge.url);
  const { page } = opened;
  await until(page, () => state.started === true);
  await page.click('#demoBtn');
  await until(page, () => state.demo && state.sources.length > 0 && state.people);
  await page.evaluate(async () => {
    for (const s of state.demo.samples) await applyOpened(await api.invoke('demo_add', { key: s.key }));
  });
  await page.evaluate(() => { if (document.getElementById('ownerDialog').open) document.getElementById('ownerDialog').close(); });
  await until(page, () => state.people && state.people.people.length && Array.isArray(state.master));
  return { ...opened, bridge };
}

// The group of the person with this name.
const groupOf = (page, name) => page.evaluate((n) => {
  const g = peopleGroups().groups.find((x) => x.name === n);
  return g && { root: g.root, direct: g.direct, groups: g.groups, handles: g.handles };
}, name);

// The title of the user's one-to-one chats with Ruvik.
const RUVIK = 'Ruvik Tolvane';

test('the demo\'s three phones: another conversation is named in Read, the samples and every export format', async () => {
  const { page, errors } = await wholeDemo();
  const ruvik = await groupOf(page, RUVIK);
  assert.ok(ruvik, 'Ruvik is a person');
  const sides = await page.evaluate((ids) => ids.map((id) => state.chats.find((c) => c.id === id).participants.length), ruvik.direct);
  assert.ok(sides.length && sides.every((n) => n === 1), 'his one-to-one chats are only those with him alone');
  const others = await page.evaluate((ids) => ids.map((id) => state.chats.find((c) => c.id === id)).filter((c) => c.participants.length > 1).map((c) => c.title), ruvik.groups);
  assert.ok(others.length > 0, 'he has group chats');

  // Read: without group chats only his one-to-one chats; with them, every other entry names its chat.
  await page.click('#nav-read');
  await page.click(`#readList [data-read-root="${ruvik.root}"]`);
  await until(page, () => state.read && state.read.total > 0 && !state.read.loading);
  const shown = () => page.evaluate(() => [...document.querySelectorAll('#readEntries .entry')].map((e) => e.textContent));
  const own = await page.evaluate((ids) => ids.map((id) => state.chats.find((c) => c.id === id).title), ruvik.direct);
  let entries = await page.evaluate(() => state.read.entries.map((e) => e.chat));
  assert.ok(entries.every((chat) => own.includes(chat)), [...new Set(entries)].join(', '));
  await eventually(async () => {
    const heads = await shown();
    assert.equal(heads.length, entries.length);
    assert.ok(heads.every((t) => !t.includes(' · in ')));
  });
  await page.check('#readGroups');
  await until(page, (n) => state.read && state.read.total > n && !state.read.loading, entries.length);
  entries = await page.evaluate(() => state.read.entries.map((e) => [e.chat, e.kind]));
  assert.ok(entries.some(([chat]) => others.includes(chat)), 'a group chat of his is read');
  await eventually(async () => {
    const heads = await shown();
    assert.equal(heads.length, entries.length);
    entries.forEach(([chat, kind], i) => {
      if (own.includes(chat) || kind !== 'message') return;
      assert.ok(heads[i].includes(' · in ' + chat), heads[i]);
    });
  });
  await page.uncheck('#readGroups');

  // People: his samples are of his own one-to-one chats.
  await page.click('#nav-manage');
  await page.evaluate((root) => togglePerson(root), ruvik.root);
  await until(page, (root) => Array.isArray(state.personSamples[root]) && state.personSamples[root].length > 0, ruvik.root);
  const samples = await page.evaluate((root) => state.personSamples[root].map((s) => [s.chat, s.group]), ruvik.root);
  for (const [chat, group] of samples) assert.ok(own.includes(chat) || group, chat);

  // The exports of Ruvik with his group chats: a group chat is named, his own chat is not.
  const out = tempDir();
  const reply = await page.evaluate(async ([g, dir]) => {
    const handles = g.handles;
    const ids = g.direct.concat(g.groups);
    const opts = { ...currentOptions(), formats: ['pdf', 'csv', 'txt'], order: 'timeline', include_group_chats: true,
      people: [{ name: 'Ruvik Tolvane', handles, merged_by_user: false }], compare_with: null, supplemental: false };
    return api.invoke('run_export', { filter: { ...currentFilter(), chat_ids: ids }, opts, outDir: dir, out_dir: dir });
  }, [ruvik, out]);
  const file = (ext) => reply.files.map((f) => f.path).find((p) => p.endsWith(ext) && !p.includes('/Attachments/'));
  const pdf = execFileSync('pdftotext', ['-enc', 'UTF-8', '-layout', file('.pdf'), '-'], { encoding: 'utf8' });
  const txt = fs.readFileSync(file('.txt'), 'utf8');
  const csv = fs.readFileSync(file('.csv'), 'utf8');
  for (const chat of others) {
    assert.match(pdf.replace(/\s+/g, ' '), new RegExp('in ' + chat.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')), 'the PDF names it');
    assert.ok(txt.includes('in ' + chat), 'the text file names it');
    assert.ok(csv.includes(',' + chat + ','), 'the CSV names it');
  }
  assert.ok(!txt.includes('in ' + RUVIK + ')') && !txt.includes('in ' + RUVIK + ','), 'his own chat is not named');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the demo\'s three phones: copies told apart in Read and on the cover, and one total for the record table', async () => {
  const { page, errors } = await wholeDemo();

  // Read's conversations: no two items read alike.
  await page.click('#nav-read');
  await page.click('#readTabChats');
  await eventually(async () => {
    const items = await page.$$eval('#readList .pick', (b) => b.map((x) => x.textContent));
    assert.equal(items.length, await page.evaluate(() => state.chats.length));
    const uncounted = items.map((t) => t.replace(/[\d,]+ (messages|calls)/g, ''));
    assert.equal(new Set(uncounted).size, uncounted.length, items.join('\n'));
    const ruvikItems = items.filter((t) => t.startsWith(RUVIK + '1') || t.startsWith(RUVIK + ' '));
    assert.ok(ruvikItems.some((t) => t.includes('Ruvik\'s iPhone, copy of')), ruvikItems.join('\n'));
    // Each line says each thing once: a copy's device and date stand in place of its source's label.
    const lines = await page.$$eval('#readList .pick .small', (l) => l.map((x) => x.textContent));
    for (const line of lines) {
      const parts = line.split(' · ');
      assert.equal(new Set(parts).size, parts.length, line);
      if (line.includes(', copy of ')) assert.ok(!/ · iPhone · /.test(line), line);
    }
  });

  // The cover lists each conversation and participant once.
  const out = tempDir();
  const reply = await page.evaluate(async (dir) => {
    const ids = state.chats.map((c) => c.id);
    const opts = { ...currentOptions(), formats: ['pdf'], order: 'timeline', people: [], compare_with: null, supplemental: false };
    return api.invoke('run_export', { filter: { ...currentFilter(), chat_ids: ids }, opts, outDir: dir, out_dir: dir });
  }, out);
  const pdf = reply.files.map((f) => f.path).find((p) => p.endsWith('.pdf'));
  const cover = execFileSync('pdftotext', ['-enc', 'UTF-8', '-f', '1', '-l', '2', '-x', '204', '-y', '0', '-W', '400', '-H', '792', pdf, '-'], { encoding: 'utf8' });
  const lines = cover.split('\n').map((l) => l.trim()).filter(Boolean);
  const participants = lines.slice(0, lines.findIndex((l) => /^Ruvik Tolvane \(iMessage\)/.test(l)) + 1);
  const listed = lines.filter((l) => / \((iMessage|SMS|WhatsApp|Phone|FaceTime)\)/.test(l));
  assert.equal(new Set(listed).size, listed.length, listed.join('\n'));
  assert.ok(participants.length > 0);

  // The record table's total is the top bar's count: a message on both owners' phones counts once.
  await page.click('#nav-load');
  await eventually(async () => {
    const all = await page.$$eval('#recordTable .master-row td', (t) => t.map((x) => x.textContent));
    const status = await text(page, '#nav-load .flow-status');
    assert.match(status, /entries loaded/);
    const top = Number(status.replace(/ entries loaded.*/, '').replace(/[^0-9]/g, ''));
    assert.equal(Number((all[2] || '').replace(/[^0-9]/g, '')), top, all.join(' | '));
  });
  await shot(page, 'record-table-three-phones', { full: true });
  assert.deepEqual(errors, []);
  await page.close();
});

test('the demo\'s three phones: Ruvik\'s chat with Halvie is between two others on his phone, in Read, Export, People and the counts', async () => {
  const { page, errors } = await wholeDemo();
  const between = await page.evaluate(() => state.chats.filter((c) => c.between_others).map((c) => ({ id: c.id, title: c.title, who: c.between_others })));
  assert.ok(between.length > 0, 'his chat with Halvie is one');
  const named = (c) => c.title + ' (on ' + c.who + '\'s phone)';
  for (const c of between) assert.equal(c.who, RUVIK);
  // People files it as no one's group chat, so "Include the group chats they're in" leaves it.
  const filed = await page.evaluate((ids) => state.people.people.filter((p) => p.group_chats.some((id) => ids.includes(id))).map((p) => p.name), between.map((c) => c.id));
  assert.deepEqual(filed, []);

  await page.click('#nav-read');
  await page.click('#readTabChats');
  for (const c of between) {
    await eventually(async () => {
      const row = await text(page, `#readList [data-read-chat="${c.id}"] b`) + await page.$eval(`#readList [data-read-chat="${c.id}"] b + .muted`, (e) => ' ' + e.textContent);
      assert.equal(row, named(c));
    });
  }
  const groupsInRead = await page.$$eval('#readList .pick', (b) => b.filter((x) => x.textContent.includes('(group)')).length);

  await page.click('#nav-exports');
  await until(page, () => !document.getElementById('screen-export').hidden);
  await page.click('#tabChats');
  for (const c of between) {
    await eventually(async () => {
      const row = await page.$eval(`#whoList [data-chat="${c.id}"] .who-name`, (e) => e.textContent);
      assert.ok(row.startsWith(named(c)), row);
      assert.ok(!row.includes('(group)'), row);
    });
  }

  // Halvie is in no conversation of the user's, only in Ruvik's chat with her: Export and Read say
  // so, and picking her reaches that chat, with the group chats or without.
  const halvie = await groupOf(page, 'Halvie Marsh');
  assert.deepEqual([halvie.direct, halvie.groups], [[], []]);
  const hers = await page.evaluate((handles) => state.chats.filter((c) => c.between_others && c.participants.some((p) => handles.includes(p.handle)))
    .map((c) => ({ id: c.id, title: c.title, who: c.between_others })), halvie.handles);
  const herLine = hers.length === 1 ? 'Only in ' + named(hers[0]) : `Only in ${hers.length} chats between others`;
  await page.click('#tabPeople');
  await page.fill('#whoSearch', 'Halvie');
  await eventually(async () => assert.equal(await text(page, `#whoList [data-root="${halvie.root}"] .muted`), herLine));
  for (const withGroups of [false, true]) {
    await page.setChecked('#pIncludeGroups', withGroups);
    if (!(await page.evaluate((root) => state.picked.has(root), halvie.root))) await page.click(`#whoList [data-root="${halvie.root}"]`);
    await eventually(async () => assert.deepEqual(await page.evaluate(() => [...state.selected].sort()), hers.map((c) => c.id).sort()));
    await eventually(async () => assert.match(await text(page, '#whoCount'), /^1 of [\d,]+ people picked$/));
    await eventually(async () => assert.doesNotMatch(await text(page, '#checks'), /Pick a person or conversation/));
  }
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await shot(page, `export-between-others-${scheme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.click('#nav-read');
  await page.click('#readTabPeople');
  await page.fill('#readWho', 'Halvie');
  await eventually(async () => assert.equal(await text(page, `#readList [data-read-root="${halvie.root}"] .muted`), herLine));
  await page.click(`#readList [data-read-root="${halvie.root}"]`);
  await until(page, () => state.read && state.read.entries.length > 0);
  await eventually(async () => assert.deepEqual(await page.evaluate(() => state.read.ids.slice().sort()), hers.map((c) => c.id).sort()));

  // What's available counts as groups only the chats shown as groups.
  await page.click('#nav-load');
  await until(page, () => Boolean(state.stats));
  // The building group, held by two copies of the user's phone, is the one group.
  assert.equal(await page.evaluate(() => state.stats.groups), 1);
  assert.ok(groupsInRead >= 1);
  await eventually(async () => assert.match(await text(page, '#statsPage'), /Conversations[\d,]+1 group(?!s)/));
  assert.deepEqual(errors, []);
  await page.close();
});

test('leaving demo mode closes what Read had open', async () => {
  const { page, errors } = await wholeDemo();
  const ruvik = await groupOf(page, RUVIK);
  await page.click('#nav-read');
  await page.click(`#readList [data-read-root="${ruvik.root}"]`);
  await until(page, () => state.read && state.read.entries.length > 0);
  await page.click('#demoBtn');
  await until(page, () => !state.demo);
  await page.click('#nav-read');
  await eventually(async () => {
    assert.equal(await page.evaluate(() => state.read), null);
    assert.equal(await page.$eval('#readEntries', (e) => e.children.length), 0);
    assert.equal(await page.isVisible('#readHead'), false);
  });
  assert.deepEqual(errors, []);
  await page.close();
});
