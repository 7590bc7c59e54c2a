// Export: who and what, the filters and options, the debounced preview, the samples, purpose
// presets and checks, running an export and its result. Shares the page's global scope.
'use strict';

Object.assign(state, {
  exportFrom: '', exportTo: '', dateChoice: 'all', pIncludeGroups: false,
  exporting: false, showDone: false, lastRun: null, previewLedger: null, previewError: null,
});
let previewTimer = null;
let previewSeq = 0;
let exportStarted = 0;
// The selection and the conversations the screen last worked from: a change made elsewhere
// (Read, People, loading) is taken up on the next visit; a visit alone changes nothing.
let exportSelKey = null;
let exportChats = null;

const PRESETS = {
  court: {
    note: 'Numbered, fully timestamped, page stamps, cover and integrity pages.', formats: ['pdf', 'csv'], bates: 'EXH-',
    boxes: { oCover: true, oIntegrity: true, oDecl: false, oEveryTs: true, oSeconds: true, oNumbers: true, oHandles: true, oService: true, oReactions: true, oImages: true, oCopyAtt: false },
  },
  archive: {
    note: 'Readable PDF with photos, attachments copied alongside.', formats: ['pdf'], bates: '',
    boxes: { oCover: true, oIntegrity: false, oDecl: false, oEveryTs: false, oSeconds: false, oNumbers: false, oHandles: false, oService: false, oReactions: true, oImages: true, oCopyAtt: true },
  },
  data: {
    note: 'Spreadsheet and plain text for analysis.', formats: ['csv', 'txt'], bates: '',
    boxes: { oCover: false, oIntegrity: false, oDecl: false, oEveryTs: true, oSeconds: true, oNumbers: true, oHandles: true, oService: true, oReactions: true, oImages: false, oCopyAtt: false },
  },
};
const APP_WORDS = { Messages: 'Messages', WhatsApp: 'WhatsApp', Calls: 'phone and FaceTime calls', Voicemail: 'voicemail' };

function grouped(n) {
  return Number(n || 0).toLocaleString();
}

let chatIndex = { chats: null, byId: new Map() };
function chatById(id) {
  if (chatIndex.chats !== state.chats) chatIndex = { chats: state.chats, byId: new Map(state.chats.map((c) => [c.id, c])) };
  return chatIndex.byId.get(id);
}

function selectedChats() {
  return [...state.selected].map(chatById).filter(Boolean);
}

function appOf(service) {
  if (service === 'WhatsApp') return 'WhatsApp';
  if (service === 'Calls' || service === 'Phone' || service === 'FaceTime') return 'Calls';
  if (service === 'Voicemail') return 'Voicemail';
  return 'Messages';
}

function byServiceKeys() {
  const p = state.preview;
  return p && p.by_service ? Object.keys(p.by_service) : [];
}

function selectedApps() {
  const p = state.preview;
  const services = p && p.messages && p.messages.length
    ? byServiceKeys().filter((s) => !state.excludedServices.has(s))
    : selectedChats().map((c) => c.service || 'Messages');
  return [...new Set(services.map(appOf))];
}

function needsOrder() {
  return selectedApps().length > 1;
}

// Leaving out every app would send no restriction at all; a check blocks it instead.
function everyAppLeftOut() {
  const keys = byServiceKeys();
  return state.excludedServices.size > 0 && keys.length > 0 && keys.every((s) => state.excludedServices.has(s));
}

// ---- Who

function setTab(tab) {
  state.tab = tab;
  $('tabPeople').setAttribute('aria-selected', String(tab === 'people'));
  $('tabChats').setAttribute('aria-selected', String(tab === 'chats'));
  $('groupsToggle').hidden = tab !== 'people';
  renderWho();
}

function chatLine(c) {
  let line = count(c.message_count || 0, 'message', 'messages');
  if (c.call_count) line += ' · ' + count(c.call_count, 'call', 'calls');
  if (c.deleted_count) line += ' · ' + grouped(c.deleted_count) + ' in Recently Deleted';
  if (c.first_date || c.last_date) line += ' · ' + fmtDate(c.first_date) + ' to ' + fmtDate(c.last_date);
  return line;
}

function renderWho() {
  renderSavedMissing();
  const q = $('whoSearch').value.trim().toLowerCase();
  const list = $('whoList');
  if (state.tab === 'people') {
    const { groups } = peopleGroups();
    const rows = groups.filter((g) => !q || g.display.toLowerCase().includes(q) || String(g.name).toLowerCase().includes(q)
      || g.handles.some((h) => h.toLowerCase().includes(q))).slice(0, 800);
    list.innerHTML = rows.map((g) => {
      const on = state.picked.has(g.root);
      return '<button type="button" class="who-row' + (on ? ' on' : '') + '" aria-pressed="' + on + '" data-root="' + g.root + '"><span class="who-name">'
        + esc(g.display) + (g.combined ? ' <span class="badge">linked</span>' : '') + '</span><span class="muted small">' + esc(reachLine(g)) + '</span></button>';
    }).join('');
    $('whoCount').textContent = state.picked.size + ' of ' + grouped(groups.length) + ' people picked';
    return;
  }
  const many = state.sources.length > 1;
  const rows = state.chats.filter((c) => !q || String(c.title).toLowerCase().includes(q)
    || (c.participants || []).some((p) => String(p.handle).toLowerCase().includes(q) || String(p.name || '').toLowerCase().includes(q))).slice(0, 1500);
  list.innerHTML = rows.map((c) => {
    const on = state.selected.has(c.id);
    const src = many ? state.sources.find((s) => s.index === c.source) : null;
    return '<button type="button" class="who-row' + (on ? ' on' : '') + '" aria-pressed="' + on + '" data-chat="' + c.id + '"><span class="who-name">'
      + esc(c.title) + chatKind(c) + (src ? ' <span class="badge">' + esc(src.label) + '</span>' : '')
      + '</span><span class="muted small">' + esc(chatLine(c)) + '</span></button>';
  }).join('');
  $('whoCount').textContent = state.selected.size + ' of ' + count(state.chats.length, 'conversation', 'conversations') + ' picked';
}

function applyPeopleSelection() {
  const { groups } = peopleGroups();
  const chats = new Set();
  for (const g of groups) {
    if (!state.picked.has(g.root)) continue;
    for (const c of reachedChats(g, state.pIncludeGroups)) chats.add(c);
  }
  state.selected = chats;
  if (state.screen === 'export') {
    renderWho();
    onSelectionChange();
  }
}

function pickedPeople() {
  return peopleGroups().groups.filter((g) => state.picked.has(g.root))
    .map((g) => ({ name: g.name, handles: g.handles, merged_by_user: g.combined }));
}

function renderLinkHints() {
  const area = $('linkHints');
  if (!state.picked.size || !state.people) {
    area.innerHTML = '';
    return;
  }
  const { find } = peopleGroups();
  const people = state.people.people;
  area.innerHTML = openSuggestions().map((s) => {
    const pa = state.picked.has(find(s.a));
    const pb = state.picked.has(find(s.b));
    if (!pa && !pb) return '';
    const [mine, other] = pa ? [people[s.a], people[s.b]] : [people[s.b], people[s.a]];
    return '<div class="hint-box"><p><b>' + esc(other.name) + '</b> (' + esc((other.handles || []).join(', ')) + ') may be the same person as '
      + esc(mine.name) + '. ' + esc(s.reason) + '.</p><button type="button" class="small" data-review="' + esc(sugKey(s)) + '">Merge under People</button></div>';
  }).join('');
}

// ---- Apps and dates

function renderApps() {
  const area = $('expAppChips');
  if (!state.selected.size) {
    area.innerHTML = '<span class="muted small">Pick someone above.</span>';
    return;
  }
  const by = (state.preview && state.preview.by_service) || {};
  const keys = Object.keys(by);
  if (!keys.length) {
    area.innerHTML = '<span class="muted small">Reading…</span>';
    return;
  }
  area.innerHTML = keys.map((s) => {
    const out = state.excludedServices.has(s);
    return '<button type="button" class="pick-chip' + (out ? ' left-out' : '') + '" aria-pressed="' + !out + '" data-service="' + esc(s) + '">'
      + esc(s) + ' ' + grouped(by[s]) + '</button>';
  }).join('') + '<span class="muted small">Click to leave an app out.</span>';
}

function markDatePreset(preset) {
  state.dateChoice = preset;
  for (const chip of document.querySelectorAll('#datePresets [data-preset]')) chip.setAttribute('aria-pressed', String(chip.dataset.preset === preset));
}

function localDay(d) {
  return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
}

function setDates(from, to) {
  state.exportFrom = from;
  state.exportTo = to;
  $('fStart').value = from;
  $('fEnd').value = to;
}

function clickDatePreset(preset) {
  if (preset === 'all') setDates('', '');
  else if (preset === 'custom') $('fStart').focus();
  else {
    const now = new Date();
    setDates(localDay(new Date(now.getFullYear(), now.getMonth(), now.getDate() - Number(preset))), '');
  }
  markDatePreset(preset);
  refresh();
}

function datesTyped() {
  state.exportFrom = $('fStart').value;
  state.exportTo = $('fEnd').value;
  markDatePreset(state.exportFrom || state.exportTo ? 'custom' : 'all');
  refresh();
}

// ---- The two records

function dayStart(day, next) {
  const [y, m, d] = day.split('-').map(Number);
  return new Date(y, m - 1, d + (next ? 1 : 0));
}

function filterStart(day) {
  return day ? dayStart(day, false).toISOString() : null;
}

// The To day runs to its last instant, so a message in its last second is never cut off.
function filterEnd(day) {
  if (!day) return null;
  return new Date(dayStart(day, true).getTime() - 1).toISOString().replace(/Z$/, '999999Z');
}

function checked(id) {
  return $(id).checked;
}

function currentFilter() {
  let services = [];
  if (state.excludedServices.size) {
    const offered = byServiceKeys().length ? byServiceKeys() : [...new Set(selectedChats().map((c) => c.service || 'Messages'))];
    services = offered.filter((s) => !state.excludedServices.has(s));
  }
  const keyword = $('fKeyword').value;
  return {
    chat_ids: [...state.selected],
    start: filterStart($('fStart').value),
    end: filterEnd($('fEnd').value),
    direction: $('fDirection').value,
    senders: [...$('fSenders').selectedOptions].map((o) => o.value),
    services,
    keyword: keyword ? keyword : null,
    only_with_attachments: checked('fAttach'),
    include_events: checked('fEvents'),
    calls: $('fCalls').value,
    deleted: $('fDeleted').value,
    unsent: $('fUnsent').value,
    not_in_newer: $('fNotNewer').value,
  };
}

function batesStart() {
  const typed = $('oBatesStart').value.trim();
  const n = Number(typed);
  if (!typed || Number.isNaN(n) || n === 0) return 1;
  return n;
}

function currentOptions() {
  const labels = {};
  for (const input of document.querySelectorAll('#labelFields .labelInput')) labels[input.dataset.handle] = input.value;
  const order = document.querySelector('input[name="order"]:checked');
  const compared = comparedFolder();
  return {
    formats: [...document.querySelectorAll('input[name="fmt"]:checked')].map((b) => b.value),
    title: $('oTitle').value || 'Message export',
    my_name: $('oMyName').value || 'Me',
    labels,
    time_mode: $('oTz').value,
    timestamp_every_message: checked('oEveryTs'),
    show_seconds: checked('oSeconds'),
    message_numbers: checked('oNumbers'),
    show_service: checked('oService'),
    show_handles: checked('oHandles'),
    include_reactions: checked('oReactions'),
    include_images: checked('oImages'),
    copy_attachments: checked('oCopyAtt'),
    include_device_ids: checked('oDeviceIds'),
    cover_page: checked('oCover'),
    integrity_page: checked('oIntegrity'),
    declaration_page: checked('oDecl'),
    bates_prefix: $('oBates').value || null,
    bates_start: batesStart(),
    page_size: $('oPaper').value,
    order: order ? order.value : null,
    compare_with: compared || null,
    supplemental: Boolean(compared) && checked('oSupplemental'),
    series: seriesRuns(compared),
    people: pickedPeople(),
    include_group_chats: checked('pIncludeGroups') && state.picked.size > 0,
  };
}

// ---- The screen and the selection

// What the ledger checks a preview against: a reply asked with other values says nothing of these.
function ledgerAsked() {
  const o = currentOptions();
  return JSON.stringify([o.bates_prefix, o.bates_start, o.compare_with, o.supplemental]);
}

function renderExportPage() {
  const devices = state.devices.map((d) => {
    const dates = new Set((d.copies || []).map((c) => c[2]));
    return deviceEmoji(d.device) + ' ' + d.device.label + (dates.size > 1 ? ' (' + dates.size + ' copies)' : '');
  });
  $('expSources').textContent = devices.join(' · ');
  if (exportChats !== state.chats) {
    exportChats = state.chats;
    clearOrder();
  }
  $('fStart').value = state.exportFrom;
  $('fEnd').value = state.exportTo;
  markDatePreset(state.dateChoice);
  $('pIncludeGroups').checked = state.pIncludeGroups;
  setTab(state.tab);
  if (exportSelKey !== [...state.selected].join(',')) onSelectionChange();
  else {
    renderApps();
    renderLinkHints();
    if (state.preview) renderPreview(state.preview);
    else if (state.selected.size) refresh();
    else renderChecks();
  }
  renderSavedBar();
  renderCompare();
}

function clearOrder() {
  for (const r of document.querySelectorAll('input[name="order"]')) r.checked = false;
}

function onSelectionChange() {
  exportSelKey = [...state.selected].join(',');
  renderNav();
  const participants = new Map();
  let group = false;
  for (const c of selectedChats()) {
    if (c.is_group) group = true;
    for (const p of c.participants || []) {
      participants.delete(p.handle);
      participants.set(p.handle, p);
    }
  }
  const people = [...participants.values()];
  $('senderField').hidden = !group;
  $('fSenders').innerHTML = people.map((p) => '<option value="' + esc(p.handle) + '">' + esc(p.name || p.handle) + '</option>').join('');
  // A name typed for someone who is still in the export stays when others are picked or unpicked.
  const putBack = keepTyping($('labelFields'));
  $('labelFields').innerHTML = people.slice(0, 40).map((p) => '<label class="field">Name for ' + esc(p.handle)
    + ' <input type="text" class="labelInput" data-handle="' + esc(p.handle) + '" data-keep="' + esc('label:' + p.handle) + '" value="' + esc(p.name || p.handle) + '"></label>').join('');
  putBack();
  state.excludedServices = new Set();
  state.preview = null;
  state.previewError = null;
  renderApps();
  renderLinkHints();
  if (!state.selected.size) {
    $('matchCount').textContent = '';
    $('summary').textContent = '';
    $('sample').textContent = 'Pick someone to see how the export will look.';
    renderChecks();
    return;
  }
  refresh();
}

// ---- The preview

function refresh() {
  if (previewTimer) clearTimeout(previewTimer);
  scheduleSavedBar();
  previewTimer = setTimeout(askPreview, 180);
}

async function askPreview() {
  previewTimer = null;
  if (!state.selected.size) return;
  const seq = ++previewSeq;
  if (everyAppLeftOut()) {
    $('matchCount').textContent = '';
    renderChecks();
    return;
  }
  $('matchCount').textContent = 'Reading…';
  const asked = ledgerAsked();
  let reply;
  try {
    reply = await api.invoke('preview', { filter: currentFilter(), opts: currentOptions() });
  } catch (e) {
    if (seq !== previewSeq) return;
    // The choices changed since the last preview: its counts no longer say what the export holds.
    state.preview = null;
    state.previewError = String(e);
    $('matchCount').textContent = '';
    $('summary').textContent = String(e);
    renderChecks();
    return;
  }
  if (seq !== previewSeq) return;
  const had = state.preview;
  state.preview = reply;
  state.previewLedger = asked;
  state.previewError = null;
  if (!had) renderApps();
  renderPreview(reply);
}

function renderPreview(p) {
  const s = p.stats || {};
  $('matchCount').textContent = count(s.included || 0, 'entry', 'entries');
  const parts = [];
  if (p.first) parts.push(fmtDate(p.first) + ' to ' + fmtDate(p.last));
  let att = count(s.attachments || 0, 'attachment', 'attachments');
  if (s.attachments_missing) att += ' (' + s.attachments_missing + ' not found on ' + thisComputer() + ')';
  if (s.attachments_left_out) att += ' (' + s.attachments_left_out + ' left out when loading)';
  parts.push(att);
  const add = (n, text, many) => { if (n) parts.push(many ? count(n, text, many) : n + ' ' + text); };
  add(s.calls, 'call', 'calls');
  add(s.reactions, 'reaction', 'reactions');
  add(s.edited, 'edited');
  add(s.unsent, 'unsent');
  add(s.deleted, 'in Recently Deleted');
  add(s.not_in_newer_copy, 'not in a newer copy');
  if (s.copies_differ) parts.push(s.copies_differ === 1 ? '1 differs between copies' : s.copies_differ + ' differ between copies');
  let line = parts.join(' · ');
  if (p.truncated) line += '. The sample shows the first ' + grouped((p.messages || []).length) + '; all ' + grouped(s.included) + ' are exported.';
  $('summary').textContent = line;
  renderOrderField();
  renderSample();
  renderChecks();
}

function renderOrderField() {
  const apps = selectedApps();
  $('orderField').hidden = apps.length < 2;
  $('orderNote').textContent = state.preview
    ? 'This export mixes ' + apps.map((a) => APP_WORDS[a] || a).join(', ') + '. Choose how to arrange them.'
    : 'This export mixes apps. Choose how to arrange them.';
}

// ---- Samples

// Six digits, as the written PDF stamps its pages.
function stamp(opts, page) {
  if (!opts.bates_prefix) return '';
  return opts.bates_prefix + String(Number(opts.bates_start) + page - 1).padStart(6, '0');
}

function senderShown(e, opts) {
  if (e.from_me) return opts.my_name;
  const typed = e.handle != null ? opts.labels[e.handle] : '';
  return typed ? typed : e.sender;
}

function entryTime(e, opts) {
  return opts.timestamp_every_message ? e.full : e.time;
}

function renderSample() {
  const p = state.preview;
  if (!p || !state.selected.size) return;
  const opts = currentOptions();
  const tab = state.sampleTab;
  const entries = (p.messages || []).slice(0, tab === 'pdf' ? 60 : 25);
  const area = $('sample');
  area.className = 'sample sample-' + tab;
  if (!entries.length) {
    area.textContent = 'Nothing matches these choices.';
    return;
  }
  if (tab === 'pdf') area.innerHTML = renderPdfSample(entries, opts, p);
  else if (tab === 'csv') area.innerHTML = renderCsvSample(entries, opts);
  else {
    area.innerHTML = '<pre class="text-sample"></pre>';
    area.firstChild.textContent = renderTextSample(entries, opts);
  }
}

function sheetFoot(opts, page, total) {
  return '<div class="sheet-foot"><span>' + esc(stamp(opts, page)) + '</span><span>Page ' + page + ' of ' + total + '</span></div>';
}

function sheetRow(label, value) {
  return '<div class="sheet-row"><span class="muted">' + esc(label) + '</span><span>' + esc(value) + '</span></div>';
}

function renderPdfSample(entries, opts, p) {
  const total = Math.max(1, Number(p.est_pages) || 0);
  const s = p.stats || {};
  let html = '';
  // The file's page numbers: the messages start after the cover's pages.
  let page = 1;
  if (opts.cover_page) {
    // The export's own words: a supplement names the conversations it holds, not all those chosen.
    const chats = selectedChats();
    const named = p.conversation || (chats.length === 1 ? chats[0].title : state.selected.size + ' conversations');
    html += '<div class="sheet cover"><div class="sheet-body"><div class="sheet-title">' + esc(opts.title) + '</div><div class="muted">'
      + esc(named) + '</div>'
      + (p.selected ? sheetRow('Selected', p.selected) : '')
      + sheetRow('Messages shown', p.first ? fmtDate(p.first) + ' to ' + fmtDate(p.last) : '')
      + sheetRow('Counts', grouped(s.included) + ' included, ' + grouped(s.excluded) + ' excluded by filters')
      + sheetRow('Sources', (p.sources || []).join(', '))
      + sheetRow('Times', opts.time_mode === 'utc' ? 'UTC' : computerAtStart() + '\'s time zone, with UTC offset')
      + '</div>' + sheetFoot(opts, page, total) + '</div>';
    page = 1 + Math.max(1, Number(p.cover_pages) || 0);
  }
  let body = '';
  let day = null;
  for (const e of entries) {
    if (e.day !== day) {
      day = e.day;
      body += '<div class="sheet-day">' + esc(e.day) + '</div>';
    }
    const num = opts.message_numbers ? '#' + pad5(e.number) : '';
    const time = entryTime(e, opts);
    if (e.call || e.event) {
      body += '<div class="sheet-line muted">' + esc((num ? num + ' · ' : '') + time + ' · ' + (e.call ? 'Call · ' : '') + e.text
        + (e.in ? ' · in ' + e.in : '')) + '</div>';
      continue;
    }
    const sender = senderShown(e, opts);
    const handle = opts.show_handles && !e.from_me && e.handle && e.handle !== sender ? '<span class="sheet-handle">' + esc(e.handle) + '</span>' : '';
    const meta = [num, time, opts.show_service ? e.service : '', e.in ? 'in ' + e.in : '', e.edited ? 'Edited' : '', e.unsent ? 'Unsent' : '', e.deleted ? 'In Recently Deleted' : '']
      .filter(Boolean).join(' · ');
    let block = '<div class="sheet-msg' + (e.from_me ? ' mine' : '') + '"><div class="sheet-meta"><b>' + esc(sender) + '</b>' + handle
      + ' <span class="muted">' + esc(meta) + '</span></div>';
    if (e.reply_to != null) block += '<div class="muted">Reply to #' + pad5(e.reply_to) + '</div>';
    if (e.text) block += '<div class="sheet-text">' + esc(e.text) + '</div>';
    for (const n of e.notes || []) block += '<div class="muted">' + esc(n) + '</div>';
    for (const [name, present] of e.attachments || []) {
      block += '<div class="muted">' + esc(present ? '[Attachment: ' + name + ']' : '[Attachment not in this copy: ' + name + ']') + '</div>';
    }
    if (opts.include_reactions && e.reactions && e.reactions.length) block += '<div class="muted">' + esc(e.reactions.join(' · ')) + '</div>';
    body += block + '</div>';
  }
  html += '<div class="sheet"><div class="sheet-body">' + body + '</div>' + sheetFoot(opts, page, total) + '</div>';
  if (opts.integrity_page) {
    html += '<div class="sheet"><div class="sheet-body"><div class="sheet-title">Integrity record</div>'
      + sheetRow('Source files', 'SHA-256 of each database, hashed when the export starts')
      + sheetRow('Content hash', 'SHA-256 over every message, recomputable from the CSV') + '</div>'
      + sheetFoot(opts, Number(p.integrity_page) || total, total) + '</div>';
  }
  return html;
}

function renderCsvSample(entries, opts) {
  const head = ['number', 'timestamp', 'direction', 'sender', 'sender_handle', 'service', 'text', 'attachments'];
  const cell = (v) => '<td title="' + esc(v) + '">' + esc(v) + '</td>';
  const rows = entries.map((e) => '<tr>' + [
    String(e.number), e.full, e.direction, senderShown(e, opts), e.from_me || e.handle == null ? '' : e.handle,
    e.service, e.text, (e.attachments || []).map(([name]) => name).join(' | '),
  ].map(cell).join('') + '</tr>').join('');
  return '<div class="csv-wrap"><table class="csv-sample"><thead><tr>' + head.map((h) => '<th>' + h + '</th>').join('') + '</tr></thead><tbody>' + rows
    + '</tbody></table></div><p class="muted small">The CSV has ' + head.length + '+ more columns (edits, deletions, copies, calls) and opens in ' + esc(words().spreadsheets) + '.</p>';
}

function renderTextSample(entries, opts) {
  const lines = [];
  let day = null;
  for (const e of entries) {
    if (e.day !== day) {
      day = e.day;
      lines.push('', '— ' + e.day + ' —');
    }
    const num = opts.message_numbers ? '#' + pad5(e.number) + ' ' : '';
    const time = entryTime(e, opts);
    if (e.call || e.event) {
      lines.push(num + '[' + time + '] ' + (e.call ? 'Call: ' : '') + e.text + (e.in ? ' (in ' + e.in + ')' : ''));
      continue;
    }
    const flags = [opts.show_service ? e.service : '', e.in ? 'in ' + e.in : '', e.edited ? 'edited' : '', e.unsent ? 'unsent' : '', e.deleted ? 'in Recently Deleted' : ''].filter(Boolean);
    lines.push(num + '[' + time + '] ' + senderShown(e, opts) + (flags.length ? ' (' + flags.join(', ') + ')' : '') + ':');
    if (e.text) for (const l of String(e.text).split('\n')) lines.push('    ' + l);
    for (const n of e.notes || []) lines.push('    [' + String(n).trim() + ']');
    for (const [name, present] of e.attachments || []) lines.push('    ' + (present ? '[Attachment: ' + name + ']' : '[Attachment: ' + name + ' (file not in this copy)]'));
  }
  return lines.join('\n').trim();
}

// ---- Presets and checks

function markPreset() {
  for (const chip of document.querySelectorAll('#presets [data-purpose]')) chip.setAttribute('aria-pressed', String(chip.dataset.purpose === state.preset));
  $('presetNote').textContent = state.preset ? PRESETS[state.preset].note : 'Custom options';
}

function applyPreset(key) {
  const preset = PRESETS[key];
  for (const box of document.querySelectorAll('input[name="fmt"]')) box.checked = preset.formats.includes(box.value);
  for (const [id, on] of Object.entries(preset.boxes)) $(id).checked = on;
  $('oBates').value = preset.bates;
  state.preset = key;
  markPreset();
  renderSample();
  renderChecks();
  refresh();
}

// Why nothing is selected: people picked for group chats alone reach nothing while those are left out.
function nothingReached() {
  const groupsOnly = !state.pIncludeGroups && peopleGroups().groups.some((g) => state.picked.has(g.root) && g.groups.length);
  if (!groupsOnly) return 'Pick a person or conversation under Who.';
  return (state.picked.size === 1 ? 'The person picked is' : 'The people picked are')
    + ' only in group chats, and those are not included. Tick "Include the group chats they\'re in", or pick someone else.';
}

function partialPicked() {
  const partial = new Set(state.sources.filter((s) => s.kind === 'whatsapp_file').map((s) => s.index));
  return partial.size > 0 && selectedChats().some((c) => partial.has(c.source));
}

function renderChecks() {
  const items = [];
  const p = state.preview;
  const s = (p && p.stats) || {};
  const opts = currentOptions();
  const one = (n, single, many) => (n === 1 ? single : many.replace('{n}', n));
  if (!state.selected.size) items.push(['block', nothingReached()]);
  else if (everyAppLeftOut()) items.push(['block', 'Nothing to export: every app is left out. Click an app under Apps to put it back.']);
  else if (p && (p.refusal || !s.included)) items.push(['block', p.refusal || 'Nothing matches these choices.']);
  else if (!p && state.previewError) items.push(['block', state.previewError]);
  // A page stamp another run of the saved export gave, named as the user types.
  if (state.selected.size && p && p.stamp_clash && p.stamp_clash !== p.refusal) items.push(['block', p.stamp_clash]);
  if (!opts.formats.length) items.push(['block', 'Pick at least one file type.']);
  if (state.selected.size && needsOrder() && !opts.order) items.push(['block', 'Choose an order: one timeline, or by source.']);
  if (s.attachments_left_out) {
    items.push(['warn', one(s.attachments_left_out, '1 attachment was left out when loading, so the export lists them without the files.',
      '{n} attachments were left out when loading, so the export lists them without the files.')]);
  }
  if (s.attachments_missing) {
    items.push(['warn', one(s.attachments_missing, '1 attachment is not found on ' + thisComputer() + '; it\'s listed as missing.', '{n} attachments are not found on ' + thisComputer() + '; they\'re listed as missing.')]);
  }
  if (state.picked.size && state.people) {
    const { find } = peopleGroups();
    const touching = openSuggestions().filter((x) => state.picked.has(find(x.a)) || state.picked.has(find(x.b))).length;
    if (touching) items.push(['warn', one(touching, '1 possible match for the people picked isn\'t merged (see Who).', '{n} possible matches for the people picked aren\'t merged (see Who).')]);
  }
  if (partialPicked()) items.push(['warn', 'WhatsApp here comes from a copied database that may hold only part of the history and no photos or videos. The export says so.']);
  if (s.not_in_newer_copy) items.push(['warn', one(s.not_in_newer_copy, '1 message is only in an older copy; it\'s marked.', '{n} messages are only in an older copy; they\'re marked.')]);
  if (s.copies_differ) items.push(['warn', one(s.copies_differ, '1 message differs between copies; the differences are listed.', '{n} messages differ between copies; the differences are listed.')]);
  const blocked = items.find(([kind]) => kind === 'block');
  // Stamps or a comparison changed since the preview was asked: it is not known yet whether they clash.
  const unchecked = Boolean(p) && state.previewLedger !== ledgerAsked();
  if (p && s.included && !blocked && !unchecked) items.push(['ok', 'Ready: ' + count(s.included, 'entry', 'entries') + '.']);
  $('checks').innerHTML = items.map(([kind, text]) => '<li class="check-' + kind + '">' + esc(text) + '</li>').join('');
  $('blockReason').textContent = blocked ? blocked[1] : '';
  $('blockReason').hidden = !blocked;
  const est = $('estimate');
  if (p && !blocked) {
    est.innerHTML = 'About <b>' + esc(fmtDur(p.est_seconds)) + '</b> to export' + (opts.formats.includes('pdf') ? ', roughly <b>' + grouped(p.est_pages) + '</b> pages.' : '.');
    est.hidden = false;
  } else {
    est.textContent = '';
    est.hidden = true;
  }
  $('exportBtn').disabled = Boolean(blocked) || !p || unchecked || state.exporting;
}

// ---- Running and the result

async function runExport() {
  if ($('exportBtn').disabled || state.exporting) return;
  const folder = await api.pickFolder();
  if (!folder) return;
  state.exporting = true;
  state.showDone = true;
  state.exportPct = 0;
  show('done');
  $('doneArea').hidden = true;
  $('exportError').hidden = true;
  $('exportProgress').hidden = false;
  $('epPhase').textContent = 'Preparing…';
  $('epTime').textContent = '';
  $('epBar').style.width = '0%';
  exportStarted = Date.now();
  try {
    const result = await api.invoke('run_export', { filter: currentFilter(), opts: currentOptions(), outDir: folder, out_dir: folder });
    state.exportFolder = result.folder;
    $('revealFailed').hidden = true;
    await recordRun(result);
    showResult(result);
  } catch (e) {
    // The sentence comes with the way back to the choices, which are all still there.
    $('exportProgress').hidden = true;
    const box = $('exportError');
    box.innerHTML = '<h2>The export did not finish</h2><p></p><button type="button" class="small" data-go="export">Back to export</button>';
    box.querySelector('p').textContent = String(e);
    box.hidden = false;
    state.showDone = false;
  }
  state.exporting = false;
  renderNav();
}

function showResult(r) {
  $('exportProgress').hidden = true;
  $('doneArea').hidden = false;
  const included = (r.stats && r.stats.included) || 0;
  const c = r.comparison;
  $('doneSummary').textContent = count(included, 'entry', 'entries') + (r.pages ? ' on ' + count(r.pages, 'PDF page', 'PDF pages') : '')
    + ', finished in ' + fmtDur((Date.now() - exportStarted) / 1000) + '. Saved to ' + r.folder
    + (c ? '. Compared with export ' + c.earlier_export + ': ' + grouped(c.new) + ' new, ' + grouped(c.gone) + ' not found now, '
      + grouped(c.changed) + ' with different text' : '');
  const all = r.files || [];
  const files = all.filter((f) => !String(f.path).includes('/Attachments/'));
  const copies = all.length - files.length;
  $('doneFiles').innerHTML = files.map((f) => '<li><b>' + esc(String(f.path).split('/').pop()) + '</b> <span class="muted">' + sizeTip(f.bytes)
    + '</span><div class="hash">SHA-256 ' + esc(f.sha256) + '</div></li>').join('')
    + (copies ? '<li><b>Attachments folder</b> <span class="muted">' + esc(count(copies, 'file', 'files')) + '</span></li>' : '');
  $('deleteBackupError').hidden = true;
  $('deleteBackupBtn').hidden = !(state.backupDir && state.sources.some((s) => s.backup_dir === state.backupDir));
}

async function recordRun(r) {
  const run = {
    folder: r.folder, at: new Date().toISOString(), count: (r.stats && r.stats.included) || 0,
    supplemental: Boolean(state.earlier) && checked('oSupplemental'), compared_with: state.earlier ? state.earlier.folder : null,
  };
  // What the run gave, so that its numbers and stamps stay guarded when its folder is gone.
  if (r.run) for (const k of RUN_KEYS) run[k] = r.run[k] == null ? null : r.run[k];
  const open = savedNow();
  const area = $('doneSave');
  if (open) {
    area.hidden = true;
    Object.assign(open, captureExport(), { updated: run.at });
    open.runs = (open.runs || []).concat([run]);
    state.cmpRun = open.runs.length - 1;
    state.savedNote = null;
    await persistSaved();
    pickAfterRun();
    renderSavedBar();
    await loadCompare();
    return;
  }
  state.lastRun = run;
  area.innerHTML = '<p>Save this export to run it again later. This run is kept with it, and the next run compares with it.</p>'
    + '<div class="tool-row"><input type="text" id="doneSaveName" maxlength="80" aria-label="Name"><button type="button" id="doneSaveBtn">Save this export</button></div>';
  $('doneSaveName').value = $('oTitle').value;
  area.hidden = false;
}

async function saveFromDone() {
  if (!state.lastRun) return;
  const name = $('doneSaveName').value.trim() || 'Export';
  const now = new Date().toISOString();
  const item = Object.assign({ id: newSavedId(), name, created: now, updated: now, runs: [state.lastRun] }, captureExport());
  state.savedExports.push(item);
  state.savedOpen = item.id;
  state.savedDraft = null;
  state.cmpRun = 0;
  const ok = await persistSaved();
  snapshotSaved();
  renderSavedBar();
  renderNav();
  // The next run compares with this one, as the saved export now says.
  await loadCompare();
  const area = $('doneSave');
  area.innerHTML = '<p></p>';
  area.firstChild.textContent = ok ? 'Saved as ' + name + '. Open it under Export to run it again.'
    : 'Kept for now, but not written: ' + ((state.savedNote && state.savedNote.text) || '') ;
}

function onExportProgress(p) {
  if (!state.exporting || !Array.isArray(p)) return;
  const [phase, fraction] = p;
  state.exportPct = Math.round((Number(fraction) || 0) * 100);
  $('epPhase').textContent = phase;
  $('epBar').style.width = state.exportPct + '%';
  $('epTime').textContent = fmtDur((Date.now() - exportStarted) / 1000) + ' elapsed';
  renderNav();
}

async function deleteOneTimeCopy() {
  const dir = state.backupDir;
  if (!dir) return;
  const yes = await confirmAction({
    title: 'Delete this iPhone copy?', yes: 'Delete copy',
    text: 'Your exports are kept. To get the data again, connect the iPhone and copy it again. A new copy only holds what is on the phone at that time.',
  });
  if (!yes) return;
  $('deleteBackupError').hidden = true;
  try {
    await api.invoke('delete_backup', { path: dir });
  } catch (e) {
    // The copy is still there, and so is its button.
    showError('deleteBackupError', e);
    return;
  }
  state.backupDir = null;
  $('deleteBackupBtn').hidden = true;
  window.alert('The iPhone copy was deleted.');
  // The command closes the sources read from the copy: take the workspace as it is now.
  await rereadOpened();
  show('load');
}

// ---- Wiring

// The native side formats the sample's times and lays out the pages it counts.
// The page stamps are checked against every run of an open saved export.
const PREVIEWED_OPTIONS = new Set(['oTz', 'oSeconds', 'oCover', 'oIntegrity', 'oDecl', 'oPaper', 'oDeviceIds', 'oHandles', 'oBates', 'oBatesStart']);

function optionChanged(target, typing) {
  const look = target.closest('#exportLook');
  if (look) {
    state.preset = null;
    markPreset();
    const previewed = PREVIEWED_OPTIONS.has(target.id) || target.name === 'fmt';
    if (previewed) refresh();
    renderSample();
    if (!typing || previewed) renderChecks();
    return undefined;
  }
  return undefined;
}

function wireExport() {
  const screen = $('screen-export');
  $('tabPeople').addEventListener('click', () => setTab('people'));
  $('tabChats').addEventListener('click', () => setTab('chats'));
  $('whoSearch').addEventListener('input', () => renderWho());
  $('whoList').addEventListener('click', (e) => {
    const row = e.target.closest('.who-row');
    if (!row) return;
    if (row.dataset.root != null) {
      const root = Number(row.dataset.root);
      if (state.picked.has(root)) state.picked.delete(root);
      else state.picked.add(root);
      applyPeopleSelection();
      return;
    }
    const id = Number(row.dataset.chat);
    if (state.selected.has(id)) state.selected.delete(id);
    else state.selected.add(id);
    state.picked = new Set();
    renderWho();
    onSelectionChange();
  });
  $('pIncludeGroups').addEventListener('change', (e) => {
    state.pIncludeGroups = e.target.checked;
    applyPeopleSelection();
  });
  $('linkHints').addEventListener('click', (e) => {
    const b = e.target.closest('[data-review]');
    if (!b) return;
    show('manage');
    openReview(b.dataset.review);
  });
  $('expAppChips').addEventListener('click', (e) => {
    const chip = e.target.closest('[data-service]');
    if (!chip) return;
    const s = chip.dataset.service;
    if (state.excludedServices.has(s)) state.excludedServices.delete(s);
    else state.excludedServices.add(s);
    renderApps();
    renderChecks();
    refresh();
  });
  $('datePresets').addEventListener('click', (e) => {
    const chip = e.target.closest('[data-preset]');
    if (chip) clickDatePreset(chip.dataset.preset);
  });
  $('fStart').addEventListener('change', datesTyped);
  $('fEnd').addEventListener('change', datesTyped);
  for (const id of ['fDirection', 'fCalls', 'fDeleted', 'fUnsent', 'fNotNewer', 'fSenders', 'fAttach', 'fEvents']) $(id).addEventListener('change', () => refresh());
  $('fKeyword').addEventListener('input', () => refresh());
  $('presets').addEventListener('click', (e) => {
    const chip = e.target.closest('[data-purpose]');
    if (chip) applyPreset(chip.dataset.purpose);
  });
  $('exportLook').addEventListener('change', (e) => optionChanged(e.target, false));
  $('exportLook').addEventListener('input', (e) => {
    const t = e.target;
    if (['oBates', 'oBatesStart', 'oTitle', 'oMyName'].includes(t.id) || t.classList.contains('labelInput')) optionChanged(t, true);
  });
  for (const r of document.querySelectorAll('input[name="order"]')) r.addEventListener('change', () => renderChecks());
  $('sampleTabs').addEventListener('click', (e) => {
    const tab = e.target.closest('[data-sample]');
    if (!tab) return;
    state.sampleTab = tab.dataset.sample;
    for (const t of document.querySelectorAll('#sampleTabs [data-sample]')) t.setAttribute('aria-selected', String(t === tab));
    renderSample();
  });
  // Every change on the screen restarts the delayed redraw of the saved-exports bar.
  screen.addEventListener('change', () => scheduleSavedBar());
  screen.addEventListener('input', () => scheduleSavedBar());
  $('exportBtn').addEventListener('click', () => runExport());
  $('revealBtn').addEventListener('click', () => state.exportFolder && revealPath(state.exportFolder, $('revealFailed')));
  $('deleteBackupBtn').addEventListener('click', () => deleteOneTimeCopy());
  $('doneSave').addEventListener('click', (e) => { if (e.target.id === 'doneSaveBtn') saveFromDone(); });
}

wireExport();
