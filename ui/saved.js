// Saved exports and comparisons: the bar at the top of the Export screen, the records kept through
// the native side, putting a saved export back, and comparing a run with an earlier one.
'use strict';

Object.assign(state, { savedDraft: null, savedNote: null, cmpRun: null, savedHeld: null, savedAbsent: null, savedMoved: [], cmpGone: null, earlierPrefix: null });
let savedBarTimer = null;
let pendingEarlier = null;
// Runs whose folder could not be read when last looked at, with the reason; kept beside the
// records, which are the user's and never carry a passing state.
let runsGone = new WeakMap();
// Whether the list of runs is unfolded, so that a redraw of the bar does not fold it.
let runsUnfolded = false;

// What a run gave, kept in its record so that its numbers and stamps stay guarded without its folder.
const RUN_KEYS = ['export_id', 'first_number', 'last_number', 'stamp_prefix', 'first_stamp', 'last_stamp'];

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

// The open saved export's picks that what is loaded now does not hold. They stay in its record
// until the user leaves them out or picks by the other tab.
function absentPicks() {
  const a = state.savedAbsent;
  if (!a || !savedNow()) return { people: [], chats: [] };
  const byChat = state.picked.size === 0 && state.selected.size > 0;
  return { people: byChat ? [] : a.people, chats: state.picked.size ? [] : a.chats };
}

function captureExport() {
  const fields = captureFields();
  const picked = peopleGroups().groups.filter((g) => state.picked.has(g.root));
  const labels = {};
  for (const input of document.querySelectorAll('#labelFields .labelInput')) labels[input.dataset.handle] = input.value;
  const absent = absentPicks();
  return {
    people: picked.map((g) => g.handles.slice()).concat(absent.people),
    chats: picked.length ? [] : selectedChats().map(chatKeyOf).concat(absent.chats),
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

// Puts a saved export back on the screen.
function applyExport(rec) {
  applyChoices(rec);
  applyPicks(rec);
  markPreset();
}

function keyWho(key) {
  return key.slice(key.lastIndexOf('|') + 1) || 'a conversation';
}

// The loaded chats of chosen files, by app, group and handles: a newer copy of a database under
// another name holds the same conversations under another key.
function fileChatsByTail() {
  const fileSource = new Set(state.sources.filter((s) => String(s.device_key || '').startsWith('file:')).map((s) => s.index));
  const map = new Map();
  for (const c of state.chats) {
    if (!fileSource.has(c.source)) continue;
    const src = state.sources.find((s) => s.index === c.source);
    const tail = chatKeyOf(c).slice(String(src.device_key).length + 1);
    if (!map.has(tail)) map.set(tail, []);
    map.get(tail).push(c);
  }
  return map;
}

// The chats of chosen files that hold a saved conversation of a chosen file no longer loaded.
function movedChats(key, byTail) {
  if (!key.startsWith('file:')) return [];
  for (let at = key.indexOf('#'); at >= 0; at = key.indexOf('#', at + 1)) {
    const found = byTail.get(key.slice(at + 1));
    if (found) return found;
  }
  return [];
}

// Picks the people and conversations of a record (a saved export, or the user's own picks held
// over a change) among those loaded now, with the senders, names and apps that go with them. What
// is not loaded is kept aside for the record.
function applyPicks(rec) {
  const absent = { people: [], chats: [] };
  const moved = [];
  state.picked = new Set();
  state.selected = new Set();
  if (rec.people && rec.people.length) {
    const { groups } = peopleGroups();
    for (const handles of rec.people) {
      // An undone merge holds its handles in several people now: each of them is picked.
      const held = groups.filter((x) => x.handles.some((h) => handles.includes(h)));
      for (const g of held) state.picked.add(g.root);
      if (!held.length) absent.people.push(handles);
    }
    state.tab = 'people';
    applyPeopleSelection();
  } else {
    const byKey = new Map();
    for (const c of state.chats) byKey.set(chatKeyOf(c), c.id);
    const byTail = fileChatsByTail();
    for (const key of rec.chats || []) {
      if (byKey.has(key)) {
        state.selected.add(byKey.get(key));
        continue;
      }
      const found = movedChats(key, byTail);
      for (const c of found) state.selected.add(c.id);
      if (found.length) {
        const files = [...new Set(found.map((c) => (state.sources.find((x) => x.index === c.source) || {}).label))];
        moved.push({ who: keyWho(key), files });
      } else absent.chats.push(key);
    }
    state.tab = 'chats';
  }
  state.savedAbsent = absent;
  state.savedMoved = moved;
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
  renderSavedMissing();
  refresh();
}

// On the Export screen, under Who: the open saved export's people and conversations that are not
// loaded now (kept in it, with the way to leave them out), and those found in another file.
function renderSavedMissing() {
  const el = $('savedMissing');
  const rec = savedNow();
  const absent = absentPicks();
  const names = absent.people.map((h) => h[0]).concat(absent.chats.map(keyWho));
  const moved = rec ? state.savedMoved || [] : [];
  if (!rec || (!names.length && !moved.length)) {
    el.hidden = true;
    el.innerHTML = '';
    return;
  }
  const bdi = (text) => '<bdi>' + esc(text) + '</bdi>';
  const list = (items) => items.slice(0, 5).join(', ') + (items.length > 5 ? ', …' : '');
  const one = names.length === 1;
  let html = '';
  if (names.length) {
    html += '<p id="savedMissingText">' + esc(one ? '1 person or conversation in ' : names.length + ' people or conversations in ') + bdi(rec.name)
      + esc(' ' + (one ? 'is' : 'are') + ' not in what is loaded now: ') + list(names.map(bdi)) + esc('. ' + (one ? 'It stays' : 'They stay')
      + ' in the saved export. Load the copy that holds ' + (one ? 'it' : 'them') + ', or leave ' + (one ? 'it' : 'them') + ' out.')
      + '</p><div class="tool-row"><button type="button" class="small" id="savedLeaveOut">' + (one ? 'Leave it out' : 'Leave them out') + '</button></div>';
  }
  if (moved.length) {
    const m = moved.length;
    html += '<p id="savedMovedText">' + esc(m === 1 ? '1 conversation in ' : m + ' conversations in ') + bdi(rec.name)
      + esc((m === 1 ? ' is' : ' are') + ' now read from another file, found by app and people: ')
      + list(moved.map((x) => bdi(x.who) + ' in ' + x.files.map(bdi).join(' and '))) + '.</p>';
  }
  el.innerHTML = html;
  el.hidden = false;
}

function leaveOutAbsent() {
  state.savedAbsent = { people: [], chats: [] };
  renderSavedMissing();
  renderSavedBar();
  renderNav();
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

async function openSavedExport(id) {
  if (!(await leaveChanges())) return;
  const rec = state.savedExports.find((x) => x.id === id);
  if (!rec) return;
  state.savedOpen = id;
  state.savedDraft = null;
  state.savedNote = null;
  applyExport(rec);
  snapshotSaved();
  renderSavedBar();
  renderNav();
  state.cmpRun = lastHeldRun(rec.runs);
  runsUnfolded = false;
  await loadCompare();
  await checkRunFolders(rec);
}

const PICK_KEYS = ['people', 'chats', 'senders', 'leftOut', 'labels'];

function picksOf(rec) {
  const out = {};
  for (const k of PICK_KEYS) out[k] = rec[k];
  return out;
}

// A change of the loaded sources, a merge or its undo renumbers every person: the open saved
// export's picks are taken by number or address first (with the user's changes not yet saved),
// while the old people are still loaded. A second change before they are put back keeps the first
// hold, which still has them.
function holdSavedPicks() {
  if (!savedNow() || state.savedHeld) return;
  const working = picksOf(captureExport());
  const base = state.savedBase ? picksOf(JSON.parse(state.savedBase)) : null;
  state.savedHeld = { id: state.savedOpen, changed: JSON.stringify(working) !== JSON.stringify(base), working };
}

// Once the new people are in: the saved export's picks applied again are what it is compared with,
// so that nothing is called changed that the user did not change; the user's unsaved picks go back
// on top of them. The other choices are not touched.
function putBackSavedPicks() {
  const held = state.savedHeld;
  state.savedHeld = null;
  const rec = savedNow();
  if (!held || !rec || held.id !== rec.id) return;
  applyPicks(rec);
  state.savedBase = JSON.stringify(Object.assign(JSON.parse(state.savedBase || '{}'), picksOf(captureExport())));
  if (held.changed) applyPicks(held.working);
  renderSavedBar();
  renderNav();
}

// A merge or its undo: the picks are put back once it is in force, unless a change of sources is
// under way, which puts them back itself when its people are in.
function keepSavedPicks(change) {
  if (state.savedHeld) return change();
  holdSavedPicks();
  const result = change();
  putBackSavedPicks();
  return result;
}

// After a run the record holds what was exported: its picks are applied again, so that the screen
// names what the record holds and does not find.
function pickAfterRun() {
  const rec = savedNow();
  if (rec) applyPicks(rec);
  snapshotSaved();
}

// The newest run that holds messages: a run kept from before empty exports were refused
// would give the next supplement nothing to number on from.
function lastHeldRun(runs) {
  for (let i = (runs || []).length - 1; i >= 0; i -= 1) if (runs[i].count && !runs[i].forgotten) return i;
  return null;
}

// ---- The ledger of runs

// Takes the keys a run lacks from what an export, or its folder's own record, says it gave.
function fillRunKeys(run, given) {
  if (!given) return false;
  let filled = false;
  for (const k of RUN_KEYS) {
    if (run[k] == null && given[k] != null) {
      run[k] = given[k];
      filled = true;
    }
  }
  return filled;
}

// Whether the saved export kept anything of what the run gave, besides its folder.
function recorded(run) {
  return RUN_KEYS.some((k) => run[k] != null);
}

function exportIdOf(reply) {
  return (reply.run && reply.run.export_id) || reply.export_id;
}

// A run as every export of its saved export is told of it: not recorded is null.
function runFacts(run) {
  const facts = { folder: run.folder };
  for (const k of RUN_KEYS) facts[k] = run[k] == null ? null : run[k];
  facts.forgotten = run.forgotten === true;
  return facts;
}

// Every run of the open saved export but the one compared with: each export is checked against all
// of them, whatever the compare choice, so that no number or stamp is given twice.
function seriesRuns(compared) {
  const open = savedNow();
  if (!open) return [];
  return (open.runs || []).filter((r) => r.folder !== compared).map(runFacts);
}

// Looks at every run's folder: a run saved before runs kept what they gave takes it from its
// folder while that is there; a folder that is gone, or holds another export, offers "Find its folder…".
async function checkRunFolders(rec) {
  let filled = false;
  const goneBefore = goneSaid(rec);
  for (const run of (rec.runs || []).slice()) {
    if (run.forgotten) continue;
    try {
      const reply = await api.invoke('read_earlier', { folder: run.folder, series: seriesRuns(run.folder) });
      const id = exportIdOf(reply);
      if (run.export_id != null && id !== run.export_id) {
        runsGone.set(run, 'The folder at ' + run.folder + ' now holds export ' + id + ', not this run\'s export ' + run.export_id + '.');
        continue;
      }
      runsGone.delete(run);
      filled = fillRunKeys(run, reply.run) || filled;
    } catch (e) {
      runsGone.set(run, String(e));
    }
  }
  if (filled) await persistSaved();
  if (savedNow() !== rec) return;
  renderSavedBar();
  // A folder moved, deleted or found since: the comparison and the checks are read again, so that
  // neither says Ready for what the export would now refuse.
  if (goneSaid(rec) !== goneBefore) await loadCompare();
  // The ledger the preview checks against now has every run's numbers and stamps.
  else if (filled) refresh();
}

// What the run list says of each run's folder, to tell whether a look at the folders changed it.
function goneSaid(rec) {
  return JSON.stringify((rec.runs || []).map((r) => runsGone.get(r) || null));
}

// Back from the file manager, the run folders are looked at again.
window.addEventListener('focus', () => {
  const open = savedNow();
  if (open && state.screen === 'export' && !state.exporting) checkRunFolders(open);
});

async function forgetRun(i) {
  const open = savedNow();
  const run = open && (open.runs || [])[i];
  if (!run || run.forgotten) return;
  const yes = await confirmAction({
    title: 'Forget run ' + (i + 1) + ' of ' + open.name + '?', yes: 'Forget this run',
    text: 'Its messages are no longer left out of later runs, so they may be exported again under new numbers. '
      + (recorded(run) ? 'Its message numbers and page stamps stay reserved: no later run gives them again.'
        : 'Its message numbers and page stamps were never recorded, so an export numbered or stamped on from it still needs its folder.')
      + ' Its folder is not touched.',
  });
  if (!yes || savedNow() !== open) return;
  run.forgotten = true;
  runsGone.delete(run);
  if (state.cmpRun === i) state.cmpRun = lastHeldRun(open.runs);
  await persistSaved();
  renderSavedBar();
  await loadCompare();
}

function parentOf(folder) {
  return folder.slice(0, folder.lastIndexOf('/'));
}

function baseName(folder) {
  return folder.slice(folder.lastIndexOf('/') + 1);
}

// The folder the user points to must hold this run's export; another run's folder is never taken.
function wrongFolder(open, run, i, id) {
  const other = (open.runs || []).findIndex((r) => r !== run && r.export_id != null && r.export_id === id);
  if (other >= 0) return 'That folder holds run ' + (other + 1) + '\'s export ' + id + '. Choose the folder of run ' + (i + 1) + '.';
  if (run.export_id != null && id !== run.export_id) {
    return 'That folder holds export ' + id + ', not run ' + (i + 1) + '\'s export ' + run.export_id + '. Choose the folder of run ' + (i + 1) + '.';
  }
  return null;
}

// Runs moved together keep their folders side by side: the other missing runs are looked for under
// the found one's new parent, each taken only when it holds that run's export.
async function findBeside(open, found) {
  const parent = parentOf(found.folder);
  let taken = 0;
  for (const run of open.runs || []) {
    if (run === found || run.forgotten || run.export_id == null || !runsGone.has(run)) continue;
    const folder = parent + '/' + baseName(run.folder);
    try {
      const reply = await api.invoke('read_earlier', { folder, series: seriesRuns(run.folder) });
      if (exportIdOf(reply) !== run.export_id) continue;
      run.folder = folder;
      fillRunKeys(run, reply.run);
      runsGone.delete(run);
      taken += 1;
    } catch (e) {
      // Not beside it: that run is still to be found on its own.
    }
  }
  return taken;
}

async function findRunFolder(i, say) {
  const open = savedNow();
  const run = open && i != null ? (open.runs || [])[i] : null;
  if (!run || run.forgotten) return;
  const picked = await api.pickEarlier();
  if (!picked) return;
  const folder = picked.length > 1 ? picked.replace(/\/+$/, '') : picked;
  let reply;
  try {
    // The other runs as the saved export has them: an export this one continues may have been found elsewhere.
    reply = await api.invoke('read_earlier', { folder, series: seriesRuns(run.folder) });
  } catch (e) {
    say(String(e));
    return;
  }
  const wrong = wrongFolder(open, run, i, exportIdOf(reply));
  if (wrong) {
    say(wrong);
    return;
  }
  run.folder = folder;
  fillRunKeys(run, reply.run);
  runsGone.delete(run);
  const more = await findBeside(open, run);
  state.savedNote = more ? { text: 'Found ' + count(more + 1, 'run', 'runs') + ' in ' + parentOf(folder) + '.', error: false } : null;
  await persistSaved();
  renderSavedBar();
  await loadCompare();
  // A run that failed for want of this one may read now.
  await checkRunFolders(open);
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
  // The record now names the files that hold its conversations.
  state.savedMoved = [];
  renderSavedMissing();
  snapshotSaved();
  renderSavedBar();
  renderNav();
  await loadCompare();
}

function closeSaved() {
  Object.assign(state, { savedOpen: null, savedBase: null, savedDraft: null, savedNote: null, cmpRun: null, savedHeld: null, savedAbsent: null, savedMoved: [], cmpGone: null, earlierPrefix: null });
  renderSavedMissing();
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

// The shape the native side stores: an object with a text id and name and runs that each name a folder.
function isSavedRecord(x) {
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  return isObject(x) && typeof x.id === 'string' && typeof x.name === 'string' && Array.isArray(x.runs)
    && x.runs.every((r) => isObject(r) && typeof r.folder === 'string');
}

function drawsAsRow(rec) {
  try {
    savedRow(rec);
    return true;
  } catch (e) {
    return false;
  }
}

// A stored item: its name, else its id, else its place in the list; a long one by its start, and
// isolated so that its direction marks cannot turn the sentence around it.
function storedItemName(x, i) {
  const own = x && typeof x === 'object' ? [x.name, x.id].find((v) => typeof v === 'string' && v.trim()) : null;
  if (!own) return 'item ' + (i + 1);
  const chars = [...own];
  return '\u2068' + (chars.length > 40 ? chars.slice(0, 40).join('') + '…' : own) + '\u2069';
}

// The list as loaded at start: an item the bar cannot list (damaged, or written by something else) is
// left out and named under the bar, so that one such item never keeps the Export screen from drawing.
function takeSavedList(items) {
  const kept = [];
  const skipped = [];
  (Array.isArray(items) ? items : []).forEach((x, i) => {
    if (isSavedRecord(x) && drawsAsRow(x)) kept.push(x);
    else skipped.push(storedItemName(x, i));
  });
  if (skipped.length) {
    const one = skipped.length === 1;
    state.savedNote = {
      text: (one ? 'A saved export could not be read and is not listed: ' : skipped.length + ' saved exports could not be read and are not listed: ')
        + skipped.join(', ') + '. Saving the list again leaves ' + (one ? 'it' : 'them') + ' out and keeps the list as it was beside it, in exports.json.damaged.',
      error: true,
    };
  }
  return kept;
}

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

// One run in the list: what it held, where, and what can be done with it.
// Its own folder may read while an export it continues, another run of the list, is missing: that
// run is the one to find. Its index, or -1.
function runBehind(runs, r) {
  const gone = runsGone.get(r);
  return gone ? runs.findIndex((o) => o !== r && runsGone.has(o) && gone.includes(' at ' + o.folder + ' any more')) : -1;
}

function runItem(r, i, runs) {
  const gone = runsGone.get(r);
  const behind = runBehind(runs, r);
  const what = fullDate(r.at) + ' ' + count(r.count || 0, 'entry', 'entries') + (r.supplemental ? ', a supplement' : '') + (r.forgotten ? ', forgotten' : '');
  let html = '<li class="saved-run' + (r.forgotten ? ' forgotten' : '') + '"><div>' + esc(what) + ' · <bdi class="run-folder">' + esc(r.folder) + '</bdi>';
  if (r.forgotten) html += '<div class="muted">Its numbers and page stamps stay reserved.</div>';
  else if (gone) {
    // The native sentence says which folder failed: it may be one of the exports this run continues.
    html += '<div class="err-text">' + esc(gone) + (recorded(r) ? '' : ' What it numbered and stamped was never recorded, so find its folder.') + '</div>';
    if (behind >= 0) html += '<div class="muted">It continues run ' + (behind + 1) + ': find that run\'s folder and this one reads again.</div>';
  }
  html += '</div>';
  if (!r.forgotten) {
    html += '<div class="tool-row">' + (gone && behind < 0 ? '<button type="button" class="small" data-find-run="' + i + '">Find its folder…</button>' : '')
      + '<button type="button" class="small" data-forget-run="' + i + '">Forget this run</button></div>';
  }
  return html + '</li>';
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
      const unfold = runsUnfolded || runs.some((r) => runsGone.has(r));
      html += '<details id="savedRuns"' + (unfold ? ' open' : '') + '><summary class="small">' + esc(runs.length === 1 ? '1 run of this export' : runs.length + ' runs of this export')
        + '</summary><ul class="small saved-runs">' + runs.map(runItem).reverse().join('') + '</ul></details>';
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
  // A forgotten run guards only its numbers and stamps: nothing is compared with it.
  const options = runs.map((r, i) => [i, runLabel(r, i)]).filter(([i]) => !runs[i].forgotten).reverse();
  $('cmpRun').innerHTML = options.map(([i, label]) => '<option value="' + i + '">' + esc(label) + '</option>').join('') + '<option value="">Don\'t compare</option>';
  $('cmpRun').value = state.cmpRun != null && runs[state.cmpRun] && !runs[state.cmpRun].forgotten ? String(state.cmpRun) : '';
  $('cmpRunField').hidden = false;
}

function setComparison(reply, what) {
  state.earlier = reply;
  state.cmpGone = null;
  $('earlierInfo').textContent = 'Comparing with ' + what + ': export ' + reply.export_id + (reply.generated ? ' (' + reply.generated + ')' : '') + ', '
    + count(reply.count || 0, 'message', 'messages') + ', numbered to #' + pad5(reply.last_number) + '.';
  $('cmpModes').hidden = false;
  continueStamps(checked('oSupplemental'));
  refresh();
}

function clearComparison(note) {
  state.earlier = null;
  state.cmpGone = null;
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
  const run = i != null && runs[i] && !runs[i].forgotten ? runs[i] : null;
  if (!run) return clearComparison('Not comparing. This run is exported on its own.');
  // The first free stamp comes over every run, for the prefix typed (else the run's own).
  const prefix = $('oBates').value || null;
  try {
    const reply = await api.invoke('read_earlier', { folder: run.folder, series: seriesRuns(run.folder), prefix });
    runsGone.delete(run);
    state.earlierPrefix = prefix;
    setComparison(reply, 'run ' + (i + 1) + ' (' + fullDate(run.at) + ')');
  } catch (e) {
    runsGone.set(run, String(e));
    // The reason comes with it: the folder may be there but no longer match its manifest.
    const behind = runBehind(runs, run);
    const note = (behind >= 0 ? 'Run ' + (i + 1) + ' continues run ' + (behind + 1) + ', whose folder is missing, so this export can\'t compare with it until that folder is found. '
      : 'Run ' + (i + 1) + '\'s folder at ' + run.folder + ' can\'t be read, so this export can\'t compare with it until it is found. ') + e;
    if (checked('oSupplemental') && !$('cmpModes').hidden) keepSupplement(run.folder, note);
    else clearComparison(note);
    $('findRun').hidden = false;
    renderSavedBar();
  }
  return undefined;
}

// A chosen supplement stays one: sent with the run it needs, it is refused with the sentence
// that names that run's folder, never turned into a full export.
function keepSupplement(folder, note) {
  state.earlier = null;
  state.cmpGone = folder;
  $('earlierInfo').textContent = note;
  refresh();
}

const samePrefix = (a, b) => a != null && b != null && String(a).trim().toLowerCase() === String(b).trim().toLowerCase();

// The first free stamp a reply names: [prefix, n], or n for the prefix it was asked about (else the
// earlier export's own).
function freeStamp(reply, asked) {
  const next = reply && reply.next_stamp;
  if (Array.isArray(next)) return { prefix: next[0], n: Number(next[1]) };
  if (typeof next !== 'number') return null;
  const own = (reply.run && reply.run.stamp_prefix) || (Array.isArray(reply.stamps) ? reply.stamps[0] : null);
  return { prefix: asked != null ? asked : own, n: next };
}

// The page's own move of a stamp field is no change of the user's: the baseline of the unsaved-changes
// mark moves with it.
function pageSets(id, value) {
  const el = $(id);
  if (el.value === value) return;
  el.value = value;
  if (!state.savedBase) return;
  try {
    const base = JSON.parse(state.savedBase);
    if (!base.fields || !(id in base.fields)) return;
    base.fields[id] = value;
    state.savedBase = JSON.stringify(base);
  } catch (e) {
    // A baseline that is no record leaves the mark as it is.
  }
}

// Page stamps go on past every run's stamps of the same prefix: a start among them would stamp a page
// of the same matter twice. A supplement takes the earlier prefix when none is typed.
function continueStamps(takePrefix) {
  const earlier = freeStamp(state.earlier, state.earlierPrefix);
  if (!earlier || !earlier.prefix) return;
  if (!$('oBates').value && takePrefix) pageSets('oBates', earlier.prefix);
  const typed = $('oBates').value;
  const frees = [earlier, state.preview && state.previewLedger === ledgerAsked() ? freeStamp(state.preview, typed) : null];
  const next = Math.max(0, ...frees.filter((f) => f && samePrefix(f.prefix, typed) && Number.isFinite(f.n)).map((f) => f.n));
  if (next && batesStart() < next) pageSets('oBatesStart', String(next));
}

function chooseSupplement() {
  continueStamps(true);
  refresh();
}

// The earlier export in use: the run compared with, or the one a kept supplement still needs.
function comparedFolder() {
  return state.earlier ? state.earlier.folder : state.cmpGone;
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
  fillRunKeys(run, pick.earlier.run);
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
    else if (t.closest('[data-forget-run]')) forgetRun(Number(t.closest('[data-forget-run]').dataset.forgetRun));
    else if (t.closest('[data-find-run]')) {
      findRunFolder(Number(t.closest('[data-find-run]').dataset.findRun), (text) => {
        state.savedNote = { text, error: true };
        renderSavedBar();
      });
    }
  });
  bar.addEventListener('toggle', (e) => { if (e.target.id === 'savedRuns') runsUnfolded = e.target.open; }, true);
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
  // A full export needs nothing of a run whose folder is gone: it is then not compared.
  $('oFullMarked').addEventListener('change', () => (state.cmpGone ? clearComparison($('earlierInfo').textContent) : refresh()));
  $('oSupplemental').addEventListener('change', () => chooseSupplement());
  $('findRun').addEventListener('click', () => {
    const runs = (savedNow() || {}).runs || [];
    const behind = state.cmpRun == null || !runs[state.cmpRun] ? -1 : runBehind(runs, runs[state.cmpRun]);
    findRunFolder(behind >= 0 ? behind : state.cmpRun, (t) => { $('earlierInfo').textContent = t; });
  });
  $('pickEarlier').addEventListener('click', () => addEarlier());
  $('cmpAddAnyway').addEventListener('click', () => addPendingEarlier());
  $('cmpCancel').addEventListener('click', () => { pendingEarlier = null; $('cmpWarn').hidden = true; });
  $('savedMissing').addEventListener('click', (e) => { if (e.target.id === 'savedLeaveOut') leaveOutAbsent(); });
}

wireSaved();
