// People, Read and the statistics panels in Chromium against the development bridge, over the demo
// backups. Reading pages, the statistics and the zone change are answered in place of the bridge
// where the test needs exact figures.
'use strict';
const { test, before, after } = require('node:test');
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

// The merges of the page's next save after `before` saves: the request may leave after the redraw.
async function nextSave(sent, before) {
  const saves = () => sent.filter(([n]) => n === 'merges_save');
  await settled(() => saves().length > before, 'the page saved no merges');
  return saves().pop()[1].merges;
}
const saveCount = (sent) => sent.filter(([n]) => n === 'merges_save').length;

// Opens the demo phones as the Data screen does, owners set so that nothing is asked.
async function loadDemo(page, dirs) {
  await until(page, () => state.started === true);
  await page.evaluate(async (list) => {
    for (const dir of list) {
      const reply = await api.invoke('open_source', { source: { kind: 'iphone_backup', backup_dir: dir, device: null }, add: true, load: null });
      for (const d of reply.owners_missing || []) await api.invoke('set_owner', { deviceKey: d.key, device_key: d.key, owner: { mine: true, name: 'Me', handles: [] } });
    }
    await applyOpened(await api.invoke('remove_source', { index: 999999999 }));
  }, dirs);
  await until(page, () => state.people && state.people.people.length > 0);
}

// A conversation of `total` entries, paged as the native side pages it.
function conversation(total, hitsFor) {
  const base = Date.UTC(2020, 0, 1);
  const entry = (i) => ({
    date: new Date(base + i * 3600e3).toISOString(), from_me: i % 2 === 0, sender: 'Ann', chat: 'Ann', group: false,
    medium: 'Messages', kind: 'message', text: 'Message ' + i, attachments: [], missing: [], reactions: [], edits: i === 5 ? 2 : 0,
    unsent: false, in_recently_deleted: false, deleted_parts: 0, not_in_newer_copy: false,
  });
  return ({ ask }) => {
    const count = Math.min(2000, Math.max(1, ask.count || 200));
    let start = ask.start != null ? ask.start : Math.max(0, total - count);
    let focus = null;
    if (ask.at) {
      const day = Date.parse(ask.at + 'T00:00:00Z');
      focus = Math.min(total - 1, Math.max(0, Math.ceil((day - base) / 3600e3)));
      start = Math.max(0, focus - 20);
    }
    start = Math.min(start, total);
    const entries = [];
    for (let i = start; i < Math.min(total, start + count); i++) entries.push(entry(i));
    const hits = ask.query ? hitsFor(ask.query) : null;
    return { total, start, entries, first: entry(0).date, last: entry(total - 1).date, focus, hits };
  };
}

test('people: groups, columns kept, sorting, search, a merge made and undone, a nickname, samples and filters', async () => {
  const bridge = await fresh();
  const { page, errors, sent } = await openPage(browser, bridge.url);
  await loadDemo(page, [data.demo.today, data.demo.ruvik]);
  await page.click('#nav-manage');
  await until(page, () => /^Everyone \(/.test(document.getElementById('everyoneTitle').textContent));
  const groups = await page.evaluate(() => peopleGroups().groups.length);
  await eventually(async () => assert.equal(await text(page, '#everyoneTitle'), `Everyone (${groups.toLocaleString()})`));
  if (!(await page.evaluate(() => openSuggestions().length))) await eventually(async () => assert.equal(await text(page, '#nav-manage .flow-status'), `${groups} people`));
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await shot(page, `people-${scheme}`, { full: true });
  }
  await page.emulateMedia({ colorScheme: 'light' });

  // Columns: a choice is kept in local storage and outlives a reload.
  await page.click('#colsBtn');
  await page.uncheck('#colsMenu [data-col="source"]');
  await eventually(async () => assert.equal(await page.$$eval('#peopleTable thead th', (t) => t.some((x) => x.textContent === 'Source')), false));
  await eventually(async () => assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('tk-people-cols'))), { source: false }));

  // Person sorts ascending first; Messages descending first.
  await page.click('#peopleTable [data-sort="name"]');
  const names = await eventually(async () => {
    const got = await page.$$eval('#peopleTable .person-name', (b) => b.map((x) => x.textContent.toLowerCase()));
    assert.deepEqual(got, [...got].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)));
    return got;
  });
  await eventually(async () => assert.match(await text(page, '#peopleTable [data-sort="name"]'), /▴$/));

  // Search by name narrows the list.
  const first = names[0];
  await page.fill('#peopleSearch', first.slice(0, 4));
  await until(page, () => /of/.test(document.getElementById('everyoneTitle').textContent));
  await page.fill('#peopleSearch', '');
  await until(page, () => !/of/.test(document.getElementById('everyoneTitle').textContent));

  // Merging two ticked rows, then undoing it from the row.
  const roots = await eventually(async () => {
    const got = await page.$$eval('#peopleTable [data-tick]', (b) => b.slice(0, 2).map((x) => Number(x.dataset.tick)));
    assert.equal(got.length, 2);
    return got;
  });
  for (const r of roots) await page.check(`#peopleTable [data-tick="${r}"]`);
  await eventually(async () => assert.equal(await page.$eval('#mergeBtn', (b) => b.disabled), false));
  let before = saveCount(sent);
  await page.click('#mergeBtn');
  await until(page, (n) => document.getElementById('everyoneTitle').textContent === `Everyone (${(n - 1).toLocaleString()})`, groups);
  const saved = await nextSave(sent, before);
  assert.equal(saved.pairs.length, 1);
  await eventually(async () => assert.match(await text(page, '#peopleCount'), /\(was /));
  before = saveCount(sent);
  await page.click('#peopleTable [data-undo]');
  await until(page, (n) => document.getElementById('everyoneTitle').textContent === `Everyone (${n.toLocaleString()})`, groups);
  assert.deepEqual((await nextSave(sent, before)).pairs, []);

  // A row opens with its samples and takes a nickname.
  await page.click('#peopleTable .person-row .person-name');
  await until(page, () => document.querySelector('#peopleTable .detail-row .samples') && !/Reading/.test(document.querySelector('#peopleTable .detail-row .samples').textContent));
  assert.ok(sent.some(([n, a]) => n === 'person_messages' && a.pick.count === 20 && a.chatIds.length > 0));
  const root = await page.evaluate(() => state.personOpen);
  await page.fill(`#peopleTable [data-nick="${root}"]`, 'Big <b>Al</b>');
  before = saveCount(sent);
  await page.click(`#peopleTable [data-nick-save="${root}"]`);
  const nick = (await nextSave(sent, before)).nicknames;
  assert.deepEqual(Object.values(nick), ['Big <b>Al</b>']);
  await eventually(async () => assert.equal(await page.$$eval('#peopleTable td b', (b) => b.filter((x) => x.textContent === 'Al').length), 0));
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await shot(page, `people-open-${scheme}`, { full: true });
  }
  await page.emulateMedia({ colorScheme: 'light' });

  // Unticking every medium leaves no match; the open row stays under its own label.
  for (const m of ['Messages', 'WhatsApp', 'Calls']) await page.uncheck(`#peopleFilters [data-medium="${m}"]`);
  await eventually(async () => assert.match(await text(page, '#peopleTable'), /Selected, shown whatever the search or filters/));
  await eventually(async () => assert.match(await text(page, '#peopleTable'), /No one matches your search and filters\./));
  await page.click('#peopleClear');

  // Searching in conversations needs three letters.
  await page.click('#peopleSearchMode [data-mode="messages"]');
  await page.fill('#peopleSearch', 'ab');
  await eventually(async () => assert.equal(await text(page, '#peopleFound'), 'Type at least 3 letters.'));
  await page.fill('#peopleSearch', 'the');
  await eventually(async () => assert.equal(await text(page, '#peopleFound'), 'Searching messages…'));
  await until(page, () => state.found2 && state.found2.hits);
  assert.ok(sent.some(([n, a]) => n === 'people_search' && a.query === 'the'));
  assert.deepEqual(errors, []);
  await page.close();
});

test('highlighting marks the text as it is, never inside an entity', async () => {
  const bridge = await fresh();
  const { page } = await openPage(browser, bridge.url);
  const cases = [
    ['Tom & Jerry', 'amp', 'Tom &amp; Jerry'],
    ['Tom & Jerry', '&', 'Tom <mark>&amp;</mark> Jerry'],
    ['<b>Bold</b> bold', 'BOLD', '&lt;b&gt;<mark>Bold</mark>&lt;/b&gt; <mark>bold</mark>'],
    ['a.b', '.', 'a<mark>.</mark>b'],
  ];
  for (const [t, q, want] of cases) assert.equal(await page.evaluate(([a, b]) => highlight(a, b), [t, q]), want, `${t} / ${q}`);
  await page.close();
});

test('read: a window of pages kept to 800, find across pages with the newest match first, go to a date, cleared for the next conversation', async () => {
  const bridge = await fresh();
  const big = conversation(10000, (q) => (q === 'many' ? Array.from({ length: 5000 }, (_, i) => i + 1000) : q === 'two' ? [40, 9990] : []));
  const { page, errors, sent } = await openPage(browser, bridge.url, { stubs: { read_messages: big } });
  await loadDemo(page, [data.demo.today]);
  await page.click('#nav-read');
  // A list as tall as its entries never scrolls, so only the test moves the window.
  await page.addStyleTag({ content: '#readScroll { max-height: none !important; overflow: visible !important; }' });
  await page.click('#readList .pick');
  await until(page, () => state.read && state.read.entries.length === 200);
  const win = () => page.evaluate(() => [state.read.lo, state.read.lo + state.read.entries.length - 1]);
  await eventually(async () => assert.deepEqual(await win(), [9800, 9999]));
  await eventually(async () => assert.match(await text(page, '#readMeta'), /^10,000 entries, /));
  await eventually(async () => assert.match(await text(page, '#readEntries'), /Newest entry$/));
  for (let i = 0; i < 4; i++) await page.evaluate(() => readEarlier());
  await eventually(async () => assert.deepEqual(await win(), [9000, 9799]));
  await eventually(async () => assert.match(await text(page, '#readEntries'), /Show later$/));
  await eventually(async () => assert.match(await text(page, '#readEntries'), /^Show earlier/));
  // The day line stands above the first entry of the window.
  await eventually(async () => assert.equal(await page.$eval('#readEntries > :nth-child(2)', (e) => e.className), 'day-line'));

  await page.fill('#readFind', 'two');
  await until(page, () => document.getElementById('readHits').textContent === '2 of 2');
  // The newest match lies outside the window: the page starting 20 before it is read.
  await until(page, () => state.read.lo === 9970);
  await eventually(async () => assert.equal(await page.$eval('#readEntries .current', (e) => e.dataset.pos), '9990'));
  await page.click('#readNext');
  await until(page, () => document.getElementById('readHits').textContent === '1 of 2');
  await until(page, () => state.read.lo === 20);
  await page.click('#readPrev');
  await until(page, () => document.getElementById('readHits').textContent === '2 of 2');
  await page.fill('#readFind', 'many');
  await until(page, () => document.getElementById('readHits').textContent === '5000 of 5,000+');
  await page.fill('#readFind', 'x');
  await until(page, () => document.getElementById('readHits').textContent === '' && !state.read.hits);
  assert.ok(sent.every(([n, a]) => n !== 'read_messages' || !a.ask.query || a.ask.query.length >= 2));
  await page.fill('#readFind', 'nothing here');
  await until(page, () => document.getElementById('readHits').textContent === 'Not found');

  await page.fill('#readDate', '2020-01-03');
  await until(page, () => state.read.lo === 28);
  await page.click('#readOldest');
  await until(page, () => state.read.lo === 0 && /^Start of the conversation/.test(document.getElementById('readEntries').textContent));
  await eventually(async () => assert.match(await text(page, '#readEntries'), /Message 5Edited, 3 versions/));
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await shot(page, `read-${scheme}`);
  }
  // Another conversation opens at its newest entries with no date chosen and nothing to find.
  await page.click('#readList .pick:nth-child(2)');
  await until(page, () => state.read && state.read.lo === 9800);
  assert.deepEqual([await page.inputValue('#readDate'), await page.inputValue('#readFind')], ['', '']);
  assert.deepEqual(errors, []);
  await page.close();
});

test('statistics: the overview, the activity charts, and a failed zone change keeps the zone the figures are in', async () => {
  const bridge = await fresh();
  const activity = {
    months: [{ month: '2019-03', by_app: { Messages: 10 } }, { month: '2021-02', by_app: { Messages: 4, WhatsApp: 6 } }],
    hours: Array.from({ length: 24 }, (_, i) => (i === 14 ? 9 : 1)), weekdays: [1, 2, 3, 9, 2, 1, 0],
    words: [{ word: 'dinner', count: 12 }, { word: 'soon', count: 3 }], busiest_day: { label: '2020-05-04', count: 7 },
    longest_streak: 3, years: [{ year: 2019, sent: 3, received: 7 }], starts: { you: 1, them: 3 },
    emoji: [{ emoji: '😂', yours: 2, theirs: 1 }],
  };
  const quiet = { ...activity, hours: new Array(24).fill(0), weekdays: new Array(7).fill(0) };
  const { page, errors } = await openPage(browser, bridge.url, {
    stubs: {
      data_stats: { entries: 1234, first: '2019-03-02T10:00:00Z', last: '2021-02-01T10:00:00Z', conversations: 5, groups: 1, sent: 600, received: 634,
        counts: { attachments: 20, attachments_missing: 2, reactions: 3, edited: 1 }, busiest_year: { label: '2020', count: 700 }, busiest_conversation: null, activity },
      activity_stats: ({ zone }) => (zone === 'Asia/Tokyo' ? { error: 'Unknown time zone: Asia/Tokyo' } : quiet),
    },
  });
  await loadDemo(page, [data.demo.today]);
  await until(page, () => /1,234/.test(document.getElementById('statsPage').textContent));
  await eventually(async () => {
    const overview = await text(page, '#statsPage');
    assert.match(overview, /Conversations5/);
    assert.match(overview, /1 group/);
    assert.match(overview, /2 not found/);
    assert.match(overview, /Edited/);
    assert.doesNotMatch(overview, /Unsent/);
  });
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await shot(page, `data-loaded-stats-${scheme}`, { full: true });
  }
  await page.emulateMedia({ colorScheme: 'light' });

  await page.click('#nav-read');
  await until(page, () => !document.getElementById('funStats').hidden);
  await eventually(async () => assert.equal(await page.$$eval('#funStats .timeline .col', (c) => c.length), 24));
  await eventually(async () => assert.deepEqual(await page.$$eval('#funStats .axis .tick', (y) => y.map((x) => x.textContent)),
    ['Mar 2019', 'Jun', 'Sep', 'Dec', 'Mar 2020', 'Jun', 'Sep', 'Dec']));
  // Months for a short span, years for a long one.
  const months = (from, n) => Array.from({ length: n }, (_, i) => {
    const m = from[1] - 1 + i;
    return String(from[0] + Math.floor(m / 12)) + '-' + String((m % 12) + 1).padStart(2, '0');
  });
  const axisCases = [
    [months([2024, 1], 5), ['Jan 2024', 'Feb', 'Mar', 'Apr', 'May']],
    [months([2023, 11], 4), ['Nov 2023', 'Dec', 'Jan 2024', 'Feb']],
    [months([2023, 6], 12), ['Jun 2023', 'Aug', 'Oct', 'Dec', 'Feb 2024', 'Apr']],
    [months([2019, 6], 40), ['2020', '2021', '2022']],
  ];
  for (const [keys, want] of axisCases) {
    const got = await page.evaluate((k) => {
      const box = document.createElement('div');
      box.innerHTML = timelineAxis(k);
      return [...box.children].map((x) => x.textContent);
    }, keys);
    assert.deepEqual(got, want, keys[0]);
  }
  await eventually(async () => {
    const tiles = await text(page, '#funStats .tiles');
    assert.match(tiles, /You sent30%/);
    assert.match(tiles, /You start25%/);
    assert.match(tiles, /Busiest hour2pm/);
    assert.match(tiles, /Busiest weekdayThursday/);
  });
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await shot(page, `read-stats-${scheme}`, { full: true });
  }
  await page.emulateMedia({ colorScheme: 'light' });

  const before = await text(page, '#zoneBtn');
  await page.click('#zoneBtn');
  await page.fill('#zoneSearch', 'tokyo');
  await page.click('#zoneList .pick-row');
  await until(page, () => !state.statsZoneBusy && document.querySelector('#funStats .notice.error'));
  await eventually(async () => assert.equal(await text(page, '#funStats .notice.error'), 'Unknown time zone: Asia/Tokyo'));
  await eventually(async () => assert.equal(await text(page, '#zoneBtn'), before));

  await page.click('#zoneBtn');
  await page.fill('#zoneSearch', 'utc');
  await page.click('#zoneList .pick-row[data-value="UTC"]');
  await until(page, () => !state.statsZoneBusy && /^UTC/.test(document.getElementById('zoneBtn').textContent));
  await eventually(async () => {
    const quietTiles = await text(page, '#funStats .tiles');
    assert.match(quietTiles, /Busiest hournone/);
    assert.match(quietTiles, /Busiest weekdaynone/);
  });
  assert.deepEqual(errors, []);
  await page.close();
});

// A workspace of `n` people made in the page, counts falling with the id, so that the table lists
// them in id order; persons 0 and 1, and 2 and 3, are suggested as the same.
async function crowd(page, n) {
  await until(page, () => state.started === true);
  await page.evaluate((count) => {
    const handle = (id) => '+6421555' + String(id).padStart(4, '0');
    state.people = { people: Array.from({ length: count }, (_, id) => ({ id, name: 'Person ' + id, named: true, handles: [handle(id)],
      counts: { Messages: 1000 - id }, direct_chats: [id], group_chats: [] })),
    suggestions: [{ a: 0, b: 1, reason: 'Same name' }, { a: 2, b: 3, reason: 'Same name' }] };
    state.chats = state.people.people.map((p) => ({ id: p.id, source: 0, message_count: 1000 - p.id, call_count: 0, last_date: '2024-05-01' }));
    state.sources = [{ index: 0, device_key: 'iphone:A' }];
    state.devices = [{ device: { key: 'iphone:A', label: 'iPhone 15 · Work phone' } }];
    show('manage');
  }, n);
  await until(page, (count) => document.getElementById('everyoneTitle').textContent === `Everyone (${count})`, n);
}

test('typing survives every redraw of People: a nickname in a row past the first fifty, Enter in each nickname field', async () => {
  const bridge = await fresh();
  // The combined counts move person 5 from the top of the table to its end.
  const master = { records: [], days: [], people: Array.from({ length: 120 }, (_, p) => ({ person: p, label: 'Messages', total: p === 5 ? 1 : 1000 - p })) };
  const { page, errors, sent } = await openPage(browser, bridge.url, { stubs: { person_messages: [], people_photos: {}, master_record: master } });
  await crowd(page, 120);
  const field = '#peopleTable [data-nick="5"]';
  const typing = () => page.evaluate((sel) => [document.querySelector(sel) && document.querySelector(sel).value, document.activeElement === document.querySelector(sel)], field);

  await page.click('#peopleTable .person-row[data-root="5"] .person-name');
  await until(page, () => !/Reading/.test(document.querySelector('#peopleTable .detail-row .samples').textContent));
  await page.click(field);
  await page.keyboard.type('Big Al');
  // The counts arrive while the user types: the row is redrawn as the 120th, the typing and the focus with it.
  await page.evaluate(() => { loadMaster(); });
  await until(page, () => state.people.people[5].counts.Messages === 1 && !state.master.loading);
  await eventually(async () => assert.deepEqual(await typing(), ['Big Al', true]));
  await page.keyboard.type(' Jr');
  await eventually(async () => assert.deepEqual(await typing(), ['Big Al Jr', true]));

  // A filter redraws it too: the text stays where the user left it.
  await page.click('#peopleFilters [data-medium="WhatsApp"]');
  await eventually(async () => assert.deepEqual(await typing(), ['Big Al Jr', false]));
  await page.click('#peopleFilters [data-medium="WhatsApp"]');

  // A date half typed when photos arrive is finished where it was left.
  await page.click('#peopleDates');
  await page.focus('#peopleFrom');
  await page.keyboard.type('03');
  await page.evaluate(() => loadPhotos());
  await page.keyboard.type('152020');
  await page.keyboard.press('Tab');
  await until(page, () => state.peopleFrom === '2020-03-15');
  await page.click('#peopleFilters [data-clear="dates"]');

  // Enter saves it, and the field keeps the focus with the saved nickname.
  await page.click(field);
  let before = saveCount(sent);
  await page.keyboard.press('Enter');
  assert.deepEqual((await nextSave(sent, before)).nicknames, { '+64215550005': 'Big Al Jr' });
  await eventually(async () => assert.deepEqual(await typing(), ['Big Al Jr', true]));

  // Enter in the suggestion's nickname field accepts the suggestion with that nickname, then the list shows.
  await page.click('#reviewBtn');
  await page.click('#matchesBody [data-sug="0"]');
  await page.fill('#sugNick', 'Gran');
  before = saveCount(sent);
  await page.press('#sugNick', 'Enter');
  await settled(() => saveCount(sent) >= before + 2, 'the merge and the nickname were not saved');
  const saved = sent.filter(([n]) => n === 'merges_save').pop()[1].merges;
  assert.deepEqual(saved.pairs, [['+64215550000', '+64215550001']]);
  assert.equal(saved.nicknames['+64215550000'], 'Gran');
  await eventually(async () => assert.equal(await text(page, '#matchesTitle'), 'Suggested merges'));
  assert.equal(await page.evaluate(() => document.getElementById('matchesDialog').open), true);
  await page.click('#matchesDialog .dialog-actions > button');

  // Enter in the merges dialog's nickname field saves it and keeps the item open.
  await page.click('#mergesBtn');
  await page.click('#mergesBody [data-merge-item]');
  await page.fill('#mergeNick', 'Granny');
  before = saveCount(sent);
  await page.press('#mergeNick', 'Enter');
  assert.equal((await nextSave(sent, before)).nicknames['+64215550000'], 'Granny');
  await eventually(async () => assert.equal(await text(page, '#mergesBody h3'), 'Granny'));
  assert.equal(await page.evaluate(() => document.getElementById('mergesDialog').open), true);
  assert.deepEqual(errors, []);
  await page.close();
});

test('typing survives a source finishing loading: the nickname being typed keeps its row, its text and its focus', async () => {
  const bridge = await fresh();
  const { page, errors } = await openPage(browser, bridge.url, { stubs: { person_messages: [] } });
  await loadDemo(page, [data.demo.today]);
  await page.click('#nav-manage');
  const ruvik = '+15555550101';
  const rootOf = (handle) => page.evaluate((h) => peopleGroups().groups.find((g) => g.handles.includes(h)).root, handle);
  const before = await rootOf(ruvik);
  await page.click(`#peopleTable .person-row[data-root="${before}"] .person-name`);
  await page.click('#peopleTable [data-nick]');
  await page.keyboard.type('Ru');
  // Ruvik's phone loads meanwhile, and numbers everyone afresh.
  await page.evaluate(async (dir) => {
    const reply = await api.invoke('open_source', { source: { kind: 'iphone_backup', backup_dir: dir, device: null }, add: true, load: null });
    for (const d of reply.owners_missing || []) await api.invoke('set_owner', { deviceKey: d.key, device_key: d.key, owner: { mine: true, name: 'Me', handles: [] } });
    await applyOpened(await api.invoke('remove_source', { index: 999999999 }));
  }, data.demo.ruvik);
  const after = await eventually(async () => {
    const root = await rootOf(ruvik);
    assert.notEqual(root, before, 'the load numbers him afresh');
    return root;
  });
  await eventually(async () => assert.deepEqual(await page.evaluate(() => {
    const f = document.querySelector('#peopleTable [data-nick]');
    return [state.personOpen, f && f.dataset.nick, f && f.value, document.activeElement === f];
  }), [after, String(after), 'Ru', true]));
  await page.keyboard.type('vi');
  await eventually(async () => assert.equal(await page.inputValue('#peopleTable [data-nick]'), 'Ruvi'));
  assert.deepEqual(errors, []);
  await page.close();
});

test('typing survives the statistics arriving: the time-zone search keeps its text, its focus and its list', async () => {
  const bridge = await fresh();
  let arrive;
  const held = new Promise((resolve) => { arrive = resolve; });
  const activity = { months: [{ month: '2024-05', by_app: { Messages: 3 } }], hours: new Array(24).fill(1), weekdays: new Array(7).fill(1), words: [], years: [] };
  const { page, errors } = await openPage(browser, bridge.url, {
    stubs: { read_messages: conversation(10, () => []), person_messages: [], activity_stats: async () => { await held; return activity; } },
  });
  await crowd(page, 3);
  await page.click('#nav-read');
  await page.click('#readList .pick');
  await until(page, () => state.read && state.read.entries.length === 10);
  await page.click('#readViewStats');
  await until(page, () => /Working it out/.test(document.getElementById('funStats').textContent));
  await page.click('#zoneBtn');
  await page.keyboard.type('tok');
  arrive();
  await until(page, () => state.statsScope && state.statsScope.activity);
  await eventually(async () => assert.deepEqual(await page.evaluate(() => [document.getElementById('zoneSearch').value, document.activeElement.id]), ['tok', 'zoneSearch']));
  await eventually(async () => assert.match(await text(page, '#zoneList'), /Tokyo/));
  await page.keyboard.type('yo');
  await eventually(async () => assert.equal(await page.inputValue('#zoneSearch'), 'tokyo'));
  assert.deepEqual(errors, []);
  await page.close();
});
