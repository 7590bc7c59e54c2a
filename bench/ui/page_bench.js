// Browser benchmark of the page: redrawing People with 5,000 persons (a keystroke in the name
// search) and drawing a Read page of 200 messages, against the baseline of setting the same
// amount of markup without the page's work. Run: TK_DEVSERVER=... node bench/ui/page_bench.js
'use strict';
const path = require('node:path');
const { startBridge, launch, openPage } = require(path.join(__dirname, '../../tests/ui/harness'));

const PERSONS = 5000;
const RUNS = 30;

function people(n) {
  const list = [];
  for (let i = 0; i < n; i++) {
    list.push({ id: i, name: 'Person ' + i, named: i % 3 === 0, handles: ['+1555' + String(i).padStart(6, '0'), 'p' + i + '@example.com'],
      counts: { Messages: (i * 7) % 500, WhatsApp: (i * 3) % 90, Calls: i % 11 }, direct_chats: [i], group_chats: [n + (i % 40)] });
  }
  return { people: list, suggestions: [] };
}

async function main() {
  const bridge = await startBridge({});
  const browser = await launch();
  const { page } = await openPage(browser, bridge.url);
  await page.waitForFunction(() => state.started === true);
  const figures = await page.evaluate(({ reply, runs }) => {
    const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    state.people = reply;
    state.chats = reply.people.map((p) => ({ id: p.id, source: 0, message_count: 5, call_count: 0, last_date: '2024-01-01T00:00:00Z' }));
    state.sources = [{ index: 0, device_key: 'iphone:x', label: 'Messages · iPhone' }];
    state.devices = [{ device: { key: 'iphone:x', label: 'Messages · iPhone' }, copies: [[0, 'x', '']] }];
    show('manage');
    const people = [];
    const base = [];
    const field = document.getElementById('peopleSearch');
    for (let i = 0; i < runs; i++) {
      field.value = i % 2 ? 'Person 1' : 'Person';
      let t = performance.now();
      renderPeopleLinks();
      document.body.offsetHeight;
      people.push(performance.now() - t);
      const html = document.getElementById('peopleTable').innerHTML;
      t = performance.now();
      document.getElementById('peopleTable').innerHTML = html;
      document.body.offsetHeight;
      base.push(performance.now() - t);
    }
    const entries = [];
    for (let i = 0; i < 200; i++) {
      entries.push({ date: new Date(Date.UTC(2024, 0, 1) + i * 600e3).toISOString(), from_me: i % 2 === 0, sender: 'Ann', chat: 'Ann', group: false,
        medium: 'Messages', kind: 'message', text: 'A message of ordinary length, number ' + i, attachments: i % 20 ? [] : ['photo.jpg'], missing: [],
        reactions: [], edits: 0, unsent: false, in_recently_deleted: false, deleted_parts: 0, not_in_newer_copy: false });
    }
    show('read');
    state.read = { root: 0, ids: [0], title: 'Ann', entries, lo: 0, total: 200, first: null, last: null, hits: null, hitAt: -1, query: '', loading: false };
    renderRead();
    const read = [];
    for (let i = 0; i < runs; i++) {
      const t = performance.now();
      renderReadEntries();
      document.body.offsetHeight;
      read.push(performance.now() - t);
    }
    return { people: median(people), base: median(base), read: median(read) };
  }, { reply: people(PERSONS), runs: RUNS });
  console.log(`people redraw, ${PERSONS} persons: ${figures.people.toFixed(1)} ms (goal < 50 ms); baseline markup only: ${figures.base.toFixed(1)} ms; ratio ${(figures.people / figures.base).toFixed(2)}`);
  console.log(`read page of 200 messages: ${figures.read.toFixed(1)} ms (goal < 50 ms)`);
  await browser.close();
  bridge.stop();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
