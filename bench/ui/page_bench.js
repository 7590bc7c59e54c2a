// Browser benchmark of the page: redrawing People with 5,000 persons (a keystroke in the name
// search, the dates filter over day counts, a calling-code filter) and drawing a Read page of 200
// messages, each against the baseline of setting the same markup without the page's work. A People
// redraw is timed to its first rows and to the whole table.
// Run: TK_DEVSERVER=build/default/tk_devserver node bench/ui/page_bench.js
'use strict';
const path = require('node:path');
const { startBridge, launch, openPage } = require(path.join(__dirname, '../../tests/ui/harness'));

const PERSONS = 5000;
const RUNS = 30;

function people(n) {
  const list = [];
  for (let i = 0; i < n; i++) {
    list.push({ id: i, name: 'Person ' + i, named: i % 3 === 0, handles: ['+' + (i % 4 ? '1555' : '64 21 ') + String(i).padStart(6, '0'), 'p' + i + '@example' + (i % 7) + '.com'],
      counts: { Messages: (i * 7) % 500, WhatsApp: (i * 3) % 90, Calls: i % 11 }, direct_chats: [i], group_chats: [n + (i % 40)] });
  }
  return { people: list, suggestions: [] };
}

// Twelve days of counts a person, over three years, as the combined count gives them.
function days(n) {
  const map = {};
  for (let i = 0; i < n; i++) {
    map[i] = [];
    for (let k = 0; k < 12; k++) {
      const day = `${2022 + (k % 3)}-${String(1 + ((i + k) % 12)).padStart(2, '0')}-${String(1 + ((i * k) % 28)).padStart(2, '0')}`;
      map[i].push({ person: i, label: ['Messages', 'WhatsApp', 'Calls', 'Voicemail'][k % 4], day, count: 1 + ((i + k) % 9) });
    }
  }
  return map;
}

async function main() {
  const bridge = await startBridge({});
  const browser = await launch();
  const { page } = await openPage(browser, bridge.url);
  await page.waitForFunction(() => state.started === true);
  const figures = await page.evaluate(async ({ reply, personDays, runs }) => {
    // The median, and the best run, which a machine busy with other work disturbs least.
    const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const best = (xs) => Math.min(...xs);
    const time = (fn) => {
      const t = performance.now();
      fn();
      document.body.offsetHeight;
      return performance.now() - t;
    };
    state.people = reply;
    state.chats = reply.people.map((p) => ({ id: p.id, source: p.id % 2, message_count: 5, call_count: 0, last_date: '2024-01-01T00:00:00Z' }));
    state.sources = [{ index: 0, device_key: 'iphone:x', label: 'Messages · iPhone' }, { index: 1, device_key: 'iphone:y', label: 'Messages · iPad' }];
    state.devices = [{ device: { key: 'iphone:x', label: 'iPhone 15 · Work' }, copies: [] }, { device: { key: 'iphone:y', label: 'iPhone 13 · Home' }, copies: [] }];
    show('manage');
    const field = document.getElementById('peopleSearch');
    // The rows that fill the frame come at once, the rest of the 600 in later tasks: both are timed,
    // the whole table against setting its finished markup in one go.
    const rowsWanted = () => {
      const m = /\((?:([\d,]+) of )?([\d,]+)\)/.exec(document.getElementById('everyoneTitle').textContent);
      return Math.min(600, Number((m[1] || m[2]).replace(/,/g, '')));
    };
    const allRows = () => new Promise((resolve) => {
      const check = () => (document.querySelectorAll('#peopleTable tr.person-row').length >= rowsWanted() ? resolve() : setTimeout(check, 0));
      check();
    });
    const people = async (setUp) => {
      const own = [];
      const whole = [];
      const base = [];
      for (let i = 0; i < runs; i++) {
        setUp(i);
        const t = performance.now();
        own.push(time(() => renderPeopleLinks()));
        await allRows();
        document.body.offsetHeight;
        whole.push(performance.now() - t);
        const html = document.getElementById('peopleTable').innerHTML;
        base.push(time(() => { document.getElementById('peopleTable').innerHTML = html; }));
      }
      return { own: median(own), ownBest: best(own), whole: median(whole), base: median(base) };
    };
    const out = {};
    out['name search keystroke'] = await people((i) => { field.value = i % 2 ? 'Person 1' : 'Person'; });
    field.value = '';
    state.personDays = personDays;
    out['dates filter over day counts'] = await people((i) => { state.peopleFrom = i % 2 ? '2023-01-01' : '2022-06-01'; state.peopleTo = '2023-12-31'; });
    Object.assign(state, { peopleFrom: '', peopleTo: '' });
    out['calling code and source filter'] = await people((i) => { state.peopleCountry = i % 2 ? '1' : 'prefix:+6421'; state.peopleSource = 'iphone:y'; });
    Object.assign(state, { peopleCountry: '', peopleSource: '' });

    const entries = [];
    for (let i = 0; i < 200; i++) {
      entries.push({ date: new Date(Date.UTC(2024, 0, 1) + i * 600e3).toISOString(), from_me: i % 2 === 0, sender: 'Ann', chat: 'Ann', group: false,
        medium: 'Messages', kind: 'message', text: 'A message of ordinary length, number ' + i, attachments: i % 20 ? [] : ['photo.jpg'], missing: [],
        reactions: i % 9 ? [] : ['Loved by Ann'], edits: i % 30 ? 0 : 1, unsent: false, in_recently_deleted: false, deleted_parts: 0, not_in_newer_copy: false });
    }
    show('read');
    state.read = { root: 0, ids: [0], title: 'Ann', entries, lo: 0, total: 200, first: null, last: null, hits: null, hitAt: -1, query: 'number', loading: false };
    renderRead();
    const read = [];
    const readBase = [];
    for (let i = 0; i < runs; i++) {
      read.push(time(() => renderReadEntries()));
      const html = document.getElementById('readEntries').innerHTML;
      readBase.push(time(() => { document.getElementById('readEntries').innerHTML = html; }));
    }
    out['read page of 200 messages'] = { own: median(read), ownBest: best(read), base: median(readBase) };
    return out;
  }, { reply: people(PERSONS), personDays: days(PERSONS), runs: RUNS });
  for (const [name, { own, ownBest, whole, base }] of Object.entries(figures)) {
    const all = whole == null ? own : whole;
    console.log(`${name} (${name.startsWith('read') ? '200 entries' : PERSONS + ' persons'}): ${own.toFixed(1)} ms, best ${ownBest.toFixed(1)} ms (goal < 50 ms)`
      + (whole == null ? '' : `, all 600 rows ${whole.toFixed(1)} ms`) + `; markup alone ${base.toFixed(1)} ms; ratio ${(all / base).toFixed(2)}`);
  }
  await browser.close();
  bridge.stop();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
