// The Read screen: one person's or one conversation's messages.
// Plain page script sharing one global scope with app.js (the shell) and the other screens.
'use strict';

// ---------------------------------------------------------------------------------------------
// Read: one person's or one conversation's messages, a window of pages, go to a date, find.

const READ_PAGE = 200;
const READ_KEEP = 800;
state.readTab = 'people';
state.readView = 'messages';
let readFindTimer = null;
let readSeq = 0;

function renderRead() {
  readPickList();
  const r = state.read;
  const open = Boolean(r);
  $('readHead').hidden = !open;
  $('readAll').hidden = !open;
  $('readGroupsRow').hidden = state.readTab !== 'people';
  const msgs = state.readView === 'messages';
  $('readTools').hidden = !(open && msgs);
  $('readScroll').hidden = !(open && msgs);
  $('readViewMsgs').setAttribute('aria-selected', String(msgs));
  $('readViewStats').setAttribute('aria-selected', String(!msgs));
  $('readTabPeople').setAttribute('aria-selected', String(state.readTab === 'people'));
  $('readTabChats').setAttribute('aria-selected', String(state.readTab === 'chats'));
  if (!open) {
    $('readExportBox').hidden = true;
    state.statsScope = null;
  } else {
    $('readTitle').textContent = r.title;
  }
  renderFunStats();
}

function readPickList() {
  const q = $('readWho').value.trim().toLowerCase();
  let html = '';
  if (state.readTab === 'people') {
    const { groups } = peopleGroups();
    const matching = groups.filter((g) => !q || g.display.toLowerCase().includes(q) || g.name.toLowerCase().includes(q)
      || g.handles.some((h) => h.toLowerCase().includes(q)));
    const order = new Map(groups.map((g, i) => [g.root, i]));
    matching.sort((a, b) => totalCount(b) - totalCount(a) || order.get(a.root) - order.get(b.root));
    html = matching.slice(0, 600).map((g) => {
      const line = reachLine(g);
      const on = state.read && state.read.root === g.root;
      return '<button type="button" class="pick' + (on ? ' on' : '') + '" data-read-root="' + g.root + '"><b><bdi>' + esc(g.display) + '</bdi></b><span class="muted small">' + esc(line) + '</span></button>';
    }).join('');
  } else {
    const many = state.sources.length > 1;
    const matching = state.chats.filter((c) => !q || String(c.title || '').toLowerCase().includes(q)
      || (c.participants || []).some((p) => String(p.handle || '').toLowerCase().includes(q) || String(p.name || '').toLowerCase().includes(q)));
    const items = matching.slice(0, 1500).map((c) => {
      let line = count(c.message_count || 0, 'message', 'messages');
      if (c.call_count) line += ' · ' + count(c.call_count, 'call', 'calls');
      const src = many ? sourceAt(c.source) : null;
      return { c, line, src, key: c.title + '\n' + ((sourceAt(c.source) || {}).label || '') };
    });
    // Copies of one conversation read alike: their service, device and copy date tell them apart,
    // in place of the source's label, so that nothing is said twice.
    const alike = new Map();
    for (const it of items) alike.set(it.key, (alike.get(it.key) || 0) + 1);
    html = items.map(({ c, line, src, key }) => {
      const note = alike.get(key) > 1 ? copyNote(c) : '';
      const where = note || (src ? esc(' · ' + src.label) : '');
      const on = state.read && state.read.chat === c.id;
      return '<button type="button" class="pick' + (on ? ' on' : '') + '" data-read-chat="' + c.id + '"><b><bdi>' + esc(c.title) + '</bdi></b>'
        + chatKind(c) + '<span class="muted small">' + esc(line) + where + '</span></button>';
    }).join('');
  }
  $('readList').innerHTML = state.sources.length ? html : loadFirst('pick a person or conversation to read.');
}

// Markup of " · {service} · {device}, copy of {date}" for a chat, from the device holding its source;
// empty when no device holds it.
function copyNote(chat) {
  const note = chat.service ? esc(' · ' + chat.service) : '';
  for (const d of state.devices || []) {
    const copy = (d.copies || []).find((x) => x[0] === chat.source);
    if (copy) return note + ' · <bdi>' + esc(d.device.label) + '</bdi>' + esc(', copy of ' + fmtDate(copy[2]));
  }
  return '';
}

// Closes what is open: the sources, owners or demo mode changed, so it may be loaded no longer.
function closeRead() {
  readSeq += 1;
  state.read = null;
  state.statsScope = null;
  $('readEntries').innerHTML = '';
  $('readMeta').textContent = '';
  $('readFind').value = '';
  $('readDate').value = '';
  $('readHits').textContent = '';
  $('readExportBox').hidden = true;
  if (state.screen === 'read') renderRead();
}

function openRead(what) {
  let ids;
  let title;
  if (what.root != null) {
    const g = peopleGroups().groups.find((x) => x.root === what.root);
    if (!g) return;
    ids = reachedChats(g, $('readGroups').checked);
    title = g.display;
  } else {
    const c = state.chats.find((x) => x.id === what.chat);
    if (!c) return;
    ids = [c.id];
    title = c.title;
  }
  readSeq += 1;
  state.read = { root: what.root, chat: what.chat, ids, title, entries: [], lo: 0, total: 0, first: null, last: null, hits: null, hitAt: -1, query: '', loading: false, seq: readSeq };
  state.statsScope = state.readView === 'stats' ? { ids, title, activity: null } : null;
  $('readFind').value = '';
  $('readDate').value = '';
  $('readHits').textContent = '';
  $('readExportBox').hidden = true;
  renderRead();
  renderNav();
  if (!ids.length) {
    $('readMeta').textContent = 'No conversations to read: only group chats, and those are not included.';
    $('readEntries').innerHTML = '';
    return;
  }
  $('readMeta').textContent = '';
  if (state.statsScope) loadScopedStats();
  readLoad({}, 'replace').then((page) => {
    if (page) $('readScroll').scrollTop = $('readScroll').scrollHeight;
  });
}

async function readLoad(ask, how) {
  const r = state.read;
  if (!r || r.loading) return null;
  r.loading = true;
  let page;
  try {
    page = await api.invoke('read_messages', { chatIds: r.ids, chat_ids: r.ids, ask: { count: READ_PAGE, ...ask } });
  } catch (e) {
    r.loading = false;
    if (state.read === r) $('readMeta').textContent = String(e);
    return null;
  }
  r.loading = false;
  if (state.read !== r) return null;
  r.total = page.total || 0;
  r.first = page.first;
  r.last = page.last;
  const got = page.entries || [];
  const start = page.start || 0;
  if (how === 'replace' || !r.entries.length) {
    r.entries = got;
    r.lo = start;
  } else if (how === 'before') {
    const take = got.slice(0, Math.max(0, r.lo - start));
    r.entries = take.concat(r.entries);
    r.lo = start;
  } else {
    const end = r.lo + r.entries.length;
    r.entries = r.entries.concat(got.slice(Math.max(0, end - start)));
  }
  r.dropped = 0;
  if (r.entries.length > READ_KEEP) {
    if (how === 'before') r.entries = r.entries.slice(0, READ_KEEP);
    else {
      r.dropped = r.entries.length - READ_KEEP;
      r.entries = r.entries.slice(r.dropped);
      r.lo += r.dropped;
    }
  }
  $('readTitle').textContent = r.title;
  $('readMeta').textContent = count(r.total, 'entry', 'entries') + (r.first ? ', ' + fmtDate(r.first) + ' to ' + fmtDate(r.last) : '');
  renderReadEntries();
  return page;
}

function renderReadEntries() {
  const r = state.read;
  if (!r) return;
  const hitPos = r.hits && r.hitAt >= 0 ? r.hits[r.hitAt] : -1;
  const q = r.query;
  let html = r.lo > 0 ? '<button type="button" class="link" data-read-earlier>Show earlier</button>' : '<p class="muted small read-edge">Start of the conversation</p>';
  let day = '';
  r.entries.forEach((e, k) => {
    const pos = r.lo + k;
    const d = parseDate(e.date);
    const thisDay = d ? dayOf(d) : '';
    if (k === 0 || thisDay !== day) {
      day = thisDay;
      html += '<div class="day-line">' + esc(d ? formatter('day', { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' }).format(d) : '') + '</div>';
    }
    const time = d ? formatter('time', { timeStyle: 'short' }).format(d) : '';
    const current = pos === hitPos ? ' current' : '';
    if (e.kind !== 'message') {
      html += '<div class="entry event' + current + '" data-pos="' + pos + '"><div>' + highlight(e.text || (e.kind === 'call' ? 'Call' : 'Event'), q) + '</div><div class="muted small">'
        + factLine([{ text: time, iso: e.date }, e.medium, e.from_me ? null : e.sender]) + '</div></div>';
      return;
    }
    let body = '<div class="muted small">' + factLine([e.from_me ? 'You' : e.sender, { text: time, iso: e.date }, e.medium, e.group ? 'in ' + e.chat : null]) + '</div>';
    if (e.text) body += '<div class="text">' + highlight(e.text, q) + '</div>';
    const missing = new Set(e.missing || []);
    for (const a of e.attachments || []) body += '<div class="attach' + (missing.has(a) ? ' missing' : '') + '">' + esc('📎 ' + a + (missing.has(a) ? ' (not on ' + thisComputer() + ')' : '')) + '</div>';
    if ((e.reactions || []).length) body += '<div class="small">' + esc(e.reactions.join(' · ')) + '</div>';
    const tags = [];
    if (e.edits) tags.push(['Edited, ' + (e.edits + 1) + ' versions', false]);
    if (e.unsent) tags.push(['Unsent', true]);
    if (e.in_recently_deleted) tags.push(['In Recently Deleted', true]);
    if (e.deleted_parts) tags.push([e.deleted_parts + (e.deleted_parts === 1 ? ' part deleted' : ' parts deleted'), true]);
    if (e.not_in_newer_copy) tags.push(['Not in the newer copy', true]);
    if (tags.length) body += '<div class="tags">' + tags.map(([t, warn]) => '<span class="tag' + (warn ? ' warn' : '') + '">' + esc(t) + '</span>').join('') + '</div>';
    html += '<div class="entry bubble ' + (e.from_me ? 'mine' : 'theirs') + current + '" data-pos="' + pos + '">' + body + '</div>';
  });
  html += r.lo + r.entries.length < r.total ? '<button type="button" class="link" data-read-later>Show later</button>' : '<p class="muted small read-edge">Newest entry</p>';
  $('readEntries').innerHTML = html;
}

async function readEarlier() {
  const r = state.read;
  if (!r || r.lo <= 0) return;
  const box = $('readScroll');
  const fromBottom = box.scrollHeight - box.scrollTop;
  const page = await readLoad({ start: Math.max(0, r.lo - READ_PAGE) }, 'before');
  if (page) box.scrollTop = box.scrollHeight - fromBottom;
}

async function readLater() {
  const r = state.read;
  if (!r || r.lo + r.entries.length >= r.total) return;
  const box = $('readScroll');
  const top = box.scrollTop;
  const page = await readLoad({ start: r.lo + r.entries.length }, 'after');
  if (!page) return;
  box.scrollTop = r.dropped ? Math.max(0, top - 40 * r.dropped) : top;
}

function scrollToPos(pos) {
  const el = $('readEntries').querySelector('[data-pos="' + pos + '"]');
  const box = $('readScroll');
  if (el) box.scrollTop = Math.max(0, el.offsetTop - box.offsetTop - box.clientHeight / 3);
}

async function readGoTo(i) {
  const r = state.read;
  if (!r) return;
  if (i < r.lo || i >= r.lo + r.entries.length) await readLoad({ start: Math.max(0, i - 20) }, 'replace');
  else renderReadEntries();
  scrollToPos(i);
}

function readHit(k) {
  const r = state.read;
  if (!r || !r.hits || !r.hits.length) return;
  const n = r.hits.length;
  r.hitAt = ((k % n) + n) % n;
  $('readHits').textContent = (r.hitAt + 1) + ' of ' + n.toLocaleString() + (n >= 5000 ? '+' : '');
  readGoTo(r.hits[r.hitAt]);
}

function readFind() {
  if (readFindTimer) clearTimeout(readFindTimer);
  readFindTimer = setTimeout(async () => {
    const r = state.read;
    if (!r) return;
    const text = $('readFind').value.trim();
    const q = text.length >= 2 ? text : '';
    r.query = q;
    r.hits = null;
    r.hitAt = -1;
    if (!q) {
      $('readHits').textContent = '';
      renderReadEntries();
      return;
    }
    let page;
    try {
      page = await api.invoke('read_messages', { chatIds: r.ids, chat_ids: r.ids, ask: { start: r.lo, count: 1, query: q } });
    } catch (e) {
      $('readHits').textContent = String(e);
      return;
    }
    if (state.read !== r || r.query !== q) return;
    r.hits = page.hits || [];
    if (!r.hits.length) {
      $('readHits').textContent = 'Not found';
      renderReadEntries();
      return;
    }
    readHit(r.hits.length - 1);
  }, 350);
}

function showReadExport() {
  const r = state.read;
  const box = $('readExportBox');
  if (!box.hidden) {
    box.hidden = true;
    return;
  }
  const first = r.entries.length ? parseDate(r.entries[0].date) : parseDate(r.first);
  const last = r.entries.length ? parseDate(r.entries[r.entries.length - 1].date) : parseDate(r.last);
  box.innerHTML = '<b>' + esc('Export ' + r.title) + '</b> <button type="button" class="small" id="readExportAll">All of it</button> <span class="muted">or these days:</span> '
    + '<input type="date" id="readFrom" value="' + (first ? dayOf(first) : '') + '"> to <input type="date" id="readTo" value="' + (last ? dayOf(last) : '') + '"> '
    + '<button type="button" class="small primary" id="readExportDays">Export these days</button>'
    + '<p class="muted small">The days start as what is on screen now. Export opens with these choices, to check and save.</p>';
  box.hidden = false;
}

// Export starts anew from what is read: an open saved export with unsaved changes asks first.
async function exportFromRead(from, to) {
  if (!(await leaveChanges())) return;
  const r = state.read;
  closeSaved();
  state.picked = new Set();
  if (r.root != null) {
    state.picked.add(r.root);
    state.pIncludeGroups = $('readGroups').checked;
    state.tab = 'people';
    state.selected = new Set();
  } else {
    state.tab = 'chats';
    state.selected = new Set([r.chat]);
  }
  state.exportFrom = from || '';
  state.exportTo = to || '';
  state.dateChoice = from || to ? 'custom' : 'all';
  $('readExportBox').hidden = true;
  show('export');
  if (r.root != null && typeof applyPeopleSelection === 'function') applyPeopleSelection();
}

function wireRead() {
  $('readWho').addEventListener('input', () => readPickList());
  $('readTabPeople').addEventListener('click', () => { state.readTab = 'people'; renderRead(); });
  $('readTabChats').addEventListener('click', () => { state.readTab = 'chats'; renderRead(); });
  $('readList').addEventListener('click', (e) => {
    const t = e.target.closest('button');
    if (!t) return;
    if (t.dataset.readRoot != null) openRead({ root: Number(t.dataset.readRoot) });
    else if (t.dataset.readChat != null) openRead({ chat: Number(t.dataset.readChat) });
  });
  $('readGroups').addEventListener('change', () => { if (state.read && state.read.root != null) openRead({ root: state.read.root }); });
  $('readEntries').addEventListener('click', (e) => {
    if (e.target.closest('[data-read-earlier]')) readEarlier();
    else if (e.target.closest('[data-read-later]')) readLater();
  });
  $('readScroll').addEventListener('scroll', () => {
    const r = state.read;
    const box = $('readScroll');
    if (!r || r.loading) return;
    if (box.scrollTop < 200 && r.lo > 0) readEarlier();
    else if (box.scrollHeight - box.scrollTop - box.clientHeight < 200 && r.lo + r.entries.length < r.total) readLater();
  });
  $('readDate').addEventListener('change', async () => {
    const day = $('readDate').value;
    if (!day || !state.read) return;
    const page = await readLoad({ at: day }, 'replace');
    if (page && page.focus != null) scrollToPos(page.focus);
  });
  $('readOldest').addEventListener('click', async () => {
    if (await readLoad({ start: 0 }, 'replace')) $('readScroll').scrollTop = 0;
  });
  $('readNewest').addEventListener('click', async () => {
    if (await readLoad({}, 'replace')) $('readScroll').scrollTop = $('readScroll').scrollHeight;
  });
  $('readFind').addEventListener('input', () => readFind());
  $('readFind').addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || !state.read) return;
    readHit(state.read.hitAt + (e.shiftKey ? -1 : 1));
  });
  $('readNext').addEventListener('click', () => state.read && readHit(state.read.hitAt + 1));
  $('readPrev').addEventListener('click', () => state.read && readHit(state.read.hitAt - 1));
  $('readViewMsgs').addEventListener('click', () => {
    state.readView = 'messages';
    state.statsScope = null;
    renderRead();
  });
  $('readViewStats').addEventListener('click', () => {
    state.readView = 'stats';
    const r = state.read;
    if (r && !(state.statsScope && JSON.stringify(state.statsScope.ids) === JSON.stringify(r.ids))) {
      state.statsScope = { ids: r.ids, title: r.title, activity: null };
      loadScopedStats();
    }
    renderRead();
  });
  $('readAll').addEventListener('click', () => {
    state.read = null;
    state.statsScope = null;
    state.readView = 'messages';
    renderRead();
    renderNav();
  });
  $('readExport').addEventListener('click', () => showReadExport());
  $('readExportBox').addEventListener('click', (e) => {
    if (e.target.id === 'readExportAll') exportFromRead('', '');
    else if (e.target.id === 'readExportDays') exportFromRead($('readFrom').value, $('readTo').value);
  });
}

wireRead();
