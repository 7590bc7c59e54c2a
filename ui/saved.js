// Saved exports and comparisons: the bar at the top of the Export screen, the records kept through
// the native side, putting a saved export back, and comparing a run with an earlier one.
'use strict';

Object.assign(state, { savedDraft: null, savedNote: null, cmpRun: null, savedHeld: null });
let savedBarTimer = null;
let pendingEarlier = null;

const SAVED_FIELDS = ['fStart', 'fEnd', 'fDirection', 'fKeyword', 'fAttach', 'fEvents', 'fCalls', 'fDeleted', 'fUnsent', 'fNotNewer',
  'pIncludeGroups', 'oCopyAtt', 'oCover', 'oIntegrity', 'oDecl', 'oBates', 'oBatesStart', 'oPaper', 'oEveryTs', 'oSeconds', 'oTz',
  'oNumbers', 'oHandles', 'oService', 'oReactions', 'oImages', 'oDeviceIds', 'oTitle', 'oMyName'];
const NAME_EXAMPLES = ['Maya', 'Jonah', 'Priya', 'Tomás', 'Ingrid', 'Kofi'];
const nameExample = NAME_EXAMPLES[Math.floor(Math.random() * NAME_EXAMPLES.length)];

function newSavedId() {
  let tail = '';
  for (let i = 0; i < 4; i++) tail += Math.floor(Math.random() * 36).toString(36);
  return 'e' + Date.now().toString(36) + tail;
}

function savedNow() {
  return state.savedOpen ? state.savedExports.find((x) => x.id === state.savedOpen) || null : null;
}

function chatKeyOf(c) {
  const src = state.sources.find((s) => s.index === c.source);
  const handles = (c.participants || []).map((p) => p.handle).sort().join(',');
  return ((src && src.device_key) || '') + '#' + appOf(c.service || 'Messages') + '|' + Boolean(c.is_group) + '|' + handles;
}

function captureFields() {
  const fields = {};
  for (const id of SAVED_FIELDS) {
    const el = $(id);
    fields[id] = el.type === 'checkbox' ? el.checked : el.value;
  }
  return fields;
}

// The choices of how to export, apart from whom: put aside while demo mode is on.
function captureChoices() {
  return {
    datePreset: state.dateChoice || 'custom', fields: captureFields(),
    formats: [...document.querySelectorAll('input[name="fmt"]:checked')].map((b) => b.value),
  };
}

function captureExport() {
  const fields = captureFields();
  const picked = peopleGroups().groups.filter((g) => state.picked.has(g.root));
  const labels = {};
  for (const input of document.querySelectorAll('#labelFields .labelInput')) labels[input.dataset.handle] = input.value;
  return {
    people: picked.map((g) => g.handles.slice()),
    chats: picked.length ? [] : selectedChats().map(chatKeyOf),
    datePreset: state.dateChoice || 'custom',
    fields,
    formats: [...document.querySelectorAll('input[name="fmt"]:checked')].map((b) => b.value),
    senders: [...$('fSenders').selectedOptions].map((o) => o.value),
    leftOut: [...state.excludedServices].sort(),
    labels,
  };
}

function choicesText() {
  return JSON.stringify(captureExport());
}

function snapshotSaved() {
  state.savedBase = savedNow() ? choicesText() : null;
}

function savedDirty() {
  return Boolean(savedNow()) && state.savedBase !== choicesText();
}

// Puts the fields, formats and dates of a saved export (or of `captureChoices`) back on the screen.
function applyChoices(rec) {
  const fields = rec.fields || {};
  for (const id of SAVED_FIELDS) {
    if (id === 'fStart' || id === 'fEnd' || !(id in fields)) continue;
    const el = $(id);
    if (el.type === 'checkbox') el.checked = fields[id] === true;
    else el.value = fields[id];
  }
  state.pIncludeGroups = $('pIncludeGroups').checked;
  for (const box of document.querySelectorAll('input[name="fmt"]')) box.checked = (rec.formats || []).includes(box.value);
  if (rec.datePreset && rec.datePreset !== 'custom') clickDatePreset(rec.datePreset);
  else {
    setDates(fields.fStart || '', fields.fEnd || '');
    markDatePreset(state.exportFrom || state.exportTo ? 'custom' : 'all');
  }
}

// Puts a saved export back on the screen; answers the people and conversations not found.
function applyExport(rec) {
  applyChoices(rec);
  const missing = [];
  state.picked = new Set();
  state.selected = new Set();
  if (rec.people && rec.people.length) {
    const { groups } = peopleGroups();
    for (const handles of rec.people) {
      const g = groups.find((x) => x.handles.some((h) => handles.includes(h)));
      if (g) state.picked.add(g.root);
      else missing.push(handles[0]);
    }
    state.tab = 'people';
    applyPeopleSelection();
  } else {
    const byKey = new Map();
    for (const c of state.chats) byKey.set(chatKeyOf(c), c.id);
    for (const key of rec.chats || []) {
      if (byKey.has(key)) state.selected.add(byKey.get(key));
      else missing.push(key.slice(key.lastIndexOf('|') + 1) || 'a conversation');
    }
    state.tab = 'chats';
  }
  setTab(state.tab);
  onSelectionChange();
  const senders = new Set(rec.senders || []);
  for (const o of $('fSenders').options) o.selected = senders.has(o.value);
  const labels = rec.labels || {};
  for (const input of document.querySelectorAll('#labelFields .labelInput')) {
    input.value = input.dataset.handle in labels ? labels[input.dataset.handle] : input.defaultValue;
  }
  state.excludedServices = new Set(rec.leftOut || []);
  renderApps();
  markPreset();
  refresh();
  return missing;
}

async function persistSaved() {
  if (state.demo) return true;
  try {
    await api.invoke('saved_exports_save', { saved: { items: state.savedExports } });
    return true;
  } catch (e) {
    state.savedNote = { text: 'Not saved: ' + e, error: true };
    return false;
  }
}

async function leaveChanges() {
  if (!savedDirty()) return true;
  return confirmAction({ title: 'Leave your changes?', text: 'The changes to ' + savedNow().name + ' are not saved.', yes: 'Leave them' });
}

// Names the people and conversations of a saved export that what is loaded now does not hold.
function noteMissing(rec, missing) {
  if (!missing.length) return;
  const names = missing.slice(0, 5).join(', ') + (missing.length > 5 ? ', …' : '');
  showError('startError', (missing.length === 1 ? '1 person or conversation in ' : missing.length + ' people or conversations in ') + rec.name
    + ' ' + (missing.length === 1 ? 'is' : 'are') + ' not in what is loaded now: ' + names + '. Load the copy that holds them, or save the export without them.');
}

async function openSavedExport(id) {
  if (!(await leaveChanges())) return;
  const rec = state.savedExports.find((x) => x.id === id);
  if (!rec) return;
  state.savedOpen = id;
  state.savedDraft = null;
  state.savedNote = null;
  const missing = applyExport(rec);
  snapshotSaved();
  renderSavedBar();
  renderNav();
  noteMissing(rec, missing);
  state.cmpRun = lastHeldRun(rec.runs);
  await loadCompare();
}

// A change of the loaded sources empties every pick: the open saved export's are taken by number or
// address first (with the user's changes not yet saved), while the old people are still loaded. A
// second change before they are put back keeps the first hold, which still has them.
function holdSavedPicks() {
  if (!savedNow() || state.savedHeld) return;
  state.savedHeld = { id: state.savedOpen, dirty: savedDirty(), working: captureExport() };
}

// Once the people of the new sources are in: the saved export's picks applied again are what it is
// compared with, so that nothing is called changed that the user did not change; unsaved changes go
// back on top of them.
function putBackSavedPicks() {
  const held = state.savedHeld;
  state.savedHeld = null;
  const rec = savedNow();
  if (!held || !rec || held.id !== rec.id) return;
  let missing = applyExport(rec);
  snapshotSaved();
  if (held.dirty) missing = applyExport(held.working);
  renderSavedBar();
  renderNav();
  noteMissing(rec, missing);
}

// The newest run that holds messages: a run kept from before empty exports were refused
// would give the next supplement nothing to number on from.
function lastHeldRun(runs) {
  for (let i = (runs || []).length - 1; i >= 0; i -= 1) if (runs[i].count) return i;
  return null;
}

async function saveExport(asCopy) {
  if (!state.selected.size) {
    state.savedNote = { text: 'Pick at least one person or conversation under Who first, then save.', error: true };
    renderSavedBar();
    return;
  }
  const typed = $('savedName') ? $('savedName').value.trim() : '';
  const name = typed || $('oTitle').value.trim() || 'Export';
  const now = new Date().toISOString();
  const open = savedNow();
  if (open && !asCopy) Object.assign(open, captureExport(), { name, updated: now });
  else {
    const item = Object.assign({ id: newSavedId(), name: open ? name + ' (copy)' : name, created: now, updated: now, runs: [] }, captureExport());
    state.savedExports.push(item);
    state.savedOpen = item.id;
    state.cmpRun = null;
  }
  if (await persistSaved()) {
    state.savedNote = {
      text: (state.demo ? 'Saved for this demo only.' : 'Saved.') + ' It is listed above, and opening it later compares with its last run.', error: false,
    };
  }
  state.savedDraft = null;
  snapshotSaved();
  renderSavedBar();
  renderNav();
  await loadCompare();
}

function closeSaved() {
  Object.assign(state, { savedOpen: null, savedBase: null, savedDraft: null, savedNote: null, cmpRun: null, savedHeld: null });
}

async function newExport() {
  if (!(await leaveChanges())) return;
  closeSaved();
  renderSavedBar();
  renderNav();
  await loadCompare();
}

async function deleteSaved() {
  const rec = savedNow();
  if (!rec) return;
  const yes = await confirmAction({
    title: 'Delete ' + rec.name + '?', yes: 'Delete',
    text: 'The saved choices and its list of runs go. The exported files themselves are not touched.',
  });
  if (!yes) return;
  state.savedExports = state.savedExports.filter((x) => x !== rec);
  closeSaved();
  if (await persistSaved()) state.savedNote = { text: 'Deleted ' + rec.name + '.', error: false };
  renderSavedBar();
  renderNav();
  await loadCompare();
}

// ---- The bar

function dayText(ymd) {
  if (!ymd) return '';
  const [y, m, d] = ymd.split('-').map(Number);
  return formatter('short', { year: 'numeric', month: 'short', day: 'numeric' }).format(new Date(y, m - 1, d));
}

function savedDates(rec) {
  const p = rec.datePreset;
  if (p === '30') return 'Last 30 days';
  if (p === '365') return 'Last 12 months';
  const f = rec.fields || {};
  if (p === 'custom' && (f.fStart || f.fEnd)) return (dayText(f.fStart) || 'start') + ' to ' + (dayText(f.fEnd) || 'now');
  return 'All dates';
}

function savedRow(rec) {
  const open = rec.id === state.savedOpen;
  const n = (rec.people || []).length;
  const who = n ? count(n, 'person', 'people') : count((rec.chats || []).length, 'conversation', 'conversations');
  const formats = (rec.formats || []).map((f) => f.toUpperCase()).join(', ');
  const runs = rec.runs || [];
  const last = runs[runs.length - 1];
  return '<div class="saved-row' + (open ? ' open' : '') + '"><div><b>' + esc(rec.name) + '</b><div class="muted small">' + esc(who + ' · ' + savedDates(rec) + (formats ? ' · ' + formats : ''))
    + '</div><div class="muted small">' + esc(last ? 'Last run ' + fullDate(last.at) + ', ' + grouped(last.count) + ' entries · ' + count(runs.length, 'run', 'runs') : 'Not run yet')
    + '</div></div>' + (open ? '<span class="muted small">Open</span>' : '<button type="button" class="small" data-open-saved="' + esc(rec.id) + '">Open</button>') + '</div>';
}

function noteHtml() {
  const n = state.savedNote;
  return n ? '<p class="small ' + (n.error ? 'err-text' : 'muted') + '" id="savedNote">' + esc(n.text) + '</p>' : '';
}

function renderSavedBar() {
  const bar = $('savedBar');
  let html = state.savedExports.map(savedRow).join('');
  const open = savedNow();
  if (open) {
    const dirty = savedDirty();
    const runs = open.runs || [];
    html += '<label class="field">Name <input type="text" id="savedName" maxlength="80"></label><div class="tool-row">'
      + '<button type="button" class="small primary" id="savedSave"' + (dirty ? '' : ' disabled') + '>' + (dirty ? 'Save changes' : 'Saved') + '</button>'
      + '<button type="button" class="small" id="savedCopy">Save as a new export</button><button type="button" class="small" id="savedNew">New export</button>'
      + '<button type="button" class="small danger" id="savedDelete">Delete</button></div>'
      + (dirty ? '<p class="small warn-text" id="savedChanged">Changed since it was saved. Exporting saves the changes too.</p>' : '') + noteHtml();
    if (runs.length) {
      html += '<details><summary class="small">' + esc(runs.length === 1 ? '1 run of this export' : runs.length + ' runs of this export') + '</summary><ul class="small">'
        + runs.slice().reverse().map((r) => '<li>' + esc(fullDate(r.at) + ' ' + count(r.count || 0, 'entry', 'entries') + (r.supplemental ? ', a supplement' : '') + ' · ' + r.folder) + '</li>').join('')
        + '</ul></details>';
    }
  } else {
    html += '<label class="field">' + (state.savedExports.length ? 'New export' : 'Save this export to run it again later. Each run is kept, and the next one is compared with it.')
      + ' <input type="text" id="savedName" maxlength="80" placeholder="Name, for example: ' + esc(nameExample) + ', for the lawyer"></label>'
      + '<div class="tool-row"><button type="button" class="small" id="savedSave">Save this export</button></div>' + noteHtml();
  }
  bar.innerHTML = html;
  $('savedName').value = state.savedDraft != null ? state.savedDraft : open ? open.name : '';
}

// The delayed redraw never takes text or focus from someone typing a name.
function scheduleSavedBar() {
  if (savedBarTimer) clearTimeout(savedBarTimer);
  savedBarTimer = setTimeout(() => {
    savedBarTimer = null;
    if (state.screen !== 'export' || document.activeElement === $('savedName')) return;
    renderSavedBar();
  }, 250);
}

// ---- The compare card

function runLabel(r, i) {
  return 'Run ' + (i + 1) + ' · ' + fullDate(r.at) + ' · ' + count(r.count || 0, 'entry', 'entries') + (r.supplemental ? ', a supplement' : '') + (r.added ? ', added from a folder' : '');
}

function renderCompare() {
  $('cmpWarn').hidden = true;
  $('findRun').hidden = true;
  const open = savedNow();
  $('pickEarlier').hidden = !open;
  const runs = (open && open.runs) || [];
  if (!open || !runs.length) {
    $('cmpRunField').hidden = true;
    const note = !open ? 'Save this export to compare its runs. Each time it is exported is kept as a run, and the next run compares with it.'
      : 'Not run yet. Once it is exported, the next run compares with it. Exported this before runs were kept? Add that export here.';
    if (state.earlier) clearComparison(note);
    else {
      $('cmpModes').hidden = true;
      $('earlierInfo').textContent = note;
    }
    return;
  }
  const options = runs.map((r, i) => [i, runLabel(r, i)]).reverse();
  $('cmpRun').innerHTML = options.map(([i, label]) => '<option value="' + i + '">' + esc(label) + '</option>').join('') + '<option value="">Don\'t compare</option>';
  $('cmpRun').value = state.cmpRun != null && runs[state.cmpRun] ? String(state.cmpRun) : '';
  $('cmpRunField').hidden = false;
}

function setComparison(reply, what) {
  state.earlier = reply;
  $('earlierInfo').textContent = 'Comparing with ' + what + ': export ' + reply.export_id + (reply.generated ? ' (' + reply.generated + ')' : '') + ', '
    + count(reply.count || 0, 'message', 'messages') + ', numbered to #' + pad5(reply.last_number) + '.';
  $('cmpModes').hidden = false;
  continueStamps(checked('oSupplemental'));
  refresh();
}

function clearComparison(note) {
  state.earlier = null;
  $('oFullMarked').checked = true;
  $('cmpModes').hidden = true;
  $('earlierInfo').textContent = note || '';
  refresh();
}

async function loadCompare() {
  renderCompare();
  const open = savedNow();
  const runs = (open && open.runs) || [];
  if (!runs.length) return undefined;
  const i = state.cmpRun;
  const run = i != null ? runs[i] : null;
  if (!run) return clearComparison('Not comparing. This run is exported on its own.');
  try {
    const reply = await api.invoke('read_earlier', { folder: run.folder });
    setComparison(reply, 'run ' + (i + 1) + ' (' + fullDate(run.at) + ')');
  } catch (e) {
    // The reason comes with it: the folder may be there but no longer match its manifest.
    clearComparison('Run ' + (i + 1) + '\'s folder at ' + run.folder + ' can\'t be read, so this export can\'t compare with it until it is found. ' + e);
    $('findRun').hidden = false;
  }
  return undefined;
}

// Page stamps go on past the series' last one when the prefix is the earlier export's: a start
// among them would stamp a page of the same matter twice. A supplement takes the prefix when
// none is typed.
function continueStamps(takePrefix) {
  const next = state.earlier && state.earlier.next_stamp;
  if (!Array.isArray(next)) return;
  if (!$('oBates').value && takePrefix) $('oBates').value = next[0];
  if ($('oBates').value !== next[0]) return;
  if (batesStart() < Number(next[1])) $('oBatesStart').value = String(next[1]);
}

function chooseSupplement() {
  continueStamps(true);
  refresh();
}

// The folders of the open saved export's other runs: a supplement numbers on past them all.
function otherRunFolders() {
  const open = savedNow();
  if (!open || !state.earlier) return [];
  return (open.runs || []).filter((r, i) => i !== state.cmpRun && r.folder !== state.earlier.folder).map((r) => r.folder);
}

async function findRunFolder() {
  const open = savedNow();
  const run = open && state.cmpRun != null ? open.runs[state.cmpRun] : null;
  if (!run) return;
  const folder = await api.pickEarlier();
  if (!folder) return;
  try {
    await api.invoke('read_earlier', { folder });
  } catch (e) {
    $('earlierInfo').textContent = String(e);
    return;
  }
  run.folder = folder;
  await persistSaved();
  renderSavedBar();
  await loadCompare();
}

async function addEarlier() {
  const open = savedNow();
  if (!open) return;
  if (!state.selected.size) {
    $('earlierInfo').textContent = 'Pick who is in this export first, so the earlier export can be checked against them.';
    return;
  }
  const folder = await api.pickEarlier();
  if (!folder) return;
  const runs = open.runs || [];
  const known = runs.findIndex((r) => r.folder === folder);
  if (known >= 0) {
    state.cmpRun = known;
    await loadCompare();
    return;
  }
  let earlier;
  let overlap;
  try {
    earlier = await api.invoke('read_earlier', { folder });
    const ids = [...state.selected];
    overlap = await api.invoke('earlier_overlap', { folder, chatIds: ids, chat_ids: ids });
  } catch (e) {
    $('earlierInfo').textContent = String(e);
    return;
  }
  pendingEarlier = { folder, earlier };
  if (overlap.earlier_count !== 0 && overlap.found * 2 >= overlap.earlier_count) {
    await addPendingEarlier();
    return;
  }
  $('cmpWarnText').textContent = 'Only ' + grouped(overlap.found) + ' of its ' + grouped(overlap.earlier_count) + ' messages are in this export\'s conversations.';
  $('cmpWarn').hidden = false;
}

async function addPendingEarlier() {
  const open = savedNow();
  const pick = pendingEarlier;
  pendingEarlier = null;
  $('cmpWarn').hidden = true;
  if (!open || !pick) return;
  const generated = parseDate(pick.earlier.generated);
  const run = { folder: pick.folder, at: (generated || new Date()).toISOString(), count: pick.earlier.count, added: true };
  open.runs = (open.runs || []).concat([run]).sort((a, b) => (a.at < b.at ? -1 : a.at > b.at ? 1 : 0));
  state.cmpRun = open.runs.indexOf(run);
  await persistSaved();
  renderSavedBar();
  await loadCompare();
}

function wireSaved() {
  const bar = $('savedBar');
  bar.addEventListener('click', (e) => {
    const t = e.target;
    const openBtn = t.closest('[data-open-saved]');
    if (openBtn) openSavedExport(openBtn.dataset.openSaved);
    else if (t.id === 'savedSave') saveExport(false);
    else if (t.id === 'savedCopy') saveExport(true);
    else if (t.id === 'savedNew') newExport();
    else if (t.id === 'savedDelete') deleteSaved();
  });
  bar.addEventListener('input', (e) => {
    if (e.target.id !== 'savedName') return;
    state.savedDraft = e.target.value;
    const save = $('savedSave');
    if (savedNow() && save) {
      save.disabled = false;
      save.textContent = 'Save changes';
    }
  });
  $('cmpRun').addEventListener('change', (e) => {
    state.cmpRun = e.target.value === '' ? null : Number(e.target.value);
    loadCompare();
  });
  $('oFullMarked').addEventListener('change', () => refresh());
  $('oSupplemental').addEventListener('change', () => chooseSupplement());
  $('findRun').addEventListener('click', () => findRunFolder());
  $('pickEarlier').addEventListener('click', () => addEarlier());
  $('cmpAddAnyway').addEventListener('click', () => addPendingEarlier());
  $('cmpCancel').addEventListener('click', () => { pendingEarlier = null; $('cmpWarn').hidden = true; });
}

wireSaved();
