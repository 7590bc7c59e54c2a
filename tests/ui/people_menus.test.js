// The People filters as pop-up menus, the merges dialog with each member's messages, the floating
// tip and the development screenshots, in Chromium against the development bridge. The calling-code
// and domain menus run over a generated workspace; dates, source and merges over the demo backups.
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

async function fresh(env = {}) {
  const b = await startBridge(env);
  bridges.push(b);
  return b;
}

// Waits in the test for something the page has sent.
const settle = (fn) => settled(fn, 'gave up waiting');

const shown = (page) => page.$$eval('#peopleTable .person-row .person-name', (b) => b.map((x) => x.textContent));
const rows = (page, list) => page.$$eval(`#${list} > *`, (r) => r.map((x) => (x.querySelector('b') || x).textContent.trim()));

async function loadDemo(page, dirs) {
  await until(page, () => state.started === true);
  await page.evaluate(async (list) => {
    for (const dir of list) {
      const reply = await api.invoke('open_source', { source: { kind: 'iphone_backup', backup_dir: dir, device: null }, add: true, load: null });
      for (const d of reply.owners_missing || []) await api.invoke('set_owner', { deviceKey: d.key, device_key: d.key, owner: { mine: true, name: 'Me', handles: [] } });
    }
    await applyOpened(await api.invoke('remove_source', { index: 999999999 }));
  }, dirs);
  await until(page, () => state.people && state.people.people.length > 0 && state.master && !state.master.loading);
}

// A workspace of its own: each person's handles, one one-to-one chat each, on one of two phones.
const PEOPLE = [
  ['Ana', ['+64 21 555 0101']],
  ['Ben', ['+6421555999']],
  ['Cai', ['021 555 0102']],
  ['Dee', ['dee@Example.com']],
  ['Eli', ['+1 (555) 010-0000', 'eli@mail.test']],
  ['Fay', ['+999123']],
  ['Gus', ['+44 7700 900000', 'gus@example.com']],
  // A WhatsApp id whose number is unknown holds an at sign but is no e-mail address.
  ['Hal', ['+3725550000', '205690463334636@lid']],
];

async function generated(page) {
  await until(page, () => state.started === true);
  await page.evaluate((list) => {
    state.people = { people: list.map(([name, handles], id) => ({ id, name, named: true, handles, counts: { Messages: 10 - id }, direct_chats: [id], group_chats: [] })), suggestions: [] };
    state.chats = list.map((_, id) => ({ id, source: id % 2, message_count: 10 - id, call_count: 0, last_date: '2024-05-0' + (id + 1) }));
    state.sources = [{ index: 0, device_key: 'iphone:A' }, { index: 1, device_key: 'iphone:B' }];
    state.devices = [{ device: { key: 'iphone:A', label: 'iPhone 15 · Work phone' } }, { device: { key: 'iphone:B', label: 'iPhone 13 · Home phone' } }];
    show('manage');
  }, PEOPLE);
  await until(page, () => document.getElementById('everyoneTitle').textContent === 'Everyone (8)');
}

test('people menus: calling codes, typed prefixes, e-mail domains and the source, each list counting the people it keeps', async () => {
  const bridge = await fresh();
  const { page, errors } = await openPage(browser, bridge.url);
  await generated(page);

  // The calling-code menu: rows by count, then code; its search by digits, names and typed prefixes.
  await page.click('#countryBtn');
  await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement.id), 'countrySearch'));
  await eventually(async () => assert.deepEqual(await rows(page, 'countryList'), ['Any country code', '+64', '+1', '+372', '+44', '+999', 'No code']));
  await eventually(async () => assert.match(await page.$eval('#countryList [data-value="64"]', (r) => r.textContent), /🇳🇿 New Zealand 2$/));
  await eventually(async () => assert.equal(await page.$eval('#countryList [data-value="1"] span', (r) => r.textContent), '🇺🇸 🇨🇦 United States and Canada'));
  await eventually(async () => assert.equal(await page.$eval('#countryList [data-value="999"]', (r) => r.textContent), '+999 1'));
  const searches = [
    ['+64 21', ['+6421']],
    ['64', ['+64']],
    ['esto', ['+372']],
    ['no c', ['No code']],
    ['021', ['021']],
    ['zzz', ['No matching country codes.']],
  ];
  for (const [q, want] of searches) {
    await page.fill('#countrySearch', q);
    await eventually(async () => assert.deepEqual(await rows(page, 'countryList'), want, q));
  }
  await page.fill('#countrySearch', '+64 21');
  await eventually(async () => assert.match(await text(page, '#countryList .pick-row'), /Numbers starting with this/));
  await page.click('#countryList .pick-row');
  await eventually(async () => assert.equal(await page.$eval('#countryPop', (p) => p.hidden), true));

  // Each choice narrows the table; the button names it and its clear button shows.
  const cases = [
    [{ peopleCountry: 'prefix:+6421' }, ['Ana', 'Ben'], '#countryBtn', '+6421'],
    [{ peopleCountry: 'prefix:021' }, ['Cai'], '#countryBtn', '021'],
    [{ peopleCountry: '64' }, ['Ana', 'Ben'], '#countryBtn', '🇳🇿 +64'],
    [{ peopleCountry: 'none' }, ['Cai'], '#countryBtn', 'No country code'],
    [{ peopleCountry: '999' }, ['Fay'], '#countryBtn', '+999'],
    [{ peopleCountry: '372' }, ['Hal'], '#countryBtn', '🇪🇪 +372'],
    [{ peopleDomain: '@example.com' }, ['Dee', 'Gus'], '#domainBtn', '@example.com'],
    [{ peopleDomain: '@example.com', peopleCountry: '44' }, ['Gus'], '#countryBtn', '🇬🇧 +44'],
    [{ peopleDomain: '@mail.test', peopleCountry: 'none' }, [], '#domainBtn', '@mail.test'],
    [{ peopleSource: 'iphone:B' }, ['Ben', 'Dee', 'Fay', 'Hal'], '#sourceBtn', '📱 Home phone'],
  ];
  for (const [filters, want, button, label] of cases) {
    const name = JSON.stringify(filters);
    await page.evaluate((f) => { Object.assign(state, { peopleCountry: '', peopleDomain: '', peopleSource: '' }, f); renderPeopleLinks(); }, filters);
    await eventually(async () => assert.deepEqual(await shown(page), want, name));
    await eventually(async () => assert.equal(await text(page, button), label, name));
    await eventually(async () => assert.equal(await page.$eval(`${button} ~ .clear-x`, (b) => b.hidden), false, name));
    await eventually(async () => assert.equal(await page.$eval('#peopleClear', (b) => b.hidden), false, name));
    const title = want.length === 8 ? 'Everyone (8)' : `Everyone (${want.length} of 8)`;
    await eventually(async () => assert.equal(await text(page, '#everyoneTitle'), title, name));
  }
  await eventually(async () => assert.equal(await text(page, '#sourceBtn'), '📱 Home phone'));
  await page.click('[data-clear="source"]');
  await eventually(async () => assert.equal(await text(page, '#sourceBtn'), 'Source'));
  await eventually(async () => assert.equal(await page.$eval('#peopleClear', (b) => b.hidden), true));

  // The domain menu: a leading at sign searches as without it.
  await page.click('#domainBtn');
  await eventually(async () => assert.deepEqual(await rows(page, 'domainList'), ['Any email domain', '@example.com', '@mail.test']));
  for (const q of ['@EXAMPLE', 'example']) {
    await page.fill('#domainSearch', q);
    await eventually(async () => assert.deepEqual(await rows(page, 'domainList'), ['@example.com'], q));
  }
  await page.click('#domainList .pick-row');
  await eventually(async () => assert.deepEqual(await shown(page), ['Dee', 'Gus']));
  await eventually(async () => assert.equal(await text(page, '#domainBtn'), '@example.com'));

  // The source menu lists each phone with the people it holds; Escape closes it.
  await page.click('#sourceBtn');
  await eventually(async () => assert.deepEqual(await page.$$eval('#sourceList .pick-row', (r) => r.map((x) => x.textContent)), ['Any source', '📱 Home phone iPhone 13 4', '📱 Work phone iPhone 15 4']));
  await page.fill('#sourceSearch', 'home');
  await eventually(async () => assert.deepEqual(await rows(page, 'sourceList'), ['📱 Home phone']));
  await page.keyboard.press('Escape');
  await eventually(async () => assert.equal(await page.$eval('#sourcePop', (p) => p.hidden), true));
  await eventually(async () => assert.equal(await page.$eval('#sourceBtn', (b) => b.getAttribute('aria-expanded')), 'false'));

  // Only one menu is open at a time; a press outside closes it.
  await page.click('#countryBtn');
  await page.click('#domainBtn');
  await eventually(async () => assert.deepEqual(await page.$$eval('.menu .pop', (p) => p.filter((x) => !x.hidden).map((x) => x.id)), ['domainPop']));
  await page.click('#screen-manage h1');
  await eventually(async () => assert.deepEqual(await page.$$eval('.menu .pop', (p) => p.filter((x) => !x.hidden).map((x) => x.id)), []));

  await page.click('#peopleClear');
  await eventually(async () => assert.equal((await shown(page)).length, 8));
  await eventually(async () => assert.equal(await text(page, '#domainBtn'), 'Email domain'));

  // With one phone and no source chosen, the source menu is hidden.
  await page.evaluate(() => { state.devices = state.devices.slice(0, 1); renderPeopleLinks(); });
  await eventually(async () => assert.equal(await page.$eval('[data-menu="source"]', (m) => m.hidden), true));
  assert.deepEqual(errors, []);
  await page.close();
});

test('people dates: one-click ranges from today, years from the day counts, date fields, and the numbers that follow', async () => {
  const bridge = await fresh();
  const { page, errors, sent } = await openPage(browser, bridge.url);
  await loadDemo(page, [data.demo.today, data.demo.ruvik]);
  await page.click('#nav-manage');
  await until(page, () => /^Everyone \(/.test(document.getElementById('everyoneTitle').textContent));

  // Calendar arithmetic rolls over: the day after the same day some months back.
  const days = [
    ['2026-03-31T12:00:00', ['', '2026-03-01', '2026-01-01', '2025-04-01']],
    ['2026-05-31T12:00:00', ['', '2026-05-01', '2026-03-04', '2025-06-01']],
    ['2024-02-29T12:00:00', ['', '2024-02-01', '2023-11-30', '2023-03-02']],
  ];
  for (const [now, want] of days) {
    await page.clock.setFixedTime(new Date(now));
    await page.click('#peopleDates');
    await eventually(async () => assert.deepEqual(await page.$$eval('#peopleRanges button', (b) => b.map((x) => x.dataset.from)), want, now));
    await eventually(async () => assert.deepEqual(await page.$$eval('#peopleRanges button', (b) => b.map((x) => x.dataset.to)), ['', ...new Array(3).fill(now.slice(0, 10))], now));
    await page.keyboard.press('Escape');
  }
  await eventually(async () => assert.deepEqual(await page.$$eval('#peopleRanges button', (b) => b.map((x) => x.textContent)), ['All dates', 'This month', 'Last 3 months', 'Last 12 months']));

  // The years with day counts, newest first, each with its entries as the tip.
  const years = await page.evaluate(() => {
    const sum = {};
    for (const list of Object.values(state.personDays)) for (const d of list) sum[d.day.slice(0, 4)] = (sum[d.day.slice(0, 4)] || 0) + d.count;
    return Object.entries(sum).sort((a, b) => (a[0] < b[0] ? 1 : -1));
  });
  assert.ok(years.length > 0);
  await page.click('#peopleDates');
  await eventually(async () => assert.deepEqual(await page.$$eval('#peopleYears button', (b) => b.map((x) => [x.textContent, x.dataset.tip])),
    years.map(([y, n]) => [y, `${n.toLocaleString()} entries`])));

  // A year: its bounds, its label on the button and marked in the menu; rows keep their numbers.
  const everyone = await text(page, '#everyoneTitle');
  const [year] = years[0];
  await page.click(`#peopleYears [data-label="${year}"]`);
  await eventually(async () => assert.equal(await page.$eval('#peopleDatesPop', (p) => p.hidden), true));
  await eventually(async () => assert.deepEqual(await page.evaluate(() => [state.peopleFrom, state.peopleTo, state.peopleRange]), [`${year}-01-01`, `${year}-12-31`, year]));
  await eventually(async () => assert.equal(await text(page, '#peopleDates'), year));
  await eventually(async () => assert.equal(await text(page, '#everyoneTitle'), everyone));
  await eventually(async () => assert.equal(await page.$eval('[data-clear="dates"]', (b) => b.hidden), false));
  await page.click('#peopleDates');
  await eventually(async () => assert.equal(await page.$eval(`#peopleYears [data-label="${year}"]`, (b) => b.classList.contains('on')), true));
  await eventually(async () => assert.equal(await page.$eval('#peopleFrom', (f) => f.value), `${year}-01-01`));

  // An opened row reads its samples within the dates.
  await page.keyboard.press('Escape');
  await page.click('#peopleTable .person-row .person-name');
  await until(page, () => document.querySelector('#peopleTable .detail-row') && /Following your filters/.test(document.querySelector('#peopleTable .detail-row').textContent));
  const pick = () => sent.filter(([n]) => n === 'person_messages').pop()[1].pick;
  await until(page, () => !/Reading/.test(document.querySelector('#peopleTable .detail-row .samples').textContent));
  assert.deepEqual([pick().from, pick().to], [`${year}-01-01`, `${year}-12-31`]);

  // A range with no day counts in it leaves no one; "All dates" is never marked.
  await page.clock.setFixedTime(new Date('2099-06-15T12:00:00'));
  await page.click('#peopleDates');
  await page.click('#peopleRanges [data-label="This month"]');
  await eventually(async () => assert.equal(await text(page, '#peopleDates'), 'This month'));
  await eventually(async () => assert.match(await text(page, '#everyoneTitle'), /^Everyone \(0 of /));
  await page.click('#peopleDates');
  await page.click('#peopleRanges [data-label="All dates"]');
  await eventually(async () => assert.deepEqual(await page.evaluate(() => [state.peopleFrom, state.peopleTo, state.peopleRange]), ['', '', '']));
  await eventually(async () => assert.equal(await text(page, '#peopleDates'), 'All dates'));
  await eventually(async () => assert.equal(await text(page, '#everyoneTitle'), everyone));

  // The date fields: one bound reads "From" or "Until", both read as a span.
  await page.click('#peopleDates');
  const fields = [
    ['#peopleFrom', '2024-03-05', 'From Mar 5, 2024'],
    ['#peopleTo', '2024-04-01', 'Mar 5, 2024 to Apr 1, 2024'],
  ];
  for (const [field, value, label] of fields) {
    await page.fill(field, value);
    await eventually(async () => assert.equal(await text(page, '#peopleDates'), label, field));
  }
  await page.fill('#peopleFrom', '');
  await eventually(async () => assert.equal(await text(page, '#peopleDates'), 'Until Apr 1, 2024'));
  await eventually(async () => assert.equal(await page.$eval('#peopleDatesPop', (p) => p.hidden), false));
  await page.keyboard.press('Escape');
  await page.click('[data-clear="dates"]');
  await eventually(async () => assert.equal(await text(page, '#peopleDates'), 'All dates'));
  await eventually(async () => assert.equal(await page.$eval('[data-clear="dates"]', (b) => b.hidden), true));

  // The source menu over two phones: choosing one keeps the people it holds.
  await page.click('#sourceBtn');
  const phones = await eventually(async () => {
    const got = await page.$$eval('#sourceList .pick-row[data-value^="iphone"]', (r) => r.map((x) => x.dataset.value));
    assert.equal(got.length, 2);
    return got;
  });
  await page.click(`#sourceList [data-value="${phones[1]}"]`);
  const kept = await page.evaluate((key) => {
    const chatDevice = chatDeviceMap();
    return peopleGroups().groups.filter((g) => personSources(g, chatDevice).some((d) => d.key === key)).length;
  }, phones[1]);
  await eventually(async () => assert.equal((await shown(page)).length, kept));
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.click('#peopleDates');
    await shot(page, `people-dates-${scheme}`);
    await page.click('#countryBtn');
    await shot(page, `people-country-${scheme}`);
    await page.keyboard.press('Escape');
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('merges: a suggestion turned down and one taken with a nickname; a merge of three with each member\'s messages, one taken out, the rest undone', async () => {
  const bridge = await fresh();
  const { page, errors, sent } = await openPage(browser, bridge.url);
  await loadDemo(page, [data.demo.today, data.demo.ruvik]);
  await page.click('#nav-manage');
  await until(page, () => /^Everyone \(/.test(document.getElementById('everyoneTitle').textContent));
  const person = (name) => page.evaluate((n) => state.people.people.find((p) => p.name === n), name);
  const [tamsin, ruvik, orlen, halvie] = await Promise.all(['Tamsin Vale', 'Ruvik Tolvane', 'Orlen Brack', 'Halvie Marsh'].map(person));
  const saves = () => sent.filter(([n]) => n === 'merges_save').map(([, a]) => a.merges);
  // Each decision is saved once; the test waits for that save to be sent.
  let seen = 0;
  const saved = async () => {
    await settle(() => saves().length > seen);
    seen += 1;
    return saves()[seen - 1];
  };

  // Two suggestions: the first turned down for good, the second taken with a nickname.
  await page.evaluate(([a, b, c]) => {
    state.people.suggestions = [{ a, b, reason: 'Same surname' }, { a: b, b: c, reason: 'Same number' }];
    renderPeopleLinks();
  }, [tamsin.id, halvie.id, orlen.id]);
  await page.click('#reviewBtn');
  await page.click('#matchesBody [data-sug="0"]');
  await eventually(async () => assert.equal(await text(page, '#matchesTitle'), 'Is this the same person?'));
  await eventually(async () => assert.match(await text(page, '#matchesBody'), /Suggestion 1 of 2\. Same surname\./));
  await until(page, () => document.querySelectorAll('#matchesBody .side .sample-msg').length > 0);
  await page.click('#matchesDialog [data-sug-diff]');
  assert.deepEqual((await saved()).dismissed, [[tamsin.handles[0], halvie.handles[0]].sort().join('~')]);
  await page.click('#matchesBody [data-sug="0"]');
  await page.fill('#sugNick', 'Hal & Orl');
  await page.click('#matchesDialog [data-sug-same]');
  await eventually(async () => assert.equal(await page.$eval('#matchesDialog', (d) => d.open), false));
  // The merge and then its nickname: two saves, which may reach the bridge in either order.
  const both = [await saved(), await saved()];
  for (const m of both) assert.deepEqual(m.pairs, [[halvie.handles[0], orlen.handles[0]]]);
  assert.deepEqual(both.map((m) => Object.values(m.nicknames)).sort(), [[], ['Hal & Orl']]);
  await eventually(async () => assert.match(await text(page, '#peopleCards'), /To review None left/));
  await page.click('#peopleTable [data-undo]');
  assert.deepEqual((await saved()).pairs, []);

  // Three ticked in turn make one person; each member shows its own messages on demand.
  for (const p of [tamsin, ruvik, orlen]) await page.check(`#peopleTable [data-tick="${await page.evaluate((id) => peopleGroups().find(id), p.id)}"]`);
  await page.click('#mergeBtn');
  assert.deepEqual((await saved()).pairs, [[tamsin.handles[0], ruvik.handles[0]], [tamsin.handles[0], orlen.handles[0]]]);
  await page.click('#mergesBtn');
  await eventually(async () => assert.match(await text(page, '#mergesBody'), /^1 merge and 1 nickname\. Pick one/));
  await page.click('#mergesBody [data-merge-item]');
  await eventually(async () => assert.match(await text(page, '#mergesBody'), /3 people merged into one\. An export treats them as one person\./));
  await eventually(async () => assert.deepEqual(await page.$$eval('#mergesBody [data-member-show]', (b) => b.map((x) => x.textContent)), new Array(3).fill('Show messages ▸')));
  await eventually(async () => assert.equal(await page.$$eval('#mergesBody [data-take-out]', (b) => b.length), 3));
  const reads = () => sent.filter(([n, a]) => n === 'person_messages' && JSON.stringify(a.chatIds) === JSON.stringify(ruvik.direct_chats));
  const before = reads().length;
  await page.click(`#mergesBody [data-member-show="${ruvik.id}"]`);
  await until(page, () => document.querySelectorAll('#mergesBody .member .sample-msg').length > 0);
  await eventually(async () => assert.equal(await text(page, `#mergesBody [data-member-show="${ruvik.id}"]`), 'Hide messages ▾'));
  assert.equal(reads().length, before + 1);
  const ask = reads().pop()[1].pick;
  assert.deepEqual([ask.count, ask.oldest, ask.from, ask.to, ask.mediums], [20, false, null, null, ['Messages', 'WhatsApp', 'Calls']]);
  await page.click('#mergesBody [data-review-order="oldest"]');
  await settle(() => reads().length === before + 2);
  assert.equal(reads().pop()[1].pick.oldest, true);
  // Read once per member and order: back to the recent tab reads nothing new.
  const count = reads().length;
  await page.click('#mergesBody [data-review-order="recent"]');
  assert.equal(reads().length, count);
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await shot(page, `merges-dialog-${scheme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.click(`#mergesBody [data-member-show="${ruvik.id}"]`);
  await eventually(async () => assert.equal(await page.$$eval('#mergesBody .member .sample-msg', (s) => s.length), 0));

  // Taking out the member that joined the others keeps them together through a pair of their own.
  await page.click(`#mergesBody [data-take-out="${tamsin.id}"]`);
  await eventually(async () => assert.equal(await text(page, '#confirmTitle'), 'Take Tamsin Vale out of this merge?'));
  await page.click('#confirmYes');
  await until(page, () => /2 people merged into one/.test(document.getElementById('mergesBody').textContent));
  assert.deepEqual((await saved()).pairs, [[ruvik.handles[0], orlen.handles[0]]]);
  await eventually(async () => assert.equal(await text(page, '#mergesBody [data-merge-undo]'), 'Undo this merge'));
  await eventually(async () => assert.equal(await page.$$eval('#mergesBody [data-take-out]', (b) => b.length), 0));

  // Undoing asks first, then everyone is separate again and the list says so.
  await page.click('#mergesBody [data-merge-undo]');
  // Orlen's nickname from the accepted suggestion outlived the row's undo, so it names the group.
  await eventually(async () => assert.equal(await text(page, '#confirmTitle'), 'Undo the merge of Hal & Orl?'));
  await page.click('#confirmYes');
  await until(page, () => /^No merges or nicknames yet\./.test(document.getElementById('mergesBody').textContent));
  assert.deepEqual((await saved()).pairs, []);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the floating tip shows at once under its element, above it near the bottom, on focus too, and goes on a scroll', async () => {
  const bridge = await fresh();
  const { page, errors } = await openPage(browser, bridge.url);
  await until(page, () => state.started === true);
  await page.evaluate(() => {
    for (const [id, css] of [['tipTop', 'top:0;left:0'], ['tipBottom', 'bottom:0;right:0'], ['tipMiddle', 'top:300px;left:500px']]) {
      const b = document.createElement('button');
      b.id = id;
      b.textContent = id;
      b.dataset.tip = 'A tip that is rather longer than its button';
      b.style.cssText = 'position:fixed;' + css;
      document.body.appendChild(b);
    }
  });
  const place = () => page.evaluate(() => {
    const t = document.getElementById('floatTip');
    const r = t.getBoundingClientRect();
    return { hidden: t.hidden, role: t.getAttribute('role'), text: t.textContent, left: Math.round(r.left), top: Math.round(r.top), right: Math.round(r.right), bottom: Math.round(r.bottom) };
  });
  const box = (id) => page.$eval('#' + id, (e) => { const r = e.getBoundingClientRect(); return { left: r.left, top: r.top, bottom: r.bottom, mid: r.left + r.width / 2 }; });
  const cases = [
    ['tipTop', (t, b) => t.left === 8 && t.top === Math.round(b.bottom + 6)],
    ['tipBottom', (t, b) => t.right === 1180 - 8 && t.bottom === Math.round(b.top - 6)],
    ['tipMiddle', (t, b) => Math.abs((t.left + t.right) / 2 - b.mid) <= 1 && t.top === Math.round(b.bottom + 6)],
  ];
  for (const [id, fits] of cases) {
    await page.hover('#' + id);
    const t = await place();
    assert.equal(t.hidden, false, id);
    assert.equal(t.role, 'tooltip', id);
    assert.equal(t.text, 'A tip that is rather longer than its button', id);
    await eventually(async () => assert.ok(fits(t, await box(id)), `${id}: ${JSON.stringify(t)} ${JSON.stringify(await box(id))}`));
  }
  await page.mouse.move(600, 700);
  await eventually(async () => assert.equal((await place()).hidden, true));
  await page.focus('#tipMiddle');
  await eventually(async () => assert.equal((await place()).hidden, false));
  await eventually(async () => assert.equal(await page.$eval('#tipMiddle', (b) => b.getAttribute('aria-describedby')), 'floatTip'));
  await page.evaluate(() => document.dispatchEvent(new Event('scroll')));
  await eventually(async () => assert.equal((await place()).hidden, true));
  await page.focus('#tipTop');
  await page.evaluate(() => document.activeElement.blur());
  await eventually(async () => assert.equal((await place()).hidden, true));
  assert.deepEqual(errors, []);
  await page.close();
});

test('development screenshots: #demo-read opens the busiest person of the test library in Read; #demo picks them for export and saves nothing', async () => {
  const bridge = await fresh({ TK_TEST_LIBRARY: data.hostile_library });
  for (const [hash, screen] of [['#demo-read', 'read'], ['#demo', 'export']]) {
    const { page, errors, calls } = await openPage(browser, bridge.url + hash);
    await until(page, (s) => state.screen === s && state.people && state.people.people.length > 0, screen);
    const busiest = await page.evaluate(() => {
      const { groups } = peopleGroups();
      return groups.reduce((a, b) => ((b.counts.Messages || 0) > (a.counts.Messages || 0) ? b : a)).root;
    });
    await eventually(async () => assert.equal(await page.$eval('#oMyName', (f) => f.value), 'Robin Ashdown', hash));
    if (screen === 'read') {
      await until(page, () => state.read && state.read.entries.length > 0);
      await eventually(async () => assert.equal(await page.evaluate(() => state.read.root), busiest));
      await eventually(async () => assert.equal(await page.evaluate(() => state.demo), null));
    } else {
      await eventually(async () => {
        const saved = await page.evaluate(() => [state.savedOpen, state.savedExports.map((s) => [s.id, s.name, s.runs.length]), [...state.picked], Boolean(state.demo)]);
        const name = await page.evaluate((r) => peopleGroups().groups.find((g) => g.root === r).display, busiest);
        assert.deepEqual(saved, ['shot', [['shot', `${name}, for the lawyer`, 0]], [busiest], true]);
      });
      assert.ok(!calls.includes('saved_exports_save') && !calls.includes('merges_save'));
    }
    assert.deepEqual(errors, [], hash);
    await page.close();
  }
});

test('the combined counts replace the people reply\'s counts in every row once they arrive', async () => {
  const bridge = await fresh();
  const { page, errors } = await openPage(browser, bridge.url, {
    stubs: { master_record: { records: [], people: [{ person: 0, label: 'Messages', total: 4321, older: 7 }], days: [] } },
  });
  await loadDemo(page, [data.demo.today]);
  await page.click('#nav-manage');
  await until(page, () => /^Everyone \(/.test(document.getElementById('everyoneTitle').textContent));
  await eventually(async () => assert.equal(await page.$eval('#peopleTable .person-row td.num', (td) => td.textContent), '4,321'));
  await page.click('#peopleTable .person-row .person-name');
  await eventually(async () => assert.match(await text(page, '#peopleTable .detail-row table.counts'), /Messages4,3217/));
  assert.deepEqual(errors, []);
  await page.close();
});
