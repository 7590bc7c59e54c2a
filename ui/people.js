// The People screen: everyone as merged, search, filters, samples, merges and nicknames.
// Plain page script sharing one global scope with app.js (the shell) and the other screens.
'use strict';

// ---------------------------------------------------------------------------------------------
// People: everyone as the user has merged them, search, columns, samples; merges and nicknames.

const MEDIUMS = ['Messages', 'WhatsApp', 'Calls'];
const PEOPLE_COLS = [
  ['merge', 'Merge', false], ['nickname', 'Nickname', true], ['handle', 'Number or address', false],
  ['source', 'Source', false], ['last', 'Last contact', true], ['total', 'Total communication', true],
  ['Messages', 'Messages', true], ['WhatsApp', 'WhatsApp', true], ['Calls', 'Calls', true],
];
const COLS_OFF_AT_FIRST = new Set(['total']);
const PEOPLE_ROWS = 600;
// A redraw shows the rows that fill the frame at once and adds the rest in later tasks, so that a
// keystroke never waits for hundreds of rows to be laid out.
const FIRST_ROWS = 50;
const MORE_ROWS = 110;
let rowsRun = 0;

Object.assign(state, {
  peopleSort: { key: 'total', dir: -1 }, searchMode: 'names', peopleFrom: '', peopleTo: '', peopleRange: '',
  peopleCountry: '', peopleSource: '', peopleDomain: '', peopleMediums: new Set(MEDIUMS), sampleOrder: 'recent',
  found2: null, reviewOrder: 'recent', compare: {}, mergesAt: null, mergesShown: new Set(),
});
let peopleCols = readCols();
let searchTimer = null;
let searchRun = 0;
let sampleRun = 0;
let groupsCache = null;

function readCols() {
  let cols = {};
  try {
    const stored = JSON.parse(localStorage.getItem('tk-people-cols') || '{}');
    if (stored && typeof stored === 'object' && !Array.isArray(stored)) cols = stored;
  } catch (e) {
    cols = {};
  }
  try {
    const hidden = JSON.parse(localStorage.getItem('tk-people-hidden-cols') || '[]');
    if (Array.isArray(hidden)) for (const key of hidden) if (!(key in cols)) cols[key] = false;
  } catch (e) {
    // An unreadable older key hides nothing.
  }
  return cols;
}

function colShown(key) {
  if (typeof peopleCols[key] === 'boolean') return peopleCols[key];
  return !COLS_OFF_AT_FIRST.has(key);
}

function setCol(key, on) {
  peopleCols[key] = on;
  try {
    localStorage.setItem('tk-people-cols', JSON.stringify(peopleCols));
  } catch (e) {
    // The choice lasts for this visit.
  }
}

function mediumOf(label) {
  return label === 'Messages' || label === 'WhatsApp' ? label : 'Calls';
}

function nicknameOf(handles) {
  for (const h of handles) if (state.nicknames[h]) return state.nicknames[h];
  return '';
}

// Groups are worked out afresh from the people, the links and the nicknames; the result is kept
// while none of them changed, so that a redraw on every keystroke stays cheap.
function peopleGroups() {
  const people = (state.people && state.people.people) || [];
  const key = [people, state.links.length, JSON.stringify(state.links), JSON.stringify(state.nicknames)];
  if (groupsCache && groupsCache.people === key[0] && groupsCache.links === key[2] && groupsCache.nick === key[3]
    && groupsCache.chats === state.chats) return groupsCache.value;
  const parent = people.map((_, i) => i);
  const find = (id) => {
    if (parent[id] == null) return id;
    let r = id;
    while (parent[r] !== r) r = parent[r];
    while (parent[id] !== r) { const next = parent[id]; parent[id] = r; id = next; }
    return r;
  };
  for (const [a, b] of state.links) {
    if (parent[a] == null || parent[b] == null) continue;
    parent[find(a)] = find(b);
  }
  const byRoot = new Map();
  const groups = [];
  people.forEach((p, i) => {
    const root = find(i);
    let g = byRoot.get(root);
    if (!g) {
      g = { root, members: [], handles: [], counts: {}, older: {}, direct: [], groups: [], between: [] };
      byRoot.set(root, g);
      groups.push(g);
    }
    g.members.push(p);
    g.handles.push(...(p.handles || []));
    for (const [k, n] of Object.entries(p.counts || {})) g.counts[k] = (g.counts[k] || 0) + n;
    for (const [k, n] of Object.entries(p.older || {})) g.older[k] = (g.older[k] || 0) + n;
    g.direct.push(...(p.direct_chats || []));
    // A group chat shared by two merged people is one chat.
    for (const c of p.group_chats || []) if (!g.groups.includes(c)) g.groups.push(c);
  });
  const betweenOf = chatsBetweenOthers();
  for (const g of groups) {
    for (const h of g.handles) for (const c of betweenOf.get(h) || []) if (!g.between.includes(c)) g.between.push(c);
    const named = g.members.find((m) => m.named);
    g.name = (named || g.members[0]).name;
    g.nickname = nicknameOf(g.handles);
    g.display = g.nickname || g.name;
    g.combined = g.members.length > 1;
  }
  const value = { find, groups };
  groupsCache = { people: key[0], links: key[2], nick: key[3], chats: state.chats, value };
  return value;
}

// Handle -> ids of the chats between two others (on one's phone) that the handle takes part in:
// no one's chat with the user, so the people list files them under no one.
function chatsBetweenOthers() {
  const map = new Map();
  for (const c of state.chats || []) {
    if (!c.between_others) continue;
    for (const p of c.participants || []) {
      if (!map.has(p.handle)) map.set(p.handle, []);
      map.get(p.handle).push(c.id);
    }
  }
  return map;
}

// The conversations that picking or opening a group reaches: its own one-to-one chats or, for
// someone who has none with the user, the chats between others they are in; then, when asked,
// their group chats.
function reachedChats(g, withGroups) {
  const own = g.direct.length ? g.direct : g.between;
  return withGroups ? own.concat(g.groups.filter((c) => !own.includes(c))) : own.slice();
}

// The line under a group's name on Export and Read: its counts, else what it is in.
function reachLine(g) {
  const parts = Object.entries(g.counts).map(([app, n]) => app + ' ' + Number(n).toLocaleString());
  if (parts.length) return parts.join(' · ');
  const between = g.direct.length ? 0 : g.between.length;
  if (!between) return g.groups.length ? 'Group chats only' : 'No messages or calls';
  let where = count(between, 'chat between others', 'chats between others');
  if (between === 1) {
    const c = state.chats.find((x) => x.id === g.between[0]);
    if (c) where = c.title + ' (on ' + c.between_others + '\'s phone)';
  }
  return g.groups.length ? 'Group chats and ' + (between === 1 ? 'a chat between others' : where) : 'Only in ' + where;
}

function totalCount(g) {
  return Object.values(g.counts).reduce((n, v) => n + v, 0);
}

function callCount(g) {
  return Object.entries(g.counts).filter(([k]) => k !== 'Messages' && k !== 'WhatsApp').reduce((n, [, v]) => n + v, 0);
}

function inDates(day) {
  return (!state.peopleFrom || day >= state.peopleFrom) && (!state.peopleTo || day <= state.peopleTo);
}

function filtersOn() {
  return Boolean(state.peopleFrom || state.peopleTo) || state.peopleMediums.size < MEDIUMS.length;
}

function personNumbers(g) {
  const days = [];
  for (const m of g.members) {
    const own = state.personDays[m.id];
    if (own) days.push(...own);
  }
  const out = { Messages: 0, WhatsApp: 0, Calls: 0, last: '' };
  if (!days.length) {
    out.Messages = g.counts.Messages || 0;
    out.WhatsApp = g.counts.WhatsApp || 0;
    out.Calls = callCount(g);
    const lastOf = chatLastDates();
    for (const id of g.direct) {
      const last = lastOf.get(id);
      if (last && last > out.last) out.last = last;
    }
    return out;
  }
  for (const d of days) {
    if (d.day > out.last) out.last = d.day;
    if (inDates(d.day)) out[mediumOf(d.label)] += d.count || 0;
  }
  return out;
}

// The latest date of each chat, worked out once for each list of chats.
let lastDates = { chats: null, map: null };
function chatLastDates() {
  if (lastDates.chats !== state.chats) {
    const map = new Map();
    for (const c of state.chats) if (c.last_date) map.set(c.id, c.last_date);
    lastDates = { chats: state.chats, map };
  }
  return lastDates.map;
}

let deviceCache = null;
function chatDeviceMap() {
  if (deviceCache && deviceCache.chats === state.chats && deviceCache.sources === state.sources) return deviceCache.map;
  const bySource = new Map(state.sources.map((s) => [s.index, s.device_key]));
  const map = new Map();
  for (const c of state.chats) if ((c.message_count || 0) + (c.call_count || 0) > 0) map.set(c.id, bySource.get(c.source));
  deviceCache = { chats: state.chats, sources: state.sources, map };
  return map;
}

// Every group's row numbers, kept while the groups, the day counts, the chats and the dates stay
// the same: a keystroke in the search then costs no recount.
let numbersCache = null;
function groupNumbers(groups) {
  const key = [groups, state.personDays, state.chats, state.peopleFrom, state.peopleTo];
  if (numbersCache && key.every((k, i) => k === numbersCache.key[i])) return numbersCache.value;
  const value = new Map(groups.map((g) => [g.root, personNumbers(g)]));
  numbersCache = { key, value };
  return value;
}

function personSources(g, chatDevice) {
  const chats = g.direct.length ? g.direct : g.groups;
  const keys = new Set(chats.map((c) => chatDevice.get(c)).filter(Boolean));
  return state.devices.filter((d) => keys.has(d.device.key)).map((d) => d.device);
}

function shortDevice(d) {
  return lastPart(d.label);
}

function lastLabel(text) {
  if (!text) return '';
  const [y, m, d] = String(text).slice(0, 10).split('-').map(Number);
  if (!y) return '';
  return formatter('medium', { dateStyle: 'medium' }).format(new Date(y, m - 1, d));
}

function dayOf(date) {
  return date.getFullYear() + '-' + String(date.getMonth() + 1).padStart(2, '0') + '-' + String(date.getDate()).padStart(2, '0');
}

function avatar(g) {
  for (const h of g.handles) {
    if (state.photos[h]) return '<img class="avatar" alt="" src="' + esc(state.photos[h]) + '">';
  }
  const first = String(g.display || '').charAt(0);
  const letter = /\p{L}/u.test(first) ? first.toUpperCase() : '';
  return '<span class="avatar" aria-hidden="true">' + esc(letter) + '</span>';
}

// Marks every occurrence of q in text, letter case ignored. The text is matched as it is and
// escaped piece by piece, so a query never lands inside an entity.
function highlight(text, q) {
  const t = String(text == null ? '' : text);
  if (!q) return esc(t);
  const lower = t.toLowerCase();
  const needle = String(q).toLowerCase();
  if (!needle) return esc(t);
  let out = '';
  let at = 0;
  for (;;) {
    const i = lower.indexOf(needle, at);
    if (i < 0) break;
    out += esc(t.slice(at, i)) + '<mark>' + esc(t.slice(i, i + needle.length)) + '</mark>';
    at = i + needle.length;
  }
  return out + esc(t.slice(at));
}

function countsTable(g) {
  const labels = Object.keys(g.counts);
  if (!labels.length && !g.groups.length) return '';
  const rank = (k) => (k === 'Messages' ? 0 : k === 'WhatsApp' ? 1 : 2);
  labels.sort((a, b) => rank(a) - rank(b) || g.counts[b] - g.counts[a]);
  let html = '<table class="counts"><thead><tr><th></th><th>Entries</th><th>From previous copies</th></tr></thead><tbody>';
  for (const k of labels) {
    html += '<tr><td>' + esc(k) + '</td><td>' + esc(Number(g.counts[k]).toLocaleString()) + '</td><td>'
      + (g.older[k] ? esc(Number(g.older[k]).toLocaleString()) : '<span class="muted">0</span>') + '</td></tr>';
  }
  if (g.groups.length) html += '<tr><td>Group chats</td><td>' + esc(Number(g.groups.length).toLocaleString()) + '</td><td></td></tr>';
  return html + '</tbody></table>';
}

function sampleList(list, q, filtered) {
  if (!list) return '<p class="muted small">Reading…</p>';
  // A failed read is said as such, never as a person with nothing to show.
  if (list.error) return '<p class="notice error small" role="alert">' + esc(list.error) + '</p>';
  if (!list.length) return '<p class="muted small">' + (filtered ? 'No messages match your search and filters.' : 'No one-to-one messages to show.') + '</p>';
  return list.map((s, i) => {
    const head = factLine([s.from_me ? 'You' : s.sender, { text: fmtDate(s.date), iso: s.date }, s.medium, s.group ? 'in ' + s.chat : null]);
    const more = s.full ? ' <button type="button" class="icon-btn" data-more="' + i + '" data-tip="Show the whole message" aria-label="Show the whole message">▸</button>' : '';
    return '<div class="sample-msg ' + (s.from_me ? 'mine' : 'theirs') + '"><div class="muted small">' + head + '</div>'
      + '<div class="sample-text" data-short="' + i + '">' + highlight(s.text, q) + more + '</div>'
      + (s.full ? '<div class="sample-text" data-long="' + i + '" hidden>' + highlight(s.full, q)
        + ' <button type="button" class="icon-btn" data-less="' + i + '" data-tip="Show less" aria-label="Show less">▾</button></div>' : '') + '</div>';
  }).join('');
}

function messagesQuery() {
  const q = $('peopleSearch').value.trim();
  return state.searchMode === 'messages' && q.length >= 3 ? q : '';
}

function sampleTab() {
  if (state.sampleOrder === 'words' && !messagesQuery()) return 'recent';
  return state.sampleOrder;
}

function renderPeople() {
  renderPeopleLinks();
}

function clearPeopleExtras() {
  state.compare = {};
  if (searchTimer) clearTimeout(searchTimer);
  searchRun += 1;
  state.found2 = null;
}

function openSuggestions() {
  if (!state.people) return [];
  const { find } = peopleGroups();
  return (state.people.suggestions || []).filter((s) => find(s.a) !== find(s.b) && !state.dismissed.has(sugKey(s)));
}

function handleOf(id) {
  const p = state.people && state.people.people[id];
  return p && p.handles && p.handles.length ? p.handles[0] : String(id);
}

function sugKey(s) {
  return [handleOf(s.a), handleOf(s.b)].sort().join('~');
}

function sortValue(g, n, key) {
  if (key === 'name') return String(colShown('nickname') ? g.name : g.display).toLowerCase();
  if (key === 'nickname') return g.nickname ? g.nickname.toLowerCase() : null;
  if (key === 'last') return n.last || null;
  if (key === 'total') return n.Messages + n.WhatsApp + n.Calls;
  return n[key];
}

function renderPeopleLinks() {
  if (state.screen !== 'manage') {
    renderNav();
    return;
  }
  const persons = (state.people && state.people.people) || [];
  const right = [$('peopleSearchRow'), $('peopleFilters'), $('everyoneTitle'), $('colsMenu')];
  if (!persons.length) {
    $('peopleTable').innerHTML = '';
    for (const el of right) el.hidden = true;
    $('peopleCards').innerHTML = state.sources.length ? '' : loadFirst('everyone in it shows here.');
    $('peopleCount').textContent = '';
    state.found2 = null;
    renderFoundNote();
    return;
  }
  for (const el of right) el.hidden = false;
  renderSavings();
  const { find, groups } = peopleGroups();
  const numbers = groupNumbers(groups);
  const hits = new Map();
  const held = state.searchMode === 'messages' && state.found2 && state.found2.hits;
  if (held) for (const h of state.found2.hits) hits.set(find(h.person), (hits.get(find(h.person)) || 0) + (h.count || 0));
  renderFilterRow();
  const q = state.searchMode === 'names' ? $('peopleSearch').value.trim().toLowerCase() : '';
  const chatDevice = chatDeviceMap();
  const on = filtersOn();
  const matching = groups.filter((g) => {
    if (q && !(g.display.toLowerCase().includes(q) || g.name.toLowerCase().includes(q) || g.handles.some((h) => h.toLowerCase().includes(q)))) return false;
    if (!addressMatch(g)) return false;
    if (state.peopleSource && !personSources(g, chatDevice).some((d) => d.key === state.peopleSource)) return false;
    if (held && !hits.has(g.root)) return false;
    if (on) {
      const n = numbers.get(g.root);
      if (![...state.peopleMediums].reduce((s, m) => s + n[m], 0)) return false;
    }
    return true;
  });
  const { key, dir } = state.peopleSort;
  const order = new Map(groups.map((g, i) => [g.root, i]));
  matching.sort((a, b) => {
    const va = sortValue(a, numbers.get(a.root), key);
    const vb = sortValue(b, numbers.get(b.root), key);
    if (va == null || vb == null) return (va == null) - (vb == null) || order.get(a.root) - order.get(b.root);
    if (va < vb) return -dir;
    if (va > vb) return dir;
    return order.get(a.root) - order.get(b.root);
  });
  const inMatch = new Set(matching.map((g) => g.root));
  const pinned = groups.filter((g) => (state.linkPick.has(g.root) || state.personOpen === g.root) && !inMatch.has(g.root));
  const cols = PEOPLE_COLS.filter(([k]) => colShown(k));
  const span = cols.length + 2;
  const frame = $('peopleTable').querySelector('.table-scroll');
  const scroll = frame ? frame.scrollTop : 0;

  const headCell = (k, label, sortable) => {
    if (!sortable) return '<th class="c-' + k + '"' + (k === 'merge' ? ' data-tip="Tick two or more people, then Merge selected"' : '') + '>' + esc(label) + '</th>';
    const mark = state.peopleSort.key === k ? (state.peopleSort.dir < 0 ? ' ▾' : ' ▴') : '';
    return '<th class="c-' + (k === 'Messages' || k === 'WhatsApp' || k === 'Calls' ? 'medium' : k) + '"><button type="button" class="sort" data-sort="' + k + '">' + esc(label + mark) + '</button></th>';
  };
  let html = '<div class="table-scroll people-scroll"><table class="people"><thead><tr>';
  if (colShown('merge')) html += headCell('merge', 'Merge', false);
  html += headCell('name', 'Person', true);
  for (const [k, label, sortable] of cols) if (k !== 'merge') html += headCell(k, label, sortable);
  html += '<th class="c-marker"></th></tr></thead><tbody>';
  const row = (g) => personRow(g, numbers.get(g.root), hits.get(g.root), chatDevice, span);
  if (pinned.length) {
    html += '<tr class="label-row"><td colspan="' + span + '">Selected, shown whatever the search or filters</td></tr>' + pinned.map(row).join('');
    if (matching.length) html += '<tr class="label-row"><td colspan="' + span + '">Matches</td></tr>';
  }
  const drawn = matching.slice(0, PEOPLE_ROWS);
  // Scrolled down, the rows in view must be there before the scroll position is put back; the
  // open row, wherever the order put it, before what is typed in its nickname field.
  const openAt = drawn.findIndex((g) => g.root === state.personOpen);
  const first = scroll > 0 ? drawn.length : Math.max(FIRST_ROWS, openAt + 1);
  html += drawn.slice(0, first).map(row).join('');
  if (!matching.length) html += '<tr><td colspan="' + span + '" class="muted">No one matches your search and filters.</td></tr>';
  html += '</tbody></table></div>';
  if (matching.length > PEOPLE_ROWS) html += '<p class="muted small">' + esc(Number(matching.length - PEOPLE_ROWS).toLocaleString() + ' more; search to find them.') + '</p>';
  const putBack = keepTyping($('peopleTable'));
  $('peopleTable').innerHTML = html;
  const again = $('peopleTable').querySelector('.table-scroll');
  if (again && scroll) again.scrollTop = scroll;
  putBack();
  const run = ++rowsRun;
  const more = (at) => {
    if (at >= drawn.length) return;
    setTimeout(() => {
      const body = $('peopleTable').querySelector('table.people tbody');
      if (run !== rowsRun || !body) return;
      body.insertAdjacentHTML('beforeend', drawn.slice(at, at + MORE_ROWS).map(row).join(''));
      more(at + MORE_ROWS);
    }, 0);
  };
  more(first);
  const total = groups.length.toLocaleString();
  $('everyoneTitle').textContent = matching.length === groups.length ? 'Everyone (' + total + ')' : 'Everyone (' + matching.length.toLocaleString() + ' of ' + total + ')';
  renderFoundNote();
  const open = state.personOpen;
  if (open != null && groups.some((g) => g.root === open) && !state.personSamples[open]) loadPersonSamples(open);
  renderNav();
}

function personRow(g, n, hitCount, chatDevice, span) {
  const open = state.personOpen === g.root;
  const num = (v) => '<td class="num' + (v ? '' : ' muted') + '">' + esc(Number(v || 0).toLocaleString()) + '</td>';
  let html = '<tr class="person-row' + (open ? ' open' : '') + '" data-root="' + g.root + '">';
  if (colShown('merge')) {
    html += '<td><input type="checkbox" data-tick="' + g.root + '"' + (state.linkPick.has(g.root) ? ' checked' : '')
      + ' aria-label="' + esc('Select ' + g.display + ' to merge') + '"></td>';
  }
  const cellText = colShown('nickname') ? g.name : g.display;
  let person = '<div class="person-cell">' + avatar(g) + '<div><button type="button" class="person-name" data-tip="' + esc(cellText) + '"><bdi>' + esc(cellText) + '</bdi></button>';
  if (g.nickname && !colShown('nickname')) person += '<div class="muted small">' + esc(g.name) + '</div>';
  if (g.combined) person += '<div class="muted small">merged by you · <button type="button" class="link" data-undo="' + g.root + '">undo</button></div>';
  if (hitCount) person += '<div class="small hit-note">' + esc(Number(hitCount).toLocaleString() + (hitCount === 1 ? ' message mentions this' : ' messages mention this')) + '</div>';
  html += '<td>' + person + '</div></div></td>';
  for (const [k] of PEOPLE_COLS) {
    if (k === 'merge' || !colShown(k)) continue;
    if (k === 'nickname') html += '<td>' + esc(g.nickname) + '</td>';
    else if (k === 'handle') {
      const tip = esc(g.handles.join(', '));
      html += '<td data-tip="' + tip + '">' + (g.combined ? g.handles.map((h) => '<span class="chip">' + esc(h) + '</span>').join(' ')
        : esc(g.handles[0] || '') + (g.handles.length > 1 ? ' <span class="muted">+' + (g.handles.length - 1) + '</span>' : '')) + '</td>';
    } else if (k === 'source') {
      html += '<td>' + personSources(g, chatDevice).map((d) => '<span class="chip" data-tip="' + esc(d.label) + '">' + esc(deviceEmoji(d) + ' ' + shortDevice(d)) + '</span>').join(' ') + '</td>';
    } else if (k === 'last') html += '<td class="nowrap">' + esc(lastLabel(n.last)) + '</td>';
    else if (k === 'total') html += num(n.Messages + n.WhatsApp + n.Calls);
    else html += num(n[k]);
  }
  html += '<td class="marker">' + (open ? '▾' : '▸') + '</td></tr>';
  if (open) html += '<tr class="detail-row"><td colspan="' + span + '">' + personDetail(g) + '</td></tr>';
  return html;
}

// The name a redraw finds a nickname field by: a handle, since a change of sources renumbers people.
function nickKeep(g) {
  return 'nick:' + [...g.handles].sort()[0];
}

// The handles of the opened row while its nickname is being typed (focused, or changed from what
// was drawn), so that a change of sources keeps the row open; null otherwise.
function typedOpenPerson() {
  const field = state.personOpen == null ? null : $('peopleTable').querySelector('[data-nick]');
  if (!field || (document.activeElement !== field && field.value === field.defaultValue)) return null;
  const g = peopleGroups().groups.find((x) => x.root === state.personOpen);
  return g ? g.handles.slice() : null;
}

// Once the people of the new sources are in: the row whose nickname was being typed opens again
// under its new number, with its samples read afresh.
function reopenTypedPerson(handles) {
  const g = handles && peopleGroups().groups.find((x) => x.handles.some((h) => handles.includes(h)));
  state.personOpen = g ? g.root : null;
  state.personSamples = {};
  sampleRun += 1;
}

function personDetail(g) {
  const q = messagesQuery();
  const tab = sampleTab();
  const tabs = [['recent', '20 most recent'], ['oldest', '20 oldest']];
  if (q) tabs.push(['words', 'Words in conversation']);
  const list = state.personSamples[g.root];
  return '<div class="detail"><div><div class="tabs">' + tabs.map(([k, label]) => '<button type="button" class="tab" data-sample-tab="' + k
    + '" aria-selected="' + (tab === k) + '">' + esc(label) + '</button>').join('') + '</div>'
    + (filtersOn() ? '<p class="muted small">Following your filters</p>' : '')
    + '<div class="samples">' + sampleList(list, tab === 'words' ? q : '', filtersOn() || tab === 'words') + '</div></div>'
    + '<div><label class="field">Nickname <span class="nick-row"><input type="text" maxlength="60" data-nick="' + g.root + '" data-keep="' + esc(nickKeep(g)) + '" value="' + esc(g.nickname)
    + '" placeholder="' + esc(g.name) + '"> <button type="button" class="small" data-nick-save="' + g.root + '">Save</button>'
    + (g.nickname ? ' <button type="button" class="link" data-nick-clear="' + g.root + '">Clear</button>' : '') + '</span></label>'
    + '<p class="muted small">Shown in this app only. Exports keep the contact\'s name.</p><p class="small">' + esc(g.handles.join(', ')) + '</p>'
    + countsTable(g) + '</div></div>';
}

async function loadPersonSamples(root) {
  const g = peopleGroups().groups.find((x) => x.root === root);
  if (!g) return;
  const q = messagesQuery();
  const words = sampleTab() === 'words';
  const pick = {
    count: 20, oldest: sampleTab() === 'oldest', from: state.peopleFrom || null, to: state.peopleTo || null,
    mediums: [...state.peopleMediums], query: words ? q : null, group_chats: words ? g.groups : [], handles: words ? g.handles : [],
  };
  const run = ++sampleRun;
  let list = [];
  if (g.direct.length || pick.group_chats.length) {
    try {
      list = await api.invoke('person_messages', { chatIds: g.direct, chat_ids: g.direct, pick });
      if (!Array.isArray(list)) list = [];
    } catch (e) {
      list = { error: String(e) };
    }
  }
  if (run !== sampleRun) return;
  state.personSamples[root] = list;
  if (state.personOpen === root) renderPeopleLinks();
}

function peopleFiltersChanged() {
  state.personSamples = {};
  renderPeopleLinks();
}

function togglePerson(root) {
  state.personOpen = state.personOpen === root ? null : root;
  if (messagesQuery() && state.sampleOrder !== 'words') {
    state.sampleOrder = 'words';
    state.personSamples = {};
  }
  renderPeopleLinks();
}

function runSearch() {
  if (searchTimer) clearTimeout(searchTimer);
  const run = ++searchRun;
  const q = $('peopleSearch').value.trim();
  if (state.searchMode === 'names' || q.length < 3) {
    state.found2 = null;
    return;
  }
  state.found2 = { q, hits: null, error: null };
  searchTimer = setTimeout(async () => {
    let found;
    try {
      const hits = await api.invoke('people_search', { query: q });
      found = { q, hits: Array.isArray(hits) ? hits : [], error: null };
    } catch (e) {
      found = { q, hits: [], error: String(e) };
    }
    if (run !== searchRun) return;
    state.found2 = found;
    state.sampleOrder = 'words';
    peopleFiltersChanged();
  }, 350);
}

function renderFoundNote() {
  const el = $('peopleFound');
  const q = $('peopleSearch').value.trim();
  let text = '';
  if (state.searchMode === 'messages' && q) {
    if (q.length < 3) text = 'Type at least 3 letters.';
    else if (!state.found2 || !state.found2.hits) text = 'Searching messages…';
    else if (state.found2.error) text = state.found2.error;
    else if (!state.found2.hits.length) text = 'No messages mention that.';
  }
  el.textContent = text;
  el.hidden = !text;
}

function renderSearchRow() {
  const names = state.searchMode === 'names';
  $('peopleSearch').placeholder = names ? 'Search names, nicknames and numbers' : 'Search words in conversations';
  $('peopleSearchMode').innerHTML = '<button type="button" class="tab" role="tab" data-mode="names" aria-selected="' + names + '">Names</button>'
    + '<button type="button" class="tab" role="tab" data-mode="messages" aria-selected="' + !names + '">In conversations</button>';
}

// ---- Filters: dates, mediums, source, calling code and e-mail domain, each menu a pop-up.

const MENUS = {
  dates: ['peopleDates', 'peopleDatesPop'], country: ['countryBtn', 'countryPop'], source: ['sourceBtn', 'sourcePop'],
  domain: ['domainBtn', 'domainPop'], cols: ['colsBtn', 'colsPop'], zone: ['zoneBtn', 'zonePop'],
};
const MENU_SEARCH = { country: 'countrySearch', source: 'sourceSearch', domain: 'domainSearch', zone: 'zoneSearch' };
let menuOpen = '';

function fillMenu(name) {
  if (name === 'dates') fillDates();
  else if (name === 'country') fillCountries();
  else if (name === 'source') fillSources();
  else if (name === 'domain') fillDomains();
  else if (name === 'cols') fillCols();
  else if (name === 'zone') zoneRows();
}

function openFilterMenu(name) {
  menuOpen = name || '';
  for (const [key, [btn, pop]] of Object.entries(MENUS)) {
    const p = $(pop);
    if (p) p.hidden = key !== menuOpen;
    const b = $(btn);
    if (b) b.setAttribute('aria-expanded', String(key === menuOpen));
  }
  if (!menuOpen || !$(MENUS[menuOpen][1])) {
    menuOpen = '';
    return;
  }
  const search = MENU_SEARCH[menuOpen] && $(MENU_SEARCH[menuOpen]);
  if (search) search.value = '';
  fillMenu(menuOpen);
  // A pop-up that would run past the window's right edge opens to the left of its button instead.
  const pop = $(MENUS[menuOpen][1]);
  if (pop.closest('.menu')) {
    pop.style.left = '';
    pop.style.right = '';
    if (pop.getBoundingClientRect().right > window.innerWidth - 8) {
      pop.style.left = 'auto';
      pop.style.right = '0';
    }
  }
  if (search) search.focus();
}

function toggleMenu(name) {
  openFilterMenu(menuOpen === name ? '' : name);
}

function wireMenus() {
  document.addEventListener('pointerdown', (e) => {
    if (!menuOpen) return;
    const [btn, pop] = MENUS[menuOpen];
    if ((($(pop) && $(pop).contains(e.target)) || ($(btn) && $(btn).contains(e.target)))) return;
    openFilterMenu('');
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && menuOpen) openFilterMenu('');
  });
  document.addEventListener('input', (e) => {
    const name = Object.keys(MENU_SEARCH).find((k) => MENU_SEARCH[k] === e.target.id);
    if (name) fillMenu(name);
  });
}

// Rows of a menu count person groups: each group counts once for every value its handles give.
function tally(groups, valuesOf) {
  const counts = new Map();
  for (const g of groups) for (const v of valuesOf(g)) counts.set(v, (counts.get(v) || 0) + 1);
  return [...counts].sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0]));
}

function phoneForm(h) {
  return String(h).toLowerCase().replace(/[\s()-]/g, '');
}

function callingCode(h) {
  if (String(h).includes('@')) return '';
  const s = phoneForm(h);
  if (!s.startsWith('+')) return '';
  const rest = s.slice(1);
  for (const n of [3, 2, 1]) if (rest.length >= n && COUNTRY_CODES[rest.slice(0, n)]) return rest.slice(0, n);
  return rest.slice(0, 3);
}

// WhatsApp's own identifiers hold an at sign too ("…@lid" stands for someone whose number is unknown);
// those whose domain has a dot are named here, the others fail the dot rule below.
const WHATSAPP_DOMAINS = new Set(['g.us', 'c.us', 's.whatsapp.net']);

// An e-mail address: something before the at sign and a domain with a dot that is not WhatsApp's.
function isEmailAddress(h) {
  const m = /^[^\s@]+@([^\s@]+\.[^\s@]+)$/.exec(String(h));
  return !!m && !WHATSAPP_DOMAINS.has(m[1].toLowerCase());
}

// The domain of an e-mail address, at sign included, in lower case; empty for any other handle.
function domainOf(h) {
  return isEmailAddress(h) ? String(h).slice(String(h).indexOf('@')).toLowerCase() : '';
}

function addressMatch(g) {
  if (state.peopleDomain && !g.handles.some((h) => domainOf(h) === state.peopleDomain)) return false;
  const c = state.peopleCountry;
  if (!c) return true;
  const phones = g.handles.filter((h) => !String(h).includes('@'));
  if (c === 'none') return phones.some((h) => !callingCode(h));
  if (c.startsWith('prefix:')) {
    const p = c.slice(7);
    return phones.some((h) => phoneForm(h).startsWith(p) || phoneForm(h).replace(/^\+/, '').startsWith(p));
  }
  return g.handles.some((h) => callingCode(h) === c);
}

function flagsOf(code) {
  const listed = COUNTRY_CODES[code];
  return listed ? listed.flags.map(flagEmoji).join(' ') : '';
}

function dateRanges() {
  const now = new Date();
  const today = dayOf(now);
  const back = (months) => dayOf(new Date(now.getFullYear(), now.getMonth() - months, now.getDate() + 1));
  return [['All dates', '', ''], ['This month', dayOf(new Date(now.getFullYear(), now.getMonth(), 1)), today],
    ['Last 3 months', back(3), today], ['Last 12 months', back(12), today]];
}

function dayYears() {
  const years = new Map();
  for (const list of Object.values(state.personDays)) {
    for (const d of list) years.set(d.day.slice(0, 4), (years.get(d.day.slice(0, 4)) || 0) + (d.count || 0));
  }
  return [...years].sort((a, b) => (a[0] < b[0] ? 1 : -1));
}

function dateLabel() {
  const { peopleFrom: from, peopleTo: to } = state;
  if (!from && !to) return 'All dates';
  if (state.peopleRange) return state.peopleRange;
  if (from && to) return lastLabel(from) + ' to ' + lastLabel(to);
  return from ? 'From ' + lastLabel(from) : 'Until ' + lastLabel(to);
}

function countryLabel() {
  const c = state.peopleCountry;
  if (!c) return 'Country code';
  if (c === 'none') return 'No country code';
  if (c.startsWith('prefix:')) return c.slice(7);
  return (flagsOf(c) + ' +' + c).trim();
}

function sourceLabel() {
  const d = state.devices.find((x) => x.device.key === state.peopleSource);
  return d ? deviceEmoji(d.device) + ' ' + shortDevice(d.device) : 'Source';
}

function fillDates() {
  const rangeButton = (label, from, to, tip) => '<button type="button" class="small range' + (label === state.peopleRange ? ' on' : '') + '" data-from="' + esc(from)
    + '" data-to="' + esc(to) + '" data-label="' + esc(label) + '"' + (tip ? ' data-tip="' + esc(tip) + '"' : '') + '>' + esc(label) + '</button>';
  $('peopleRanges').innerHTML = dateRanges().map(([label, from, to]) => rangeButton(label, from, to)).join('');
  $('peopleYears').innerHTML = dayYears().map(([year, n]) => rangeButton(year, year + '-01-01', year + '-12-31', count(n, 'entry', 'entries'))).join('');
  // A date being typed has no value until it is whole: a redraw leaves the field being typed in alone.
  for (const id of ['peopleFrom', 'peopleTo']) if (document.activeElement !== $(id)) $(id).value = state[id];
}

function fillSources() {
  const q = $('sourceSearch').value.trim().toLowerCase();
  const chatDevice = chatDeviceMap();
  const held = new Map();
  for (const g of peopleGroups().groups) for (const d of personSources(g, chatDevice)) held.set(d.key, (held.get(d.key) || 0) + 1);
  const rows = state.devices.map((d) => d.device).filter((d) => held.get(d.key) && d.label.toLowerCase().includes(q))
    .sort((a, b) => held.get(b.key) - held.get(a.key) || a.label.localeCompare(b.label));
  let html = q ? '' : pickRow('', !state.peopleSource, 'Any source', '');
  html += rows.map((d) => pickRow(d.key, d.key === state.peopleSource, deviceEmoji(d) + ' ' + shortDevice(d),
    d.label.includes(' · ') ? esc(d.label.split(' · ')[0]) : '', held.get(d.key))).join('');
  if (!rows.length) html += '<p class="muted small">No matching sources.</p>';
  $('sourceList').innerHTML = html;
}

function fillCountries() {
  const q = $('countrySearch').value.trim().toLowerCase();
  const digits = q.replace(/[\s()+-]/g, '');
  const prefix = /^\+?\d[\d\s()-]*$/.test(q) ? q.replace(/[\s()-]/g, '') : '';
  const { groups } = peopleGroups();
  const rows = tally(groups, (g) => new Set(g.handles.filter((h) => !String(h).includes('@')).map((h) => callingCode(h) || 'none')))
    .filter(([code]) => {
      if (!q) return true;
      if (code === 'none') return 'no country code'.includes(q);
      const listed = COUNTRY_CODES[code];
      return (digits && code.startsWith(digits)) || (listed && listed.name.toLowerCase().includes(q));
    });
  let html = q ? '' : pickRow('', !state.peopleCountry, 'Any country code', '');
  if (prefix && !rows.some(([code]) => code === digits)) {
    html += pickRow('prefix:' + prefix, state.peopleCountry === 'prefix:' + prefix, prefix, 'Numbers starting with this');
  }
  html += rows.map(([code, n]) => (code === 'none'
    ? pickRow('none', state.peopleCountry === 'none', 'No code', 'Stored without a +', n)
    : pickRow(code, state.peopleCountry === code, '+' + code, COUNTRY_CODES[code] ? esc(flagsOf(code) + ' ' + COUNTRY_CODES[code].name) : '', n))).join('');
  if (!rows.length && !prefix) html += '<p class="muted small">No matching country codes.</p>';
  $('countryList').innerHTML = html;
}

function fillDomains() {
  const q = $('domainSearch').value.trim().toLowerCase().replace(/^@/, '');
  const rows = tally(peopleGroups().groups, (g) => new Set(g.handles.map(domainOf).filter(Boolean))).filter(([d]) => d.includes(q));
  let html = q ? '' : pickRow('', !state.peopleDomain, 'Any email domain', '');
  html += rows.map(([d, n]) => pickRow(d, d === state.peopleDomain, d, '', n)).join('');
  if (!rows.length) html += '<p class="muted small">No matching email domains.</p>';
  $('domainList').innerHTML = html;
}

function fillCols() {
  $('colsPop').innerHTML = PEOPLE_COLS.map(([k, label]) => '<label class="check small"><input type="checkbox" data-col="' + k + '"' + (colShown(k) ? ' checked' : '') + '> '
    + esc(label) + '</label>').join('');
}

function menuMarkup(name, btn, label, clearName, search, placeholder, list) {
  return '<div class="menu" data-menu="' + name + '"><button type="button" id="' + btn + '" class="small menu-btn" aria-haspopup="true" aria-expanded="false">' + esc(label) + '</button>'
    + '<button type="button" class="icon-btn clear-x" data-clear="' + name + '" aria-label="' + esc(clearName) + '" data-tip="Clear" hidden>×</button>'
    + '<div id="' + MENUS[name][1] + '" class="pop" hidden>' + (search ? '<input type="search" id="' + search + '" placeholder="' + esc(placeholder) + '" aria-label="' + esc(placeholder) + '">'
      + '<div id="' + list + '" class="pick-rows"></div>' : list) + '</div></div>';
}

// The filter row is drawn once; every redraw sets its labels and which clear buttons show.
function renderFilterRow() {
  const el = $('peopleFilters');
  if (!el.dataset.drawn) {
    el.dataset.drawn = '1';
    el.innerHTML = menuMarkup('dates', 'peopleDates', 'All dates', 'Clear dates', '', '', '<div id="peopleRanges" class="range-row"></div><div id="peopleYears" class="range-row"></div>'
      + '<div class="range-row"><label class="small">From <input type="date" id="peopleFrom"></label><label class="small">To <input type="date" id="peopleTo"></label></div>')
      + MEDIUMS.map((m) => '<label class="check small"><input type="checkbox" data-medium="' + m + '" checked> ' + esc(m) + '</label>').join('')
      + menuMarkup('source', 'sourceBtn', 'Source', 'Clear source', 'sourceSearch', 'Search devices', 'sourceList')
      + menuMarkup('country', 'countryBtn', 'Country code', 'Clear country code', 'countrySearch', 'Search code or country, or type +6421', 'countryList')
      + menuMarkup('domain', 'domainBtn', 'Email domain', 'Clear email domain', 'domainSearch', 'Search email domains', 'domainList')
      + '<button type="button" class="link small" id="peopleClear" hidden>Clear filters</button>';
    $('colsMenu').innerHTML = '<button type="button" id="colsBtn" class="small" aria-haspopup="true" aria-expanded="false">Columns</button><div id="colsPop" class="pop" hidden></div>';
  }
  for (const box of el.querySelectorAll('[data-medium]')) box.checked = state.peopleMediums.has(box.dataset.medium);
  const labels = { dates: dateLabel(), source: sourceLabel(), country: countryLabel(), domain: state.peopleDomain || 'Email domain' };
  const chosen = { dates: state.peopleFrom || state.peopleTo, source: state.peopleSource, country: state.peopleCountry, domain: state.peopleDomain };
  for (const name of Object.keys(labels)) {
    const btn = $(MENUS[name][0]);
    btn.textContent = labels[name];
    btn.classList.toggle('chosen', Boolean(chosen[name]));
    el.querySelector('[data-clear="' + name + '"]').hidden = !chosen[name];
  }
  el.querySelector('[data-menu="source"]').hidden = state.devices.length < 2 && !state.peopleSource;
  $('peopleClear').hidden = !(filtersOn() || state.peopleSource || state.peopleCountry || state.peopleDomain);
  if (menuOpen === 'dates') fillDates();
  if (menuOpen === 'cols') fillCols();
}

function clearOneFilter(name) {
  if (name === 'dates') {
    Object.assign(state, { peopleFrom: '', peopleTo: '', peopleRange: '' });
    $('peopleFrom').value = '';
    $('peopleTo').value = '';
    peopleFiltersChanged();
    return;
  }
  if (name === 'source') state.peopleSource = '';
  else if (name === 'country') state.peopleCountry = '';
  else state.peopleDomain = '';
  renderPeopleLinks();
}

function wireFilters() {
  const el = $('peopleFilters');
  el.addEventListener('click', (e) => {
    const t = e.target.closest('button');
    if (!t) return;
    const menu = Object.keys(MENUS).find((k) => MENUS[k][0] === t.id);
    if (menu) return toggleMenu(menu);
    if (t.dataset.clear) return clearOneFilter(t.dataset.clear);
    if (t.id === 'peopleClear') {
      Object.assign(state, { peopleFrom: '', peopleTo: '', peopleRange: '', peopleCountry: '', peopleSource: '', peopleDomain: '', peopleMediums: new Set(MEDIUMS) });
      $('peopleFrom').value = '';
      $('peopleTo').value = '';
      return peopleFiltersChanged();
    }
    if (t.dataset.label != null) {
      state.peopleFrom = t.dataset.from;
      state.peopleTo = t.dataset.to;
      state.peopleRange = t.dataset.from || t.dataset.to ? t.dataset.label : '';
      openFilterMenu('');
      return peopleFiltersChanged();
    }
    const row = t.closest('.pick-row');
    if (!row) return;
    const field = { sourceList: 'peopleSource', countryList: 'peopleCountry', domainList: 'peopleDomain' }[row.parentElement.id];
    if (!field) return;
    state[field] = row.dataset.value;
    openFilterMenu('');
    renderPeopleLinks();
  });
  el.addEventListener('change', (e) => {
    const t = e.target;
    if (t.id === 'peopleFrom' || t.id === 'peopleTo') {
      state[t.id] = t.value;
      state.peopleRange = '';
      peopleFiltersChanged();
      fillDates();
    } else if (t.dataset.medium) {
      if (t.checked) state.peopleMediums.add(t.dataset.medium);
      else state.peopleMediums.delete(t.dataset.medium);
      peopleFiltersChanged();
    }
  });
  $('colsMenu').addEventListener('click', (e) => {
    if (e.target.id === 'colsBtn') toggleMenu('cols');
  });
  $('colsMenu').addEventListener('change', (e) => {
    const key = e.target.dataset.col;
    if (!key) return;
    setCol(key, e.target.checked);
    renderPeopleLinks();
  });
}

// ---- Merges, suggestions and nicknames

function saveMerges() {
  if (state.demo) return;
  const merges = { pairs: state.mergePairs, dismissed: [...state.dismissed], nicknames: state.nicknames };
  api.invoke('merges_save', { merges }).catch((e) => {
    // The change shows now but would be gone after a restart: the user must know.
    showError('startError', 'Your merges and nicknames could not be saved, so this change will be gone when the app restarts. ' + e);
  });
}

function link(ids) {
  keepSavedPicks(() => linkNow(ids));
}

function linkNow(ids) {
  state.personOpen = null;
  state.personSamples = {};
  const { find } = peopleGroups();
  const picked = ids.some((id) => state.picked.has(find(id)));
  const first = ids[0];
  for (const id of ids.slice(1)) {
    state.links.push([first, id]);
    state.mergePairs.push([handleOf(first), handleOf(id)]);
  }
  saveMerges();
  if (picked) {
    const after = peopleGroups();
    state.picked = new Set([...state.picked].map((r) => after.find(r)).concat([after.find(first)]));
    if (typeof applyPeopleSelection === 'function') applyPeopleSelection();
  }
}

function breakMerge(root) {
  keepSavedPicks(() => breakNow(root));
}

function breakNow(root) {
  const g = peopleGroups().groups.find((x) => x.root === root);
  if (!g) return;
  const handles = new Set(g.handles);
  const ids = new Set(g.members.map((m) => m.id));
  state.mergePairs = state.mergePairs.filter(([a, b]) => !handles.has(a) && !handles.has(b));
  state.links = state.links.filter(([a, b]) => !ids.has(a) && !ids.has(b));
  afterUnmerge();
}

function takeOut(root, id) {
  keepSavedPicks(() => takeOutNow(root, id));
}

function takeOutNow(root, id) {
  const g = peopleGroups().groups.find((x) => x.root === root);
  if (!g) return;
  const handles = new Set(state.people.people[id].handles || []);
  state.mergePairs = state.mergePairs.filter(([a, b]) => !handles.has(a) && !handles.has(b));
  state.links = state.links.filter(([a, b]) => a !== id && b !== id);
  const rest = g.members.map((m) => m.id).filter((x) => x !== id);
  const after = peopleGroups();
  for (const other of rest.slice(1)) {
    if (after.find(other) !== after.find(rest[0])) {
      state.links.push([rest[0], other]);
      state.mergePairs.push([handleOf(rest[0]), handleOf(other)]);
    }
  }
  afterUnmerge();
}

function afterUnmerge() {
  saveMerges();
  state.personOpen = null;
  state.personSamples = {};
  state.compare = {};
  state.picked = new Set();
  state.selected = new Set();
  renderPeopleLinks();
  renderNav();
}

function setNickname(root, value) {
  const g = peopleGroups().groups.find((x) => x.root === root);
  if (!g) return;
  for (const h of g.handles) delete state.nicknames[h];
  const v = String(value || '').trim().slice(0, 60);
  if (v && g.handles.length) state.nicknames[g.handles[0]] = v;
  saveMerges();
  renderPeopleLinks();
}

function personBrief(g) {
  const n = personNumbers(g);
  const parts = [];
  if (n.Messages) parts.push(Number(n.Messages).toLocaleString() + ' Messages');
  if (n.WhatsApp) parts.push(Number(n.WhatsApp).toLocaleString() + ' WhatsApp');
  if (n.Calls) parts.push(count(n.Calls, 'call', 'calls'));
  const devices = personSources(g, chatDeviceMap()).map((d) => deviceEmoji(d)).join(' ');
  return { n, counts: parts.join(' · ') || 'No one-to-one messages', devices };
}

// A member of a merge seen on its own: its own counts, devices and avatar, no nickname.
function soloGroup(p) {
  return { root: p.id, members: [p], handles: p.handles || [], counts: p.counts || {}, older: p.older || {}, direct: p.direct_chats || [],
    groups: p.group_chats || [], name: p.name, nickname: '', display: p.name, combined: false };
}

function countWords(n) {
  const parts = [];
  if (n.Messages) parts.push(count(n.Messages, 'message', 'messages'));
  if (n.WhatsApp) parts.push(count(n.WhatsApp, 'WhatsApp message', 'WhatsApp messages'));
  if (n.Calls) parts.push(count(n.Calls, 'call', 'calls'));
  return parts.join(' · ') || 'No one-to-one messages';
}

function deviceNames(g) {
  return personSources(g, chatDeviceMap()).map((d) => deviceEmoji(d) + ' ' + shortDevice(d)).join(', ');
}

// Twenty samples of a group's own one-to-one chats in the review order, whatever the People filters;
// read once per key and kept in state.compare.
function compareSamples(key, g, redraw) {
  if (!(key in state.compare)) {
    state.compare[key] = null;
    const pick = { count: 20, oldest: state.reviewOrder === 'oldest', from: null, to: null, mediums: MEDIUMS, query: null, group_chats: [], handles: [] };
    (g.direct.length ? api.invoke('person_messages', { chatIds: g.direct, chat_ids: g.direct, pick }) : Promise.resolve([]))
      .catch((e) => ({ error: String(e) })).then((list) => {
        if (!(key in state.compare)) return;
        state.compare[key] = Array.isArray(list) || (list && list.error) ? list : [];
        redraw();
      });
  }
  return state.compare[key];
}

function orderTabs() {
  return '<div class="tabs"><button type="button" class="tab" data-review-order="recent" aria-selected="' + (state.reviewOrder === 'recent') + '">20 most recent</button>'
    + '<button type="button" class="tab" data-review-order="oldest" aria-selected="' + (state.reviewOrder === 'oldest') + '">20 oldest</button></div>';
}

function renderSavings() {
  const { groups } = peopleGroups();
  const persons = state.people.people.length;
  $('peopleCount').innerHTML = '<b>' + esc(groups.length.toLocaleString()) + '</b> people'
    + (groups.length < persons ? ' <span class="muted">(was ' + esc(persons.toLocaleString()) + ')</span>' : '');
  const open = openSuggestions().length;
  const merges = groups.filter((g) => g.combined).length;
  const nicks = groups.filter((g) => g.nickname).length;
  $('peopleCards').innerHTML = '<section class="card side-card"><h3>Merge people</h3><p class="muted small">The same person can appear under several numbers or apps. Tick them in the table, then merge them so an export covers all of it.</p>'
    + tickedList()
    + '<div class="card-actions"><button type="button" class="primary small" id="mergeBtn"' + (state.linkPick.size >= 2 ? '' : ' disabled') + '>Merge selected</button>'
    + (state.linkPick.size ? '<button type="button" class="small" id="mergeClear">Clear</button>' : '') + '</div></section>'
    + '<section class="card side-card"><h3>Suggested merges</h3><p class="muted small">People who may be the same, found by name or number. You decide each one.</p>'
    + '<div class="figure"><span class="muted small">To review</span> <b>' + esc(open ? String(open) : 'None left') + '</b></div>'
    + (open ? '<button type="button" class="small" id="reviewBtn">' + esc('Review ' + open + (open === 1 ? ' suggestion' : ' suggestions')) + '</button>' : '') + '</section>'
    + '<section class="card side-card"><h3>Your merges and nicknames</h3><p class="muted small">What you have decided so far. Open one to check it, keep it or undo it.</p>'
    + '<div class="figure"><span class="muted small">Merges</span> <b>' + merges + '</b> <span class="muted small">Nicknames</span> <b>' + nicks + '</b></div>'
    + '<button type="button" class="small" id="mergesBtn">Review merges and nicknames</button></section>'
    + '<p class="muted small">Nothing is merged until you say so, and every merge can be undone.</p>';
  if ($('matchesDialog').open && !open) $('matchesDialog').close();
  if ($('matchesDialog').open) renderMatches();
  if ($('mergesDialog').open) renderMergesList();
}

function tickedList() {
  if (!state.linkPick.size) return '<p class="muted small">No one ticked yet.</p>';
  const { groups } = peopleGroups();
  return groups.filter((g) => state.linkPick.has(g.root)).map((g) => {
    const n = personNumbers(g);
    const devices = deviceNames(g);
    return '<div class="ticked">' + avatar(g) + '<div><b>' + esc(g.display) + '</b>' + (g.nickname ? ' <span class="muted">(' + esc(g.name) + ')</span>' : '')
      + '<div class="muted small">' + esc(g.handles.join(', ')) + '</div><div class="small">' + esc(countWords(n)) + '</div>'
      + (n.last ? '<div class="muted small">' + esc('Last contact ' + lastLabel(n.last)) + '</div>' : '')
      + (devices ? '<div class="muted small">' + esc(devices) + '</div>' : '') + '</div>'
      + '<button type="button" class="icon-btn" data-untick="' + g.root + '" data-tip="Untick" aria-label="' + esc('Untick ' + g.display) + '">✕</button></div>';
  }).join('');
}

function mergeTicked() {
  const order = [...state.linkPick];
  if (order.length < 2) return;
  link(order);
  state.linkPick = new Set();
  renderLoadPage();
}

let reviewAt = 0;
function openReview(key) {
  const open = openSuggestions();
  if (!open.length) return;
  const at = key ? open.findIndex((s) => sugKey(s) === key) : -1;
  reviewAt = at;
  $('matchesDecide').innerHTML = '';
  renderMatches();
  if (!$('matchesDialog').open) $('matchesDialog').showModal();
}

function renderMatches() {
  const open = openSuggestions();
  const body = $('matchesBody');
  if (!open.length) {
    if ($('matchesDialog').open) $('matchesDialog').close();
    return;
  }
  const { find, groups } = peopleGroups();
  const groupOf = (id) => groups.find((g) => g.root === find(id));
  const side = (g) => {
    const b = personBrief(g);
    return avatar(g) + ' <b>' + esc(g.display) + '</b> <span class="muted small">' + esc((g.handles[0] || '') + (g.handles.length > 1 ? ' +' + (g.handles.length - 1) : ''))
      + ' · ' + esc(b.counts + (b.devices ? ' · ' + b.devices : '')) + '</span>';
  };
  if (reviewAt < 0) {
    $('matchesTitle').textContent = 'Suggested merges';
    $('matchesDecide').innerHTML = '';
    body.innerHTML = '<p class="muted">' + esc(open.length + ' to decide. Pick one to compare them side by side. Nothing is merged until you say so.') + '</p>'
      + open.map((s, i) => '<button type="button" class="sug-row" data-sug="' + i + '">' + side(groupOf(s.a)) + ' <span class="muted">and</span> ' + side(groupOf(s.b))
        + ' <span class="small">' + esc(s.reason) + '</span> ▸</button>').join('');
    return;
  }
  const i = ((reviewAt % open.length) + open.length) % open.length;
  const s = open[i];
  const a = groupOf(s.a);
  const b = groupOf(s.b);
  $('matchesTitle').textContent = 'Is this the same person?';
  const compareSide = (g) => {
    const order = state.reviewOrder;
    const list = compareSamples(g.root + ':' + order, g, () => { if ($('matchesDialog').open && state.reviewOrder === order) renderMatches(); });
    const n = personNumbers(g);
    const seen = [deviceNames(g), n.last ? 'Last contact ' + lastLabel(n.last) : ''].filter(Boolean).join(' · ');
    return '<div class="side">' + avatar(g) + ' <b>' + esc(g.display) + '</b>' + (g.nickname ? '<div class="small">' + esc(g.name) + '</div>' : '')
      + (g.combined ? '<div class="small">' + esc('Already merged from ' + g.members.length + ' people') + '</div>' : '')
      + '<div class="small">' + esc(g.handles.join(', ')) + '</div>' + (seen ? '<div class="muted small">' + esc(seen) + '</div>' : '')
      + countsTable(g) + '<div class="samples">' + sampleList(list, '', false) + '</div></div>';
  };
  body.innerHTML = '<button type="button" class="link" data-sug-back>← All suggestions</button>'
    + '<p>' + esc('Suggestion ' + (i + 1) + ' of ' + open.length + '. ' + s.reason + '.') + '</p>'
    + orderTabs() + '<div class="sides">' + compareSide(a) + compareSide(b) + '</div>';
  reviewAt = i;
  // The decision stays in the dialog's bottom row, in view however far the sides are scrolled; a
  // redraw for arriving samples leaves it, and what is typed there, alone.
  const row = $('matchesDecide');
  const drawn = sugKey(s) + '|' + i + '|' + open.length;
  if (row.dataset.drawn === drawn && row.firstChild) return;
  row.dataset.drawn = drawn;
  row.innerHTML = '<label class="field nick-field">Nickname if they are the same person (optional) <input type="text" id="sugNick" maxlength="60" value="' + esc(a.nickname || b.nickname)
    + '" placeholder="' + esc(a.name) + '"><span class="muted small">Shown in this app only. Exports keep the contact\'s name.</span></label>'
    + '<button type="button" class="primary" data-sug-same="' + i + '">This is the same person</button>'
    + '<button type="button" data-sug-diff="' + i + '">This is a different person</button>'
    + (open.length > 1 ? '<button type="button" data-sug-back>Decide later</button>' : '');
}

function decide(i, same) {
  const s = openSuggestions()[i];
  if (!s) return;
  if (same) {
    const nick = $('sugNick').value;
    link([s.a, s.b]);
    state.compare = {};
    setNickname(peopleGroups().find(s.a), nick);
    renderLoadPage();
  } else {
    state.dismissed.add(sugKey(s));
    saveMerges();
    renderPeopleLinks();
  }
  reviewAt = -1;
  renderMatches();
}

function openMerges(root) {
  state.mergesAt = root == null ? null : root;
  state.mergesShown = new Set();
  renderMergesList();
  if (!$('mergesDialog').open) $('mergesDialog').showModal();
}

function renderMergesList() {
  const { groups } = peopleGroups();
  const items = groups.filter((g) => g.combined || g.nickname)
    .sort((a, b) => (b.combined - a.combined) || (b.members.length - a.members.length) || a.display.localeCompare(b.display));
  const body = $('mergesBody');
  const item = state.mergesAt != null && items.find((g) => g.root === state.mergesAt);
  if (item) {
    const putBack = keepTyping(body);
    const undo = item.combined ? (item.members.length > 2 ? 'Undo the whole merge' : 'Undo this merge') : 'Remove the nickname';
    body.innerHTML = '<button type="button" class="link" data-merges-back>← All merges and nicknames</button><h3>' + esc(item.display) + '</h3><p>'
      + esc(item.combined ? item.members.length + ' people merged into one. An export treats them as one person.' : 'One person with a nickname.') + '</p>'
      + item.members.map((m) => memberRow(m, item.members.length > 2)).join('')
      + '<label class="field">Nickname <span class="nick-row"><input type="text" maxlength="60" id="mergeNick" data-keep="nick:' + item.root + '" value="' + esc(item.nickname) + '" placeholder="' + esc(item.name)
      + '"> <button type="button" class="small primary" data-merge-nick="' + item.root + '">Save</button></span></label><p class="muted small">Shown in this app only. Exports keep the contact\'s name.</p>'
      + '<div class="actions"><button type="button" data-merges-back>Keep as it is</button><button type="button" class="danger" data-merge-undo="' + item.root + '">' + esc(undo) + '</button></div>';
    putBack();
    return;
  }
  state.mergesAt = null;
  const loaded = new Set(groups.flatMap((g) => g.handles));
  const waiting = state.mergePairs.filter(([a, b]) => !loaded.has(a) || !loaded.has(b)).length;
  const m = items.filter((g) => g.combined).length;
  const k = items.filter((g) => g.nickname).length;
  let note;
  if (!items.length) {
    note = 'No merges or nicknames yet. Merge people with Suggested merges or by ticking them in the table, and give anyone a nickname by opening their row.';
    if (waiting) note += ' ' + (waiting === 1 ? '1 saved merge is for people not in what is loaded now.' : waiting + ' saved merges are for people not in what is loaded now.');
  } else {
    note = m + (m === 1 ? ' merge and ' : ' merges and ') + k + (k === 1 ? ' nickname.' : ' nicknames.') + ' Pick one to see who is in it, and keep it or undo it.';
    if (waiting) note += ' ' + (waiting === 1 ? '1 more saved merge is for people not in what is loaded now, and applies when they are.' : waiting + ' more saved merges are for people not in what is loaded now, and apply when they are.');
  }
  body.innerHTML = '<p class="muted">' + esc(note) + '</p>' + items.map((g) => {
    const b = personBrief(g);
    const what = g.combined ? g.members.length + ' people merged: ' + g.members.map((x) => x.name).join(', ') : 'Nickname for ' + g.name;
    return '<button type="button" class="sug-row" data-merge-item="' + g.root + '">' + avatar(g) + ' <b>' + esc(g.display) + '</b> <span class="small">' + esc(what)
      + '</span> <span class="muted small">' + esc(g.handles.join(', ') + ' · ' + b.counts + (b.devices ? ' · ' + b.devices : '')) + '</span> ▸</button>';
  }).join('');
}

function memberRow(m, canTakeOut) {
  const g = soloGroup(m);
  const n = personNumbers(g);
  const shown = state.mergesShown.has(m.id);
  const devices = deviceNames(g);
  let html = '<div class="member"><div class="member-head">' + avatar(g) + '<div><b>' + esc(m.name) + '</b> <span class="muted small">' + esc(g.handles.join(', ')) + '</span>'
    + '<div class="small">' + esc([personBrief(g).counts, n.last ? 'Last contact ' + lastLabel(n.last) : '', devices].filter(Boolean).join(' · ')) + '</div>'
    + '<div class="member-links"><button type="button" class="link small" data-member-show="' + m.id + '" aria-expanded="' + shown + '">'
    + (shown ? 'Hide messages ▾' : 'Show messages ▸') + '</button>'
    + (canTakeOut ? ' <button type="button" class="link small" data-take-out="' + m.id + '">Take out</button>' : '') + '</div></div></div>';
  if (shown) {
    const order = state.reviewOrder;
    const list = compareSamples(m.id + ':' + order, g, () => { if ($('mergesDialog').open && state.reviewOrder === order) renderMergesList(); });
    html += orderTabs() + '<div class="samples">' + sampleList(list, '', false) + '</div>';
  }
  return html + '</div>';
}

// What an undo does to the export's picks: an open saved export picks its own again.
function picksAfterUndo() {
  const open = savedNow();
  return open ? 'What ' + open.name + ' picks for export stays picked.' : 'Anything picked for export is cleared, so pick again.';
}

async function undoFromDialog(root) {
  const g = peopleGroups().groups.find((x) => x.root === root);
  if (!g) return;
  if (!g.combined) {
    setNickname(root, '');
    state.mergesAt = null;
    renderMergesList();
    return;
  }
  const yes = await confirmAction({ title: 'Undo the merge of ' + g.display + '?', yes: 'Undo merge',
    text: g.members.map((m) => m.name).join(', ') + ' become separate people again' + (g.nickname ? ', and the nickname goes' : '')
      + '. ' + picksAfterUndo() });
  if (!yes) return;
  for (const h of g.handles) delete state.nicknames[h];
  breakMerge(root);
  state.mergesAt = null;
  if (!$('mergesDialog').open) $('mergesDialog').showModal();
  renderMergesList();
}

function wirePeople() {
  renderSearchRow();
  // Typing redraws once the keys pause, so thousands of rows are not redrawn per key.
  let typing = null;
  $('peopleSearch').addEventListener('input', () => {
    runSearch();
    renderFoundNote();
    if (typing) clearTimeout(typing);
    typing = setTimeout(() => peopleFiltersChanged(), 150);
  });
  $('peopleSearchMode').addEventListener('click', (e) => {
    const mode = e.target.closest('[data-mode]');
    if (!mode) return;
    state.searchMode = mode.dataset.mode;
    renderSearchRow();
    runSearch();
    peopleFiltersChanged();
  });
  wireFilters();
  wireMenus();
  $('peopleTable').addEventListener('keydown', (e) => {
    const field = e.target;
    if (e.key !== 'Enter' || !(field instanceof HTMLInputElement) || field.dataset.nick == null) return;
    e.preventDefault();
    setNickname(Number(field.dataset.nick), field.value);
  });
  $('peopleTable').addEventListener('click', (e) => {
    const t = e.target;
    const d = t.dataset || {};
    if (d.tick != null) {
      const root = Number(d.tick);
      if (t.checked) state.linkPick.add(root);
      else state.linkPick.delete(root);
      renderPeopleLinks();
      return;
    }
    if (d.undo != null) return breakMerge(Number(d.undo));
    if (d.sort) {
      const s = state.peopleSort;
      state.peopleSort = s.key === d.sort ? { key: d.sort, dir: -s.dir } : { key: d.sort, dir: d.sort === 'name' ? 1 : -1 };
      return renderPeopleLinks();
    }
    if (d.sampleTab) {
      state.sampleOrder = d.sampleTab;
      return peopleFiltersChanged();
    }
    if (d.nickSave != null) return setNickname(Number(d.nickSave), $('peopleTable').querySelector('[data-nick="' + d.nickSave + '"]').value);
    if (d.nickClear != null) return setNickname(Number(d.nickClear), '');
    if (d.more != null || d.less != null) {
      const i = d.more != null ? d.more : d.less;
      const box = t.closest('.sample-msg');
      box.querySelector('[data-short="' + i + '"]').hidden = d.more != null;
      box.querySelector('[data-long="' + i + '"]').hidden = d.less != null;
      return;
    }
    if (t.closest('.detail-row')) return;
    const row = t.closest('.person-row');
    if (row && !t.closest('input')) togglePerson(Number(row.dataset.root));
  });
  $('peopleCards').addEventListener('click', (e) => {
    const t = e.target.closest('button');
    if (!t) return;
    if (t.id === 'mergeBtn') mergeTicked();
    else if (t.id === 'mergeClear') { state.linkPick = new Set(); renderPeopleLinks(); }
    else if (t.dataset.untick != null) { state.linkPick.delete(Number(t.dataset.untick)); renderPeopleLinks(); }
    else if (t.id === 'reviewBtn') openReview();
    else if (t.id === 'mergesBtn') openMerges();
  });
  $('matchesDialog').addEventListener('click', (e) => {
    const t = e.target.closest('button');
    if (!t) return;
    const d = t.dataset;
    if (d.sug != null) { reviewAt = Number(d.sug); renderMatches(); }
    else if ('sugBack' in d) { reviewAt = -1; renderMatches(); }
    else if (d.reviewOrder) { state.reviewOrder = d.reviewOrder; renderMatches(); }
    else if (d.sugSame != null) decide(Number(d.sugSame), true);
    else if (d.sugDiff != null) decide(Number(d.sugDiff), false);
  });
  $('mergesBody').addEventListener('click', (e) => {
    const t = e.target.closest('button');
    if (!t) return;
    const d = t.dataset;
    if (d.mergeItem != null) openMerges(Number(d.mergeItem));
    else if ('mergesBack' in d) openMerges(null);
    else if (d.mergeNick != null) { setNickname(Number(d.mergeNick), $('mergeNick').value); renderMergesList(); }
    else if (d.mergeUndo != null) undoFromDialog(Number(d.mergeUndo));
    else if (d.takeOut != null) takeOutAsk(Number(d.takeOut));
    else if (d.memberShow != null) {
      const id = Number(d.memberShow);
      if (state.mergesShown.has(id)) state.mergesShown.delete(id);
      else state.mergesShown.add(id);
      renderMergesList();
    } else if (d.reviewOrder) {
      state.reviewOrder = d.reviewOrder;
      renderMergesList();
    }
  });
}

async function takeOutAsk(id) {
  const root = state.mergesAt;
  const p = state.people.people[id];
  const yes = await confirmAction({ title: 'Take ' + p.name + ' out of this merge?', yes: 'Take out',
    text: (p.handles || []).join(', ') + ' becomes a separate person again. The others stay merged. ' + picksAfterUndo() });
  if (!yes) return;
  for (const h of p.handles || []) delete state.nicknames[h];
  const g = peopleGroups().groups.find((x) => x.root === root);
  const other = g && g.members.map((m) => m.id).find((x) => x !== id);
  takeOut(root, id);
  openMerges(other != null ? peopleGroups().find(other) : null);
}

wirePeople();
