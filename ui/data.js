// The Data screen: loading sources, the loaded record, copied files, and the handlers of everything
// the screen and its dialogs draw (its cards live in mac.js, iphone.js, owners.js and pulls.js).
// Plain page script sharing one global scope with app.js (the shell) and the other screens.
'use strict';

// ---------------------------------------------------------------------------------------------
// Data: loading sources, the page's picture of the workspace, loaded blocks, removal, type rows.

const KIND_ORDER = ['messages', 'whatsapp', 'calls', 'voicemail'];
const BACKUP_KINDS = {
  messages: 'iphone_backup', whatsapp: 'whatsapp_backup', calls: 'iphone_calls', voicemail: 'iphone_voicemail',
};
const KIND_NAMES = { messages: 'Messages', whatsapp: 'WhatsApp', calls: 'Calls', voicemail: 'Voicemail' };
const TYPE_NAMES = {
  messages: 'Messages', whatsapp: 'WhatsApp', calls: 'Calls', voicemail: 'Voicemail',
  attachments: 'Attachments', whatsapp_attachments: 'Attachments', contacts: 'Contact names',
};
const PARTIAL_NOTE = 'WhatsApp on a Mac only keeps what was synced to it, so older messages and photos may be missing.';
// remove_source with an index past the end changes nothing and answers what is open now.
const NO_SOURCE = 999999999;

state.fileBackups = new Set();
state.savedDirs = {};
state.busy = null;
state.batching = false;
state.offerRest = null;
state.peopleRun = 0;

function kindOfSource(kind) {
  if (kind === 'whatsapp_backup' || kind === 'whatsapp_file') return 'whatsapp';
  if (kind === 'call_history' || kind === 'iphone_calls') return 'calls';
  if (kind === 'iphone_voicemail') return 'voicemail';
  return 'messages';
}

function layerName(source) {
  const label = (source && source.label) || '';
  if (label.startsWith('Messages file')) return 'Messages';
  return label.split(' · ')[0];
}

function layerClass(kind) {
  return 'sw-' + kindOfSource(kind);
}

function lastPart(label) {
  const parts = String(label || '').split(' · ');
  return parts[parts.length - 1];
}

function joinNames(names) {
  if (names.length <= 1) return names.join('');
  return names.slice(0, -1).join(', ') + ' and ' + names[names.length - 1];
}

function partialIcon() {
  return '<span class="partial-icon" tabindex="0" data-tip="' + esc(PARTIAL_NOTE) + '" aria-label="'
    + esc('May be partial. ' + PARTIAL_NOTE) + '">!</span>';
}

function partialTag(text) {
  return '<span class="partial-tag" tabindex="0" title="' + esc(PARTIAL_NOTE) + '">' + esc(text || 'may be partial') + '</span>';
}

function sourceKey(s) {
  const load = s.load || {};
  return [s.kind, s.backup_dir, s.pull_dir, s.label, load.attachments, load.contacts]
    .map((v) => (v == null ? '' : String(v))).join('|');
}

function cardOf(s) {
  if (s.pull_dir) return 'mac';
  if (s.backup_dir) return state.fileBackups.has(s.backup_dir) ? 'file' : 'iphone';
  return 'file';
}

function setLoading(on, where) {
  state.loadingNow = Boolean(on);
  state.loadingWhere = on ? where : null;
  renderLoadedNow();
  renderNav();
}

// Per-kind run numbers: a reply whose run was overtaken is dropped.
const runs = { people: 0, master: 0, photos: 0, stats: 0 };

// Everything saved is opened at start, so that Data always shows the whole record.
async function loadEverything() {
  const macPulls = ((state.mac && state.mac.pulls) || []).slice().reverse();
  const saved = (state.savedPulls || []).slice().reverse();
  const finder = newestFinder();
  if (state.demo || state.sources.length || (!macPulls.length && !saved.length && !finder)) return;
  state.batching = true;
  setLoading(true, macPulls.length ? 'mac' : 'iphone');
  const failures = [];
  for (const pull of macPulls) {
    try {
      await applyOpened(await api.invoke('mac_open', { dir: pull.dir }));
    } catch (e) {
      failures.push(e);
    }
  }
  for (const pull of saved) {
    try {
      await loadSaved(pull.id);
    } catch (e) {
      failures.push(e);
    }
  }
  if (finder && !finder.encrypted) {
    try {
      await loadBackupApps(finder.dir, null);
    } catch (e) {
      failures.push(e);
    }
  }
  state.batching = false;
  setLoading(false);
  if (failures.length) showError('startError', failures[0]);
  renderMac();
  countAfterChange();
}

async function loadSaved(id, step) {
  const opened = await api.invoke('open_pull', { id });
  state.savedDirs[opened.backup_dir] = id;
  await loadBackupApps(opened.backup_dir, opened.device || null, step);
}

async function loadBackupApps(dir, device, step) {
  const apps = await api.invoke('backup_apps', { backupDir: dir, backup_dir: dir });
  if (apps.encrypted) return;
  const kinds = KIND_ORDER.filter((k) => apps[k]);
  for (let i = 0; i < kinds.length; i++) {
    if (step) step(KIND_NAMES[kinds[i]], i, kinds.length);
    const source = { kind: BACKUP_KINDS[kinds[i]], backup_dir: dir, device: device || null };
    await applyOpened(await api.invoke('open_source', { source, add: true, load: null }));
  }
}

async function openSource(source, load) {
  $('startError').hidden = true;
  document.body.classList.add('waiting');
  setLoading(true, cardOf(source));
  try {
    const reply = await api.invoke('open_source', { source, add: state.sources.length > 0, load: load || null });
    await applyOpened(reply);
    if (state.screen === 'phone') show('load');
  } catch (e) {
    if (isBlockedRead(e)) $('fdaDialog').showModal();
    else showError('startError', e);
    if (state.screen === 'phone') show('load');
  } finally {
    document.body.classList.remove('waiting');
    setLoading(false);
  }
}

// The statistics first, then the combined count, whichever way the statistics end.
function countAfterChange() {
  // A failed count already shows its sentence in the statistics panel; the combined count still follows.
  return Promise.resolve(loadStats()).catch(() => {}).then(() => loadMaster());
}

// After every change of the open sources: devices, conversations and people are rebuilt.
async function applyOpened(reply) {
  if (!reply || !Array.isArray(reply.sources)) return;
  holdSavedPicks();
  const before = new Set(state.sources.map(sourceKey));
  state.sources = reply.sources;
  state.chats = reply.chats || [];
  state.devices = reply.devices || [];
  const now = new Set(state.sources.map(sourceKey));
  if (FLOW_OF[state.screen] === 'load' && !state.batching) {
    for (const s of state.sources) {
      const key = sourceKey(s);
      if (!before.has(key)) {
        state.added.add(key);
        state.lastAdded = s;
      }
    }
  }
  for (const key of [...state.added]) if (!now.has(key)) state.added.delete(key);

  cancelStats();
  state.stats = null;
  state.statsError = null;
  renderStats();
  if (!state.batching && state.sources.length) {
    runs.master += 1;
    state.master = { loading: true };
  }
  state.picked = new Set();
  state.selected = new Set();
  state.linkPick = new Set();
  // A row whose nickname is being typed stays open until the new people are in.
  const typing = typedOpenPerson();
  if (!typing) state.personOpen = null;
  state.personSamples = {};
  state.excludedServices = new Set();
  state.preview = null;
  closeRead();

  const run = ++runs.people;
  let people;
  try {
    people = await api.invoke('people');
  } catch (e) {
    people = { people: [], suggestions: [] };
    // An empty People screen would read "No people found": say why there is no one.
    if (run === runs.people) showError('startError', e);
  }
  if (run === runs.people) {
    state.people = { people: (people && people.people) || [], suggestions: (people && people.suggestions) || [] };
    rebuildLinks();
    reopenTypedPerson(typing);
    putBackSavedPicks();
  }
  clearPeopleExtras();
  renderLoadPage();
  if (state.screen === 'read') renderRead();
  if (!state.batching) countAfterChange();

  const missing = (reply.owners_missing || [])[0];
  if (missing && !$('ownerDialog').open) {
    const entry = state.devices.find((d) => d.device && d.device.key === missing.key);
    askOwner(entry || { device: missing, owner: null });
  }
  // An export's result belongs to the sources it was made from: the Export flow opens its screen again.
  if (!state.exporting) state.showDone = false;
  if (!state.sources.length && FLOW_OF[state.screen] === 'exports') show('noexport');
  const last = state.lastAdded && state.added.has(sourceKey(state.lastAdded)) ? state.lastAdded : null;
  if (last) {
    const card = $({ mac: 'macPanel', iphone: 'phonePanel', file: 'filePanel' }[cardOf(last)]);
    if (card && card.scrollIntoView) card.scrollIntoView({ block: 'nearest' });
  }
}

// Merges are kept by number or address: each pair of handles becomes the pair of ids of the first
// persons holding them, once both are loaded.
function rebuildLinks() {
  const people = (state.people && state.people.people) || [];
  const holder = new Map();
  for (const p of people) {
    for (const h of p.handles || []) if (!holder.has(h)) holder.set(h, p.id);
  }
  state.links = [];
  for (const pair of state.mergePairs || []) {
    const a = holder.get(pair[0]);
    const b = holder.get(pair[1]);
    if (a != null && b != null && a !== b) state.links.push([a, b]);
  }
}

// The loaded block of a card: what went in during this visit, and how much.
function loadedBlock(where) {
  const mine = state.sources.filter((s) => cardOf(s) === where);
  const added = mine.filter((s) => state.added.has(sourceKey(s)));
  const loading = state.loadingNow && state.loadingWhere === where;
  const el = $({ mac: 'macLoaded', iphone: 'iphoneLoaded', file: 'fileLoaded' }[where]);
  const visible = where === 'file' ? (mine.length > 0 || loading) : (loading || added.length > 0);
  el.hidden = !visible;
  if (!visible) {
    el.innerHTML = '';
    return;
  }
  el.classList.toggle('fresh', added.length > 0 && !loading);
  const names = joinNames([...new Set(added.map(layerName))]);
  const tick = added.length > 0 && !loading ? '✓ ' : '';
  if (where !== 'file') {
    let older = '';
    const first = mine[0];
    const pulls = (state.mac && state.mac.pulls) || [];
    if (first && first.pull_dir && pulls.length && first.pull_dir !== pulls[0].dir
      && !state.sources.some((s) => s.pull_dir === pulls[0].dir)) {
      const pull = pulls.find((p) => p.dir === first.pull_dir);
      if (pull) older = ' from the pull of ' + fullDate(pull.pulled_at);
    }
    el.innerHTML = '<b>' + esc(loading ? 'Loading…' : tick + 'Added ' + names + older) + '</b>';
    return;
  }
  const entriesOf = (s) => state.chats.filter((c) => c.source === s.index)
    .reduce((n, c) => n + (c.message_count || 0) + (c.call_count || 0), 0);
  const total = mine.reduce((n, s) => n + entriesOf(s), 0);
  const title = loading ? 'Loading…' : added.length ? tick + 'Added ' + names : 'Loaded now';
  let html = '<div class="loaded-head"><b>' + esc(title) + '</b> <span class="muted">'
    + esc(count(mine.length, 'source', 'sources') + ', ' + count(total, 'entry', 'entries') + ' in all')
    + '</span></div>';
  for (const s of mine) {
    const device = state.devices.find((d) => d.device && d.device.key === s.device_key);
    const left = [];
    if (device) left.push(device.device.label);
    if (s.load && s.load.attachments === false) left.push('no attachments');
    if (s.load && s.load.contacts === false) left.push('no contact names');
    const chats = state.chats.filter((c) => c.source === s.index);
    const firsts = chats.map((c) => c.first_date).filter(Boolean).sort();
    const lasts = chats.map((c) => c.last_date).filter(Boolean).sort();
    const span = firsts.length && lasts.length ? fmtDate(firsts[0]) + ' to ' + fmtDate(lasts[lasts.length - 1]) : '';
    const n = entriesOf(s);
    html += '<div class="loaded-row"><span class="swatch ' + layerClass(s.kind) + '"></span><b>' + esc(layerName(s)) + '</b>'
      + '<span class="muted">' + esc(left.join(', ')) + '</span><span>' + esc(span) + '</span>'
      + '<span>' + esc(n === 1 ? '1 entry' : count(n, 'entry', 'entries')) + '</span>'
      + '<button type="button" class="icon-btn" data-remove="' + s.index + '" title="Remove from Loaded" aria-label="'
      + esc('Remove ' + layerName(s) + ' from Loaded') + '">✕</button></div>';
  }
  el.innerHTML = html;
}

function renderLoadedNow() {
  for (const where of ['mac', 'iphone', 'file']) loadedBlock(where);
}

function renderLoadPage() {
  renderLoaded();
  renderMac();
  renderDemoList();
  renderPeople();
  renderMasterNotes();
  renderLock();
  renderStats();
  const demo = Boolean(state.demo);
  $('realAdd').hidden = demo;
  $('historyPanel').hidden = demo;
  $('demoSources').hidden = !demo;
  $('demoHave').hidden = !demo;
  const n = state.sources.length;
  if (n) {
    const names = [...new Set(state.sources.map(layerName))];
    const devices = new Set(state.sources.map((s) => s.device_key)).size;
    const copies = n > names.length ? ', across ' + n + ' copies' : '';
    $('loadedSummary').textContent = joinNames(names) + ' from ' + devices + ' device' + (devices === 1 ? '' : 's') + copies + '.';
  } else {
    $('loadedSummary').textContent = 'Nothing loaded yet.';
  }
  $('startExport').hidden = !n;
  renderLoadedNow();
  renderNav();
}

// Removing means something different for each origin, so each question says what.
async function removeLayer(src, busyKey) {
  const oneTime = Boolean(src.backup_dir) && src.backup_dir === state.backupDir;
  const others = state.sources.some((s) => s.index !== src.index && s.backup_dir === src.backup_dir);
  let q;
  if (state.demo) q = { title: 'Remove this sample?', text: 'You can add it again from the sample list.', yes: 'Remove' };
  else if (src.pull_dir) {
    q = { title: 'Remove this pull from Loaded?', yes: 'Remove from Loaded',
      text: 'Everything from this pull leaves Loaded. The pull stays saved, so Add under Manage pulls puts it back without pulling again.' };
  } else if (oneTime && !others) {
    q = { title: 'Delete this iPhone copy?', yes: 'Delete copy',
      text: 'It was a one-time pull, so removing it deletes it from ' + thisComputer() + '. To get it back, connect the iPhone and copy it again.' };
  } else {
    q = { title: 'Remove this from Loaded?', yes: 'Remove from Loaded',
      text: 'The file or backup itself is not touched, and you can add it again.' };
  }
  if (!await confirmAction(q)) return;
  const work = () => (src.pull_dir ? unloadPull(src.pull_dir) : api.invoke('remove_source', { index: src.index }));
  let reply = null;
  try {
    reply = busyKey ? await busyWhile(busyKey, 'Removing…', work) : await work();
  } catch (e) {
    showError('startError', e);
  }
  state.offerRest = null;
  // A refusal may come with the source removed all the same (a copy left readable): ask what is open.
  if (reply) await applyOpened(reply);
  else await rereadOpened();
  renderMac();
}

// A pull's kinds come and go together; highest index first keeps the others' indices valid.
async function unloadPull(dir) {
  const mine = state.sources.filter((s) => s.pull_dir === dir).sort((a, b) => b.index - a.index);
  let reply = null;
  for (const s of mine) reply = await api.invoke('remove_source', { index: s.index });
  return reply;
}

// After a command that closed sources on its own, the page takes the workspace as it now is.
async function rereadOpened() {
  try {
    await applyOpened(await api.invoke('remove_source', { index: NO_SOURCE }));
  } catch (e) {
    showError('startError', e);
  }
}

async function busyWhile(key, text, work) {
  state.busy = { key, text };
  redrawPulls();
  try {
    return await work();
  } finally {
    state.busy = null;
    redrawPulls();
  }
}

function redrawPulls() {
  if (!$('historyDialog').open) return;
  if (state.historyOnly === 'mac') renderPullTable();
  else renderIphoneCopies();
}

function actButton(key, html) {
  if (state.busy && state.busy.key === key) {
    return '<button type="button" class="small working" disabled>' + esc(state.busy.text) + '</button>';
  }
  if (state.busy) return html.replace(/^<button /, '<button disabled ');
  return html;
}

// ---- Type rows: what a device or copy holds of each type; a type not counted says why.

function usable(row) {
  return Boolean(row) && !row.error && (row.count || 0) > 0;
}

function typeDetail(row) {
  if (row.error) return row.error;
  if (!row.count) return 'None found';
  if (row.key === 'contacts') return 'Numbers and emails with a name';
  const parts = [];
  if (Array.isArray(row.parts) && row.parts.length > 1) {
    parts.push(row.parts.map(([label, n]) => label + ' ' + Number(n).toLocaleString()).join(', '));
  }
  if (row.first) parts.push(fmtDate(row.first) + ' to ' + fmtDate(row.last));
  if (row.bytes) parts.push(fmtBytes(row.bytes));
  if (String(row.key).endsWith('attachments') && row.attachments_missing) {
    parts.push(Number(row.attachments_missing).toLocaleString() + ' not found ' + (row.where || 'on ' + thisComputer()));
  }
  if (row.reactions) parts.push(count(row.reactions, 'reaction', 'reactions'));
  if (row.key !== 'attachments' && row.attachments && !row.noAttachmentDetail) {
    parts.push(count(row.attachments, 'attachment', 'attachments'));
  }
  if (row.partial && row.attachments_missing) {
    parts.push(Number(row.attachments_missing).toLocaleString() + ' photos and files not saved here');
  }
  return parts.join('. ');
}

function typeRow(row, opts = {}) {
  const box = opts.info ? '<span></span>'
    : '<input type="checkbox" ' + (opts.attr || 'data-key') + '="' + esc(row.key) + '"'
      + (opts.checked ? ' checked' : '') + (opts.disabled ? ' disabled' : '') + '>';
  const name = opts.name || TYPE_NAMES[row.key] || row.key;
  const countText = row.error ? '' : Number(row.count || 0).toLocaleString();
  return '<label class="type-row' + (opts.off ? ' off' : '') + (opts.indent ? ' indent' : '') + '">' + box
    + '<b>' + esc(name) + '</b><span class="type-count">' + esc(countText) + '</span>'
    + '<span class="type-detail' + (row.error ? ' warn-text' : ' muted') + '">' + esc(typeDetail(row)) + '</span></label>';
}

function groupedTypes(rows, draw, opts = {}) {
  const by = Object.fromEntries(rows.map((r) => [r.key, r]));
  let apple = '';
  for (const key of ['messages', 'attachments', 'calls', 'voicemail', 'contacts']) {
    if (by[key]) apple += draw(by[key], { indent: key === 'attachments' });
  }
  if (!by.whatsapp) return '<div class="type-list">' + apple + '</div>';
  let wa = draw(by.whatsapp, { name: opts.whatsappName });
  if (by.whatsapp_attachments) wa += draw(by.whatsapp_attachments, { indent: true });
  if (opts.whatsappNote && usable(by.whatsapp)) wa += '<p class="muted small">' + esc(opts.whatsappNote) + '</p>';
  return '<div class="type-list"><h4 class="type-group">From Apple\'s apps</h4>' + apple + '</div>'
    + '<div class="type-list wa-block"><h4 class="type-group"><span class="swatch sw-whatsapp"></span>WhatsApp '
    + '<span class="muted">Separate app</span></h4>' + wa + '</div>';
}

// ---------------------------------------------------------------------------------------------
// Data: the loaded record and the combined count.

function masterRecords() {
  return Array.isArray(state.master) ? state.master : [];
}

// Each data kind over every owner: a message on several owners' devices counts once.
function masterKinds() {
  return Array.isArray(state.master) ? state.masterKinds || [] : [];
}

function entriesOfSource(index) {
  let n = 0;
  for (const c of state.chats) if (c.source === index) n += (c.message_count || 0) + (c.call_count || 0);
  return n;
}

function sourceAt(index) {
  return state.sources.find((s) => s.index === index);
}

// A device's copies by kind, in the kind order.
function deviceLayers(device) {
  const layers = {};
  for (const [index] of device.copies || []) {
    const s = sourceAt(index);
    if (!s) continue;
    const kind = kindOfSource(s.kind);
    (layers[kind] = layers[kind] || []).push(s);
  }
  return layers;
}

function fullest(sources) {
  let best = null;
  for (const s of sources) if (!best || entriesOfSource(s.index) > entriesOfSource(best.index)) best = s;
  return best;
}

function renderLoaded() {
  const devices = state.devices;
  const shared = masterKinds().reduce((n, k) => n + (k.shared || 0), 0);
  const note = $('recordNote');
  if (devices.length >= 2) {
    let text = 'Total counts each message once, with devices marked as yours combined. The same message can be on several devices, so the device columns add up to more than the total. Unique is what no other device has: removing that device would lose it.';
    if (shared > 0) {
      text += ' ' + Number(shared).toLocaleString() + (devices.length === 2 ? ' are on both devices.' : ' are on more than one device.');
    }
    note.innerHTML = '<p class="muted small">' + esc(text) + '</p>' + ownerWait();
  } else {
    note.innerHTML = '';
  }
  const table = $('recordTable');
  if (!state.sources.length) {
    table.innerHTML = '';
    return;
  }
  let html = recordTable();
  if (state.offerRest) {
    html += '<p><button type="button" class="link" id="offerRest">' + esc('Also add ' + state.offerRest.names + ' from this iPhone copy') + '</button></p>';
  }
  table.innerHTML = html;
}

function recordTable() {
  const devices = state.devices;
  const many = devices.length > 1;
  const layersOf = devices.map(deviceLayers);
  const kinds = KIND_ORDER.filter((k) => layersOf.some((l) => l[k]));
  const records = masterRecords();

  const cellFor = (di, kind) => {
    const layer = layersOf[di][kind];
    if (!layer) return null;
    const label = devices[di].device.label;
    let count = null;
    let only = null;
    for (const r of records) {
      if (r.kind !== kind) continue;
      const share = (r.devices || []).find((d) => d.device === label);
      if (share) {
        count = share.total;
        only = share.only;
        break;
      }
    }
    if (count == null) count = entriesOfSource(fullest(layer).index);
    return { count, only, partial: layer.some((s) => s.kind === 'whatsapp_file') };
  };
  const totalFor = (kind) => {
    const once = masterKinds().find((k) => k.kind === kind);
    if (once) return once.total || 0;
    const all = layersOf.flatMap((l) => l[kind] || []);
    return all.length ? entriesOfSource(fullest(all).index) : 0;
  };
  const coversFor = (sources) => {
    const set = new Set(sources.map((s) => s.index));
    let first = '';
    let last = '';
    for (const c of state.chats) {
      if (!set.has(c.source) || !c.first_date || !c.last_date) continue;
      if (!first || c.first_date < first) first = c.first_date;
      if (!last || c.last_date > last) last = c.last_date;
    }
    return first ? fmtDate(first) + ' to ' + fmtDate(last) : '';
  };
  const num = (n) => Number(n || 0).toLocaleString();
  // A total counts each message once across devices, which waits for every owner.
  const totalCell = (n) => (ownerMissing() ? '<td class="muted">—</td>' : '<td><b>' + esc(num(n)) + '</b></td>');

  let html = '<table class="record"><thead><tr><th>Type</th><th>Covers</th>' + (many ? '<th>Total</th>' : '');
  devices.forEach((d) => {
    const own = d.owner;
    let line = '';
    if (many || d.owner_set) {
      const who = own ? (own.mine ? 'yours' : own.name) : 'owner not set';
      line += '<button type="button" class="link" data-owner="' + esc(d.device.key) + '">' + esc(who) + '</button>, ';
    }
    const bytes = d.device.key === 'mac:this' && state.mac && state.mac.disk_bytes != null ? state.mac.disk_bytes : d.folder_bytes;
    line += esc(fmtBytes(bytes));
    html += '<th class="device-col"><span>' + iconSpan(deviceEmoji(d.device)) + ' ' + esc(lastPart(d.device.label))
      + '</span><span class="device-line muted small">' + line + '</span></th>';
  });
  html += '</tr></thead><tbody>';

  if (kinds.length > 1) {
    const all = state.sources;
    html += '<tr class="master-row"><td><b>All data</b></td><td class="muted">' + esc(coversFor(all)) + '</td>';
    if (many) html += totalCell(kinds.reduce((n, k) => n + totalFor(k), 0));
    devices.forEach((d, di) => {
      const cells = kinds.map((k) => cellFor(di, k)).filter(Boolean);
      if (!cells.length) {
        html += '<td class="muted">Not loaded</td>';
        return;
      }
      const sum = cells.reduce((n, c) => n + (c.count || 0), 0);
      const known = cells.every((c) => c.only != null);
      const unique = many && known ? ' <small class="muted">' + esc(num(cells.reduce((n, c) => n + c.only, 0)) + ' unique') + '</small>' : '';
      html += '<td><b>' + esc(num(sum)) + '</b>' + unique + '</td>';
    });
    html += '</tr>';
  }
  for (const kind of kinds) {
    const sources = layersOf.flatMap((l) => l[kind] || []);
    html += '<tr><td><span class="swatch ' + layerClass(sources[0].kind) + '"></span>' + esc(KIND_NAMES[kind]) + '</td>'
      + '<td class="muted">' + esc(coversFor(sources)) + '</td>';
    if (many) html += totalCell(totalFor(kind));
    devices.forEach((d, di) => {
      const c = cellFor(di, kind);
      if (!c) {
        html += '<td class="muted">Not loaded</td>';
        return;
      }
      const unique = many && c.only != null ? ' <small class="muted">' + esc(num(c.only) + ' unique') + '</small>' : '';
      html += '<td>' + (c.partial ? partialIcon() + ' ' : '') + esc(num(c.count)) + unique + '</td>';
    });
    html += '</tr>';
  }
  return html + '</tbody></table>';
}

async function loadMaster() {
  loadPhotos();
  if (!state.sources.length) {
    state.master = null;
    renderMasterNotes();
    return;
  }
  const run = ++runs.master;
  state.master = { loading: true };
  renderMasterNotes();
  let reply;
  try {
    reply = await api.invoke('master_record');
  } catch (e) {
    reply = { error: String(e) };
  }
  if (run !== runs.master) return;
  state.master = reply && Array.isArray(reply.records) ? reply.records : reply;
  state.masterKinds = reply && Array.isArray(reply.kinds) ? reply.kinds : [];
  state.personDays = {};
  for (const day of (reply && reply.days) || []) (state.personDays[day.person] = state.personDays[day.person] || []).push(day);
  if (reply && Array.isArray(reply.people) && state.people) {
    const people = state.people.people;
    for (const p of people) {
      p.counts = {};
      p.older = {};
    }
    for (const row of reply.people) {
      const p = people[row.person];
      if (!p) continue;
      p.counts[row.label] = row.total;
      if (row.older != null) p.older[row.label] = row.older;
    }
    // The counts changed inside the same people list: groups made from it are out of date.
    groupsCache = null;
    renderPeople();
  }
  renderMasterNotes();
  renderLoaded();
  renderPhoneGlance();
  redrawPulls();
}

async function loadPhotos() {
  const run = ++runs.photos;
  if (!state.sources.length) return;
  let photos;
  try {
    photos = await api.invoke('people_photos');
  } catch (e) {
    // Photos only decorate the rows: without them each person shows a letter instead.
    photos = {};
  }
  if (run !== runs.photos) return;
  state.photos = photos || {};
  renderPeople();
}

function renderMasterNotes() {
  const el = $('masterNotes');
  let html = '';
  if (state.master && state.master.error) {
    html += '<div class="notice error">' + esc('The copies could not be combined, so these counts may be incomplete. ' + state.master.error) + '</div>';
  }
  const pulls = (state.mac && state.mac.pulls) || [];
  const notLoaded = pulls.filter((p) => !state.sources.some((s) => s.pull_dir === p.dir)).length;
  if (state.sources.length && !state.demo && notLoaded) {
    const text = notLoaded === 1
      ? '1 more pull from ' + thisComputer() + ' is saved but not loaded, so what it holds is not counted here.'
      : notLoaded + ' more pulls from ' + thisComputer() + ' are saved but not loaded, so what they hold is not counted here.';
    html += '<p class="muted small">' + esc(text) + ' <button type="button" class="link" data-history="mac">Manage pulls</button></p>';
  }
  el.innerHTML = html;
  el.hidden = !html;
}

// ---------------------------------------------------------------------------------------------
// Data: copied files and backups, and what an iPhone copy holds.

state.backup = null;

// Names and lines true on any computer: each file is a copy of what a Mac or an iPhone keeps.
const FILE_KINDS = [
  { key: 'messages', icon: '💻', name: 'Messages database', line: 'A copy of a Mac\'s Messages database, a file called chat.db.', button: 'Choose file', id: 'pickDb', title: 'Choose a chat.db file', kind: 'chat_db_file' },
  { key: 'backup', icon: '📱', name: 'iPhone backup', line: 'An iPhone\'s backup folder, encrypted or not. Shows what it holds before you load it.', button: 'Choose folder', id: 'pickBackup' },
  { key: 'calls', icon: '💻', name: 'Call history', line: 'A copy of a Mac\'s call history, a file called CallHistory.storedata.', button: 'Choose file', id: 'pickCallsFile', title: 'Choose CallHistory.storedata', kind: 'call_history' },
  { key: 'whatsapp', icon: '💻', name: 'WhatsApp database', line: 'A copy of WhatsApp\'s database from a Mac, a file called ChatStorage.sqlite. May hold only part of the history.', button: 'Choose file', id: 'pickWaFile', title: 'Choose ChatStorage.sqlite', kind: 'whatsapp_file' },
];

const goTo = (where) => ({ goto: where });
const FIND_HELP = {
  messages: { title: 'Find a copy of your Messages', intro: 'For the messages on ' + thisComputer() + ', ' + computerAtStart() + ' above is easier. This is for a copy from a Mac, or one you made yourself.', choose: 'Choose file', place: 'Messages/chat.db',
    steps: [goTo('~/Library/Messages'), 'Copy <code>chat.db</code> to a folder of your own, like your Desktop. Copy <code>chat.db-wal</code> and <code>chat.db-shm</code> with it if they are there, because recent messages can be in them.', 'For photos and files, copy the <code>Attachments</code> folder into the same place.', 'Choose the <code>chat.db</code> you copied.'] },
  backup: { title: 'Find an iPhone backup', intro: 'A Mac keeps the iPhone backups it makes in one place. Older ones can hold messages that are no longer on the phone.', choose: 'Choose folder', place: 'Application Support/MobileSync/Backup',
    steps: [goTo('~/Library/Application Support/MobileSync/Backup'), 'Each folder in there is one backup, with a long name of letters and numbers. Date Modified tells you which is the latest.', 'Choose that whole folder. If the backup is encrypted, the app asks for its backup password.'] },
  calls: { title: 'Find a copy of your calls', intro: 'For the calls on ' + thisComputer() + ', ' + computerAtStart() + ' above is easier. A Mac keeps recent calls only.', choose: 'Choose file', place: 'Application Support/CallHistoryDB/CallHistory.storedata',
    steps: [goTo('~/Library/Application Support/CallHistoryDB'), 'Copy <code>CallHistory.storedata</code> to a folder of your own, with its <code>-wal</code> and <code>-shm</code> files if they are there.', 'Choose the <code>CallHistory.storedata</code> you copied.'] },
  whatsapp: { title: 'Find a WhatsApp database', intro: computerAtStart() + ' above can pull its own WhatsApp. This is for a copy from a Mac. It may hold only part of the history and no photos or videos, so an iPhone backup is the better source.', choose: 'Choose file', place: 'Group Containers/group.net.whatsapp.WhatsApp.shared/ChatStorage.sqlite',
    steps: ['Quit WhatsApp on that Mac.', goTo('~/Library/Group Containers/group.net.whatsapp.WhatsApp.shared'), 'Copy <code>ChatStorage.sqlite</code> to a folder of your own, with its <code>-wal</code> and <code>-shm</code> files. For names, copy <code>LID.sqlite</code> and <code>ContactsV2.sqlite</code> too.', 'Choose the <code>ChatStorage.sqlite</code> you copied.'] },
};

function renderFileOptions() {
  $('fileOptions').innerHTML = FILE_KINDS.map((k) => '<div class="file-option"><div>' + iconSpan(k.icon) + ' <b>' + esc(k.name) + '</b></div>'
    + '<div class="muted small">' + esc(k.line) + '</div><div class="card-actions"><button type="button" class="small" data-help="' + k.key + '">Help me find this</button>'
    + '<button type="button" class="small primary" id="' + k.id + '" data-pick="' + k.key + '">' + esc(k.button) + '</button></div></div>').join('');
}

async function pickFileKind(key) {
  const k = FILE_KINDS.find((x) => x.key === key);
  if (key === 'backup') {
    const dir = await api.pickBackup();
    if (!dir) return;
    state.fileBackups.add(dir);
    await openBackup(dir, null, false);
    return;
  }
  const path = await api.pickFile(k.title);
  if (!path) return;
  await openSource({ kind: k.kind, path });
}

function renderTestHint() {
  const info = state.info || {};
  const el = $('testLibHint');
  if (!(info.test_library || info.test_whatsapp || info.test_calls)) {
    el.hidden = true;
    return;
  }
  let html = 'Development build: <button type="button" class="link" data-test="library">open the synthetic test library</button>';
  if (info.test_whatsapp) html += ' or <button type="button" class="link" data-test="whatsapp">the synthetic WhatsApp backup</button>';
  if (info.test_calls) html += ' or <button type="button" class="link" data-test="calls">synthetic calls</button>';
  el.innerHTML = html;
  el.hidden = false;
}

function openTest(which) {
  const info = state.info || {};
  if (which === 'library') openSource({ kind: 'chat_db_file', path: info.test_library + '/chat.db' });
  else if (which === 'whatsapp') openBackup(info.test_whatsapp, null, false);
  else openSource({ kind: 'call_history', path: info.test_calls });
}

function goToStep(key) {
  const help = FIND_HELP[key];
  $('findTitle').textContent = help.title;
  const steps = help.steps.map((s) => {
    if (typeof s === 'string') return '<li>' + s + '</li>';
    // Where the folders are not on this computer, the step names the folder on the Mac instead.
    const go = words().go_to_folder;
    return '<li>' + esc(go ? go + ' ' : 'On the Mac that holds it, the folder is ') + '<code>' + esc(s.goto) + '</code> <button type="button" class="small" data-copy="'
      + esc(s.goto) + '">Copy</button></li>';
  }).join('');
  // Showing the place makes sense only where this computer keeps Apple's data folders.
  const lib = state.info && state.info.mac_library_exists && state.info.mac_library;
  $('findBody').innerHTML = '<p>' + esc(help.intro) + '</p><ol>' + steps + '</ol>'
    + (lib ? '<p class="muted small">' + esc(showInFiles()) + ' looks on ' + thisComputer() + ' only. On another computer or a drive, look in the same place there.</p>' : '')
    + '<p id="findNothing" class="warn-text small" hidden>Nothing at that address on ' + thisComputer() + '.</p>'
    + '<div class="actions"><button type="button" class="primary" data-choose="' + key + '">' + esc(help.choose) + '</button>'
    + (lib ? '<button type="button" data-reveal="' + key + '">' + esc(showInFiles()) + '</button>' : '') + '</div>';
  if (!$('findDialog').open) $('findDialog').showModal();
}

async function revealPlace(key) {
  const lib = String(state.info.mac_library).replace(/\/?Messages\/?$/, '/');
  const note = $('findNothing');
  try {
    const shown = await api.invoke('reveal', { path: lib + FIND_HELP[key].place });
    note.textContent = 'Nothing at that address on ' + thisComputer() + '.';
    note.hidden = shown !== false;
  } catch (e) {
    // The file manager could not be asked, which says nothing about what is there.
    note.textContent = String(e);
    note.hidden = false;
  }
}

async function openBackup(dir, device, pull) {
  let apps;
  try {
    apps = await api.invoke('backup_apps', { backupDir: dir, backup_dir: dir });
  } catch (e) {
    // The messages are still tried; loading them says what is wrong with the folder.
    apps = { messages: true, whatsapp: false, calls: false, voicemail: false, encrypted: false };
  }
  if (apps.encrypted) {
    askPassword(dir, device, pull);
    return;
  }
  const kinds = KIND_ORDER.filter((k) => apps[k]);
  const mine = { dir, device, apps, kinds };
  state.backup = mine;
  if (!kinds.length) {
    await openBackupApp('messages', null, false);
    return;
  }
  $('appChips').textContent = 'Counting…';
  $('appLoad').disabled = true;
  if (!$('appDialog').open) $('appDialog').showModal();
  let rows;
  try {
    rows = await api.invoke('backup_contents', { backupDir: dir, backup_dir: dir });
    if (!Array.isArray(rows)) rows = [];
  } catch (e) {
    rows = kinds.map((k) => ({ key: k, count: 0, parts: [], error: String(e) }));
  }
  if (state.backup !== mine || !$('appDialog').open) return;
  rows = rows.filter((r) => BACKUP_KINDS[r.key] || (r.count || 0) > 0).map((r) => ({ ...r, where: 'in this copy', noAttachmentDetail: true }));
  const draw = (row, opts) => typeRow(row, { ...opts, off: !usable(row), disabled: !usable(row), checked: usable(row), attr: 'data-app' });
  $('appChips').innerHTML = groupedTypes(rows, draw, { whatsappName: 'Messages and calls' });
  for (const box of document.querySelectorAll('#appChips [data-app]')) if (box.disabled) box.dataset.never = '1';
  syncAppLoad();
}

function appBox(key) {
  return document.querySelector('#appChips [data-app="' + key + '"]');
}

function syncAppLoad() {
  const pairs = [['attachments', 'messages'], ['whatsapp_attachments', 'whatsapp']];
  for (const [child, parent] of pairs) {
    const box = appBox(child);
    if (!box) continue;
    const p = appBox(parent);
    box.disabled = box.dataset.never === '1' || !p || !p.checked;
    box.closest('.type-row').classList.toggle('off', box.disabled);
  }
  $('appLoad').disabled = !KIND_ORDER.some((k) => { const b = appBox(k); return b && b.checked && !b.disabled; });
}

async function loadSelected() {
  const kept = (key) => { const b = appBox(key); return !b || (b.checked && !b.disabled); };
  const kinds = KIND_ORDER.filter((k) => { const b = appBox(k); return b && b.checked && !b.disabled; });
  $('appDialog').close();
  for (let i = 0; i < kinds.length; i++) {
    const k = kinds[i];
    const load = {
      attachments: k === 'messages' ? kept('attachments') : k === 'whatsapp' ? kept('whatsapp_attachments') : true,
      contacts: kept('contacts'),
    };
    await openBackupApp(k, load, i < kinds.length - 1);
  }
}

async function openBackupApp(kind, load, quiet) {
  if ($('appDialog').open) $('appDialog').close();
  const b = state.backup;
  await openSource({ kind: BACKUP_KINDS[kind], backup_dir: b.dir, device: b.device || null }, load);
  if (quiet) return;
  const rest = b.kinds.filter((k) => !state.sources.some((s) => s.kind === BACKUP_KINDS[k] && s.backup_dir === b.dir));
  state.offerRest = rest.length ? { kinds: rest, names: rest.map((k) => KIND_NAMES[k]).join(' and ') } : null;
  renderLoaded();
}

async function addRest() {
  const offer = state.offerRest;
  state.offerRest = null;
  renderLoaded();
  if (!offer) return;
  for (const k of offer.kinds) await openBackupApp(k, null, true);
}

// ---- Data: one set of handlers for everything the Data screen and its dialogs draw.

function wireData() {
  renderFileOptions();
  document.addEventListener('click', (e) => {
    const t = e.target.closest('button, [data-history]');
    if (!t || t.disabled) return;
    const d = t.dataset;
    if (d.history) openHistory(d.history);
    else if (d.mac === 'scan') checkMac(t);
    else if (d.mac === 'pull') pullFromMac();
    else if (d.mac === 'fda') $('fdaDialog').showModal();
    else if (d.addPull) busyWhile('add:' + d.addPull, 'Adding…', () => openPull(d.addPull));
    else if (d.unloadPull) {
      const s = state.sources.find((x) => x.pull_dir === d.unloadPull);
      if (s) removeLayer(s, 'unload:' + d.unloadPull).then(() => redrawPulls());
    } else if (d.delPull) deleteMacPull(d.delPull);
    else if (d.unloadBackup) unloadBackup(d.unloadBackup);
    else if (d.addSaved) addSavedPull(d.addSaved, t);
    else if (d.addFinder) {
      $('historyDialog').close();
      openBackup(d.addFinder, null, false);
    } else if (d.delSaved) deleteSavedPull(d.delSaved);
    else if (d.day != null && t.classList.contains('day-head')) {
      if (state.foldedDays.has(d.day)) state.foldedDays.delete(d.day);
      else state.foldedDays.add(d.day);
      renderHistory();
    } else if (d.log) openLog(d.scope, d.log);
    else if (d.remove != null) {
      const s = state.sources.find((x) => x.index === Number(d.remove));
      if (s) removeLayer(s);
    } else if (d.owner) {
      const entry = state.devices.find((x) => x.device.key === d.owner);
      if (entry) askOwner(entry.owner_set ? entry : { ...entry, owner: null });
    } else if (d.help) goToStep(d.help);
    else if (d.pick) pickFileKind(d.pick);
    else if (d.choose) {
      $('findDialog').close();
      $(FILE_KINDS.find((k) => k.key === d.choose).id).click();
    } else if (d.reveal) revealPlace(d.reveal);
    else if (d.copy) copyButtonText(t);
    else if (d.test) openTest(d.test);
    else if (t.id === 'viewTable') openHistory((state.mac && (state.mac.pulls || []).length) ? 'mac' : 'iphone');
    else if (t.id === 'offerRest') addRest();
    else if (t.id === 'unlockFinder') { const f = newestFinder(); if (f) keepFinderBackup(f); }
    else if (t.id === 'shareCheck') checkSharing(t);
    else if (t.id === 'shareToggle') toggleSharing();
    else if (t.id === 'lockNow') lockAction('now');
    else if (t.id === 'lockOff') lockAction('off');
    else if (t.id === 'lockTurnOn') {
      $('lockInfoDialog').close();
      openLockDialog();
    }
  });
  $('macTypes').addEventListener('change', (e) => {
    const key = e.target.dataset.choice;
    if (!key) return;
    state.macChoice[key] = e.target.checked;
    renderMac();
  });
  $('macPerms').addEventListener('click', () => api.invoke('open_privacy_settings').catch((e) => showError('macError', e)));
  $('openSettings').addEventListener('click', () => {
    $('settingsError').hidden = true;
    api.invoke('open_privacy_settings').catch((e) => showError('settingsError', e));
  });
  $('showMessagesFolder').addEventListener('click', () => {
    const folder = (state.info && state.info.mac_library) || '~/Library/Messages';
    revealPath(folder + '/chat.db', $('fdaReveal'));
  });
  $('chooseCopy').addEventListener('click', async () => {
    $('fdaDialog').close();
    const path = await api.pickFile();
    if (path) openSource({ kind: 'chat_db_file', path });
  });
  $('srcPhone').addEventListener('click', () => {
    show('phone');
    scanPhones();
  });
  $('phoneRescan').addEventListener('click', () => scanPhones());
  $('cancelBackup').addEventListener('click', () => api.invoke('cancel_backup').catch((e) => showError('phoneError', e)));
  $('appChips').addEventListener('change', () => syncAppLoad());
  $('appLoad').addEventListener('click', () => loadSelected());
  $('appDialog').addEventListener('close', () => { $('appChips').textContent = ''; });
  $('ownerSave').addEventListener('click', () => saveOwner());
  $('ownerBody').addEventListener('input', () => { $('ownerError').hidden = true; });
  $('ownerBody').addEventListener('change', () => { $('ownerError').hidden = true; });
  $('pwUnlock').addEventListener('click', () => unlockBackup());
  $('pwDialog').addEventListener('close', () => { $('pwInput').value = ''; });
  const openLockInfo = () => {
    renderLock();
    $('lockInfoDialog').showModal();
  };
  $('lockBtn').addEventListener('click', openLockInfo);
  $('lockNoteOpen').addEventListener('click', openLockInfo);
  $('lockNoteClose').addEventListener('click', () => { $('lockNoteBanner').hidden = true; });
  $('lockOn').addEventListener('click', () => turnOnLock());
  $('unlockBtn').addEventListener('click', () => unlockStore());
  $('unlockPassword').addEventListener('keydown', (e) => { if (e.key === 'Enter') unlockStore(); });
  $('startExport').addEventListener('click', () => goExports());
  window.addEventListener('focus', () => {
    if (!state.started || state.screen === 'locked') return;
    loadMacStatus();
    renderDisk();
  });

}

wireData();
