// The Data screen: sources, cards, pulls, backups, owners and the loaded record.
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

function plural(n, one, many) {
  return Number(n || 0).toLocaleString() + ' ' + (n === 1 ? one : many);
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
  return Promise.resolve(loadStats()).catch(() => {}).then(() => loadMaster());
}

// After every change of the open sources: devices, conversations and people are rebuilt.
async function applyOpened(reply) {
  if (!reply || !Array.isArray(reply.sources)) return;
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
  state.personOpen = null;
  state.personSamples = {};
  state.excludedServices = new Set();
  state.preview = null;

  const run = ++runs.people;
  let people;
  try {
    people = await api.invoke('people');
  } catch (e) {
    people = { people: [], suggestions: [] };
  }
  if (run === runs.people) {
    state.people = { people: (people && people.people) || [], suggestions: (people && people.suggestions) || [] };
    rebuildLinks();
  }
  clearPeopleExtras();
  renderLoadPage();
  if (!state.batching) countAfterChange();

  const missing = (reply.owners_missing || [])[0];
  if (missing && !$('ownerDialog').open) {
    const entry = state.devices.find((d) => d.device && d.device.key === missing.key);
    askOwner(entry || { device: missing, owner: null });
  }
  if (!state.sources.length && FLOW_OF[state.screen] === 'exports') {
    state.showDone = false;
    show('noexport');
  }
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
    + esc(plural(mine.length, 'source', 'sources') + ', ' + Number(total).toLocaleString() + ' entries in all')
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
  let reply;
  try {
    reply = busyKey ? await busyWhile(busyKey, 'Removing…', work) : await work();
  } catch (e) {
    showError('startError', e);
    return;
  }
  state.offerRest = null;
  if (reply) await applyOpened(reply);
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
  const shared = masterRecords().reduce((n, r) => n + (r.shared || 0), 0);
  const note = $('recordNote');
  if (devices.length >= 2) {
    let text = 'Total counts each message once, with devices marked as yours combined. The same message can be on several devices, so the device columns add up to more than the total. Unique is what no other device has: removing that device would lose it.';
    if (shared > 0) {
      text += ' ' + Number(shared).toLocaleString() + (devices.length === 2 ? ' are on both devices.' : ' are on more than one device.');
    }
    note.innerHTML = '<p class="muted small">' + esc(text) + '</p>';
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
    const rs = records.filter((r) => r.kind === kind);
    if (rs.length) return rs.reduce((n, r) => n + (r.total || 0), 0);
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
    if (many) html += '<td><b>' + esc(num(kinds.reduce((n, k) => n + totalFor(k), 0))) + '</b></td>';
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
    if (many) html += '<td><b>' + esc(num(totalFor(kind))) + '</b></td>';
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
// Data: this Mac's card, its pulls, sharing of identical attachments, and the disk card.

state.mac = null;
state.macScan = null;
state.macChoice = { messages: true, attachments: true, whatsapp: true, calls: true, contacts: true };
state.pullCounts = {};
state.glanceFor = null;

async function loadMacStatus() {
  try {
    state.mac = await api.invoke('mac_status');
  } catch (e) {
    state.mac = null;
    showError('macError', e);
  }
  renderMac();
  renderSharing();
}

function glanceCell(label, value, tip) {
  const quiet = ['Not pulled', 'Counting…', 'Unknown'].includes(value);
  return '<div class="glance-cell"><span class="glance-label"' + (tip ? ' title="' + esc(tip) + '"' : '') + '>' + esc(label)
    + '</span><span class="glance-value' + (quiet ? ' muted' : '') + '">' + (value && value.html ? value.html : esc(value)) + '</span></div>';
}

// The Mac-pull record of a kind: the first with a copy whose source comes from a Mac pull.
function macRecord(kind) {
  return masterRecords().find((r) => r.kind === kind
    && (r.copies || []).some((c) => { const s = sourceAt(c.index); return s && s.pull_dir; })) || null;
}

function scanRow(key) {
  return (state.macScan || []).find((r) => r.key === key);
}

function macChosen(key) {
  if (!usable(scanRow(key)) || !state.macChoice[key]) return false;
  if (key === 'attachments') return macChosen('messages');
  return true;
}

function renderMac() {
  const mac = state.mac;
  if (!mac) {
    renderHistory();
    return;
  }
  const pulls = mac.pulls || [];
  const some = pulls.length > 0;
  const scanned = Array.isArray(state.macScan);
  const status = $('macStatus');
  let badge;
  let on;
  let text = '';
  let buttons = [];
  if (mac.access === 'no_messages') {
    badge = 'No Messages data on ' + thisComputer();
    on = false;
    text = 'Nothing to pull here. An iPhone or a copied backup still works.';
  } else if (mac.access === 'enabled') {
    badge = 'Access enabled';
    on = true;
    if (!some) text = scanned ? 'Choose what to pull. You can turn access off straight after.' : 'No data pulled yet.';
    buttons = scanned ? ['pull', 'check'] : ['scan'];
  } else {
    badge = 'Access not enabled';
    on = false;
    text = some
      ? 'Your last pull may be out of date: messages after it are not in it. Turn access back on to pull again.'
      : 'No data pulled yet. Turn on access to pull your messages, then you can turn it off again.';
    buttons = [some ? 'back' : 'how'];
  }
  status.textContent = badge;
  status.className = 'status ' + (on ? 'on' : 'off');
  $('macText').textContent = text;
  $('macText').hidden = !text;
  const enabled = mac.access === 'enabled';
  $('macPerms').hidden = mac.access === 'no_messages' || !words().privacy_settings;
  const info = $('macAccessInfo');
  info.hidden = !(enabled && some);
  info.title = 'You can turn access off now with Open Mac permissions: the pulled copy keeps working.';
  $('macRestart').hidden = mac.access !== 'not_enabled';
  $('macPullNote').hidden = !(enabled && !scanned);
  $('macTypes').hidden = !(enabled && scanned);
  $('macNotRead').hidden = !(enabled && scanned);
  if (enabled && scanned) renderMacTypes();

  const canPull = ['messages', 'whatsapp', 'calls'].some((k) => macChosen(k));
  const labels = {
    scan: '<button type="button" class="primary" data-mac="scan">Start a new pull</button>',
    check: '<button type="button" data-mac="scan">Check again</button>',
    pull: '<button type="button" class="primary" id="macPullBtn" data-mac="pull"' + (canPull && !state.macPulling ? '' : ' disabled') + '>Pull selected</button>',
    back: '<button type="button" class="primary" data-mac="fda">Turn access back on</button>',
    how: '<button type="button" class="primary" data-mac="fda">How to turn on access</button>',
  };
  $('macButtons').innerHTML = buttons.map((b) => labels[b]).join('');
  renderNav();
  renderHistory();
}

function renderMacTypes() {
  const draw = (row, opts) => {
    const off = !usable(row) || (row.key === 'attachments' && !state.macChoice.messages);
    const shown = { ...row, noAttachmentDetail: true };
    return typeRow(shown, { ...opts, off, disabled: off, checked: !off && state.macChoice[row.key], attr: 'data-choice' });
  };
  $('macTypes').innerHTML = groupedTypes(state.macScan, draw, {
    whatsappName: 'Messages',
    whatsappNote: 'May hold only part of your WhatsApp history. An iPhone backup usually holds more.',
  });
}

async function checkMac(button) {
  $('macError').hidden = true;
  if (button) {
    button.disabled = true;
    button.textContent = 'Looking at ' + thisComputer() + '…';
  }
  try {
    state.macScan = await api.invoke('mac_scan');
  } catch (e) {
    if (isBlockedRead(e)) {
      $('fdaDialog').showModal();
      await loadMacStatus();
    } else {
      showError('macError', e);
    }
  }
  renderMac();
}

async function pullFromMac() {
  $('macError').hidden = true;
  state.macPulling = true;
  renderNav();
  const btn = $('macPullBtn');
  if (btn) btn.disabled = true;
  $('macBar').style.width = '0%';
  $('macBar').parentElement.hidden = false;
  $('macProgress').textContent = 'Copying…';
  $('macProgress').hidden = false;
  const use = (k) => Boolean(state.macChoice[k]) && usable(scanRow(k));
  const choice = {
    messages: use('messages'), calls: use('calls'), contacts: use('contacts'), whatsapp: use('whatsapp'),
    attachments: use('messages') && use('attachments'),
  };
  let pull = null;
  try {
    pull = await api.invoke('mac_pull', { choice });
  } catch (e) {
    if (isBlockedRead(e)) {
      $('fdaDialog').showModal();
      loadMacStatus();
    } else {
      showError('macError', e);
    }
  }
  $('macBar').parentElement.hidden = true;
  $('macProgress').hidden = true;
  state.macPulling = false;
  renderNav();
  if (pull) {
    state.macScan = null;
    await loadMacStatus();
    await openPull(pull.dir);
  }
  shareNow();
  const again = $('macPullBtn');
  if (again) again.disabled = !['messages', 'whatsapp', 'calls'].some((k) => macChosen(k));
}

function onMacPullProgress(p) {
  const [done, total] = Array.isArray(p) ? p : [0, 0];
  const pct = total > 0 ? Math.min(100, (done / total) * 100) : 0;
  $('macBar').style.width = pct + '%';
  $('macProgress').textContent = done >= total ? 'Comparing with your last pull…' : 'Copied ' + fmtBytes(done) + ' of ' + fmtBytes(total);
}

async function openPull(dir) {
  $('macError').hidden = true;
  setLoading(true, 'mac');
  try {
    await applyOpened(await api.invoke('mac_open', { dir }));
    renderMac();
  } catch (e) {
    showError('macError', e);
  } finally {
    setLoading(false);
  }
}

function countCell(counts, key) {
  if (!counts) return 'Counting…';
  if (counts.error) return 'Unknown';
  if (counts[key] == null) return 'Not pulled';
  return Number(counts[key]).toLocaleString();
}

function renderGlance() {
  const el = $('macGlance');
  const pull = state.mac && state.mac.pulls && state.mac.pulls[0];
  if (!pull) {
    el.hidden = true;
    el.innerHTML = '';
    return;
  }
  const counts = state.pullCounts[pull.dir];
  el.hidden = false;
  el.innerHTML = glanceCell('Size', { html: sizeTip(pull.bytes) })
    + [['Messages', 'messages'], ['Attachments', 'attachments'], ['Calls', 'calls'], ['Contact names', 'contacts'], ['WhatsApp', 'whatsapp']]
      .map(([label, key]) => glanceCell(label, countCell(counts, key))).join('');
  if (!counts && state.glanceFor !== pull.dir) {
    state.glanceFor = pull.dir;
    fetchCounts(pull.dir).then(() => {
      state.glanceFor = null;
      renderGlance();
    });
  }
}

async function fetchCounts(dir) {
  try {
    const reply = await api.invoke('mac_pull_counts', { dir });
    state.pullCounts[dir] = reply && typeof reply === 'object' && Object.keys(reply).length ? reply : { error: 'No counts' };
  } catch (e) {
    state.pullCounts[dir] = { error: String(e) };
  }
}

function renderMacLines() {
  const pulls = (state.mac && state.mac.pulls) || [];
  const last = $('macLast');
  last.hidden = !pulls.length;
  last.innerHTML = pulls.length ? esc('Last pulled ' + fullDate(pulls[0].pulled_at)) + ' ' + ageMark(pulls[0].pulled_at) : '';
  renderGlance();
  const all = $('macSeeAll');
  all.hidden = !pulls.length;
  all.innerHTML = pulls.length ? pullsLink(pulls.length, 'mac') : '';
}

function renderPullTable() {
  const body = $('historyBody');
  const pulls = (state.mac && state.mac.pulls) || [];
  const mRec = macRecord('messages');
  const recs = { messages: mRec, calls: macRecord('calls'), whatsapp: macRecord('whatsapp') };
  const num = (n) => Number(n || 0).toLocaleString();
  let html = '<div class="table-scroll"><table class="pulls"><thead><tr><th>Pull</th><th>Pulled</th><th>Size</th><th>Messages</th>'
    + '<th>Attachments</th><th>Calls</th><th>Contact names</th><th>WhatsApp</th><th>Since the pull before</th><th></th></tr></thead><tbody>';
  if (recs.messages || recs.calls || recs.whatsapp) {
    const total = (r) => (r ? num(r.pulls_total) : '');
    const files = mRec ? num((mRec.copies || []).reduce((n, c) => n + (c.pull_adds_files || 0), 0)) : '';
    let extra = 0;
    const newest = pulls[0];
    for (const r of Object.values(recs)) {
      if (!r) continue;
      const copy = newest && (r.copies || []).find((c) => { const s = sourceAt(c.index); return s && s.pull_dir === newest.dir; });
      extra += Math.max(0, (r.pulls_total || 0) - (copy ? copy.entries || 0 : 0));
    }
    html += '<tr class="master-row"><td></td><td><b>Master</b></td><td></td><td><b>' + esc(total(recs.messages)) + '</b></td><td><b>' + esc(files)
      + '</b></td><td><b>' + esc(total(recs.calls)) + '</b></td><td></td><td><b>' + esc(total(recs.whatsapp)) + '</b></td><td colspan="2" class="muted small">'
      + esc(extra > 0 ? num(extra) + ' from previous pulls' : 'Nothing extra from previous pulls') + '</td></tr>';
  }
  pulls.forEach((pull, i) => {
    const counts = state.pullCounts[pull.dir];
    const before = pulls[i + 1] ? state.pullCounts[pulls[i + 1].dir] : null;
    const cells = ['messages', 'attachments', 'calls', 'contacts', 'whatsapp'].map((key) => {
      if (counts && counts.error) return '<td class="muted">Could not read</td>';
      if (!counts) return '<td class="muted">Counting…</td>';
      if (counts[key] == null) return '<td class="muted">Not pulled</td>';
      const now = counts[key];
      const was = before && !before.error ? before[key] : null;
      const diff = was == null ? 0 : now - was;
      let adds = 0;
      if (i > 0 && key !== 'contacts') {
        const rec = macRecord(key === 'attachments' ? 'messages' : key);
        const copy = rec && (rec.copies || []).find((c) => { const s = sourceAt(c.index); return s && s.pull_dir === pull.dir; });
        if (copy) adds = key === 'attachments' ? copy.pull_adds_files || 0 : copy.pull_adds || 0;
      }
      return '<td class="' + (diff > 0 ? 'more' : diff < 0 ? 'fewer' : '') + '">' + esc(num(now))
        + (diff ? ' <small class="diff">' + esc((diff > 0 ? '+' : '') + num(diff)) + '</small>' : '')
        + (adds ? ' <small class="adds">' + esc('adds ' + num(adds)) + '</small>' : '') + '</td>';
    }).join('');
    let since;
    if (i === pulls.length - 1) since = '<span class="muted">First pull</span>';
    else if (pull.changes) since = changeLine(pull.changes, 'mac');
    else since = '<span class="muted">Not compared</span>';
    const loaded = state.sources.some((s) => s.pull_dir === pull.dir);
    const d = esc(pull.dir);
    let acts = loaded
      ? '<span class="muted">Loaded</span> ' + actButton('unload:' + pull.dir, '<button type="button" class="link" data-unload-pull="' + d + '">Remove</button>')
      : actButton('add:' + pull.dir, '<button type="button" class="small" data-add-pull="' + d + '">Add</button>');
    acts += ' ' + actButton('del:' + pull.dir, '<button type="button" class="link" data-del-pull="' + d + '">Delete</button>');
    html += '<tr><td>' + (pulls.length - i) + '</td><td>' + esc(fullDate(pull.pulled_at)) + '</td><td>' + sizeTip(pull.bytes) + '</td>'
      + cells + '<td>' + since + '</td><td class="acts">' + acts + '</td></tr>';
  });
  body.innerHTML = html + '</tbody></table></div>';
  renderSharing();
}

async function countPulls() {
  const pulls = (state.mac && state.mac.pulls) || [];
  for (const pull of pulls) {
    if (state.pullCounts[pull.dir]) continue;
    await fetchCounts(pull.dir);
    if ($('historyDialog').open && state.historyOnly === 'mac') renderPullTable();
  }
}

async function deleteMacPull(dir) {
  const pulls = (state.mac && state.mac.pulls) || [];
  const pull = pulls.find((p) => p.dir === dir);
  if (!pull) return;
  const newer = pulls.find((p) => p.changes && p.changes.older_at === pull.pulled_at);
  const removed = newer ? newer.changes.removed || 0 : 0;
  let extra = '';
  if (removed === 1) extra = ' 1 message in this pull is not in the next one; it stays in the change log.';
  else if (removed > 1) extra = ' ' + Number(removed).toLocaleString() + ' messages in this pull are not in the next one; they stay in the change log.';
  const turn = state.mac.access !== 'enabled' ? 'turn access on and ' : '';
  const yes = await confirmAction({
    title: 'Delete the pull from ' + fullDate(pull.pulled_at) + '?',
    yes: 'Delete pull',
    text: 'This removes the ' + fmtBytes(pull.bytes) + ' copy from the app\'s storage. Messages on ' + thisComputer() + ' and exports you made are not touched. To get it back, '
      + turn + 'pull again. A new pull only holds what is on ' + thisComputer() + ' at that time, so anything deleted from Messages since will not come back.' + extra,
  });
  if (!yes) return;
  await busyWhile('del:' + dir, 'Deleting…', async () => {
    let reply = null;
    try {
      reply = await unloadPull(dir);
      await api.invoke('mac_delete', { dir });
    } catch (e) {
      showError('startError', e);
    }
    delete state.pullCounts[dir];
    if (reply) await applyOpened(reply);
    else await rereadOpened();
  });
  await loadMacStatus();
  shareNow();
}

function renderSharing() {
  const el = $('sharingLine');
  const mac = state.mac;
  const show = Boolean(mac && mac.sharing && (mac.pulls || []).length && $('historyDialog').open && state.historyOnly === 'mac');
  el.hidden = !show;
  if (!show) return;
  const result = '<span id="shareResult">' + esc(state.shareResult || '') + '</span>';
  if (mac.sharing.enabled) {
    const saved = mac.sharing.saved_bytes || 0;
    const text = saved > 0 ? 'Sharing identical attachments saves ' + sizeTip(saved) + '.' : esc('Identical attachments are shared to save space.');
    el.innerHTML = '<p class="small">' + text + ' <button type="button" class="link" id="shareCheck">Check files</button> '
      + '<button type="button" class="link" id="shareToggle">Turn off</button>' + result + '</p>';
  } else {
    el.innerHTML = '<p class="small">Every attachment keeps its own copy. <button type="button" class="link" id="shareToggle">Share identical attachments</button>' + result + '</p>';
  }
}

function setShareResult(text) {
  state.shareResult = text;
  const el = $('shareResult');
  if (el) el.textContent = text;
}

async function checkSharing(link) {
  link.disabled = true;
  setShareResult(' Checking…');
  try {
    const r = await api.invoke('mac_sharing_check');
    const damaged = (r && r.damaged) || [];
    const n = (r && r.checked) || 0;
    if (damaged.length) setShareResult(' ' + Number(damaged.length).toLocaleString() + ' files are damaged. Pull again to replace them.');
    else setShareResult(n === 1 ? ' 1 shared file checked, all intact.' : ' ' + Number(n).toLocaleString() + ' shared files checked, all intact.');
  } catch (e) {
    setShareResult(' ' + e);
  }
  link.disabled = false;
}

async function toggleSharing() {
  const sharing = state.mac && state.mac.sharing;
  if (!sharing) return;
  if (sharing.enabled) {
    let disk;
    try {
      disk = await api.invoke('disk_space');
    } catch (e) {
      return;
    }
    const free = (disk && disk.free) || 0;
    const saved = sharing.saved_bytes || 0;
    if (free < saved) {
      await confirmAction({ title: 'Not enough space to turn this off', notice: true, yes: 'OK',
        text: 'Separate copies need ' + fmtBytes(saved) + ', and ' + thisComputer() + ' has ' + fmtBytes(free) + ' free.' });
      return;
    }
    const yes = await confirmAction({ title: 'Give every attachment its own copy?', yes: 'Turn off sharing',
      text: 'This uses ' + fmtBytes(saved) + ' more space, and new pulls will take their full size. Nothing else changes.' });
    if (!yes) return;
    setShareResult(' Copying…');
  } else {
    setShareResult(' Sharing…');
  }
  try {
    await api.invoke('mac_sharing_set', { on: !sharing.enabled });
  } catch (e) {
    showError('startError', e);
  }
  state.shareResult = '';
  await loadMacStatus();
  renderDisk();
}

async function shareNow() {
  try {
    await api.invoke('mac_share');
    await loadMacStatus();
    await renderDisk();
  } catch (e) {
    // Sharing in the background is best effort.
  }
}

async function renderDisk() {
  const el = $('diskLine');
  let disk;
  try {
    disk = await api.invoke('disk_space');
  } catch (e) {
    el.hidden = true;
    return;
  }
  const free = (disk && disk.free) || 0;
  if (!free) {
    el.hidden = true;
    return;
  }
  const total = disk.total || 0;
  const used = disk.used_by_app || 0;
  const mac = state.mac || {};
  const withFiles = (mac.pulls || []).find((p) => p.attachments);
  const dbBytes = mac.database_bytes || 0;
  const prev = withFiles ? (withFiles.bytes || 0) - dbBytes : 0;
  const need = dbBytes + Math.max(0, (mac.attachments_bytes || 0) - prev);
  let level;
  let note;
  if (free < need + 5e9) {
    level = 'short';
    note = 'That\'s not enough for a new Mac pull with attachments (about ' + fmtBytes(need) + '), so you\'ll need to make some space first.';
  } else if (free < 60e9 + need) {
    level = 'tight';
    note = 'That\'s fine for a Mac pull, but a full iPhone copy with attachments can need up to 60 GB, so make some space first or copy messages only.';
  } else {
    level = 'fine';
    note = 'You\'re all good for new pulls.';
  }
  let html = '<div><b>' + esc(fmtBytes(free)) + '</b> free on ' + thisComputer() + '</div>';
  if (total > 0) {
    const others = Math.max(0, total - free - used);
    const pct = (b) => Math.min(100, (b / total) * 100).toFixed(2) + '%';
    html += '<div class="disk-bar level-' + level + '" role="img" aria-label="' + esc(fmtBytes(others) + ' used by other files, '
      + fmtBytes(used) + ' by this app, ' + fmtBytes(free) + ' free') + '"><span class="disk-others" style="width:' + pct(others)
      + '"></span><span class="disk-app" style="width:' + pct(used) + '"></span></div>';
  }
  html += '<div class="disk-note"><span class="dot level-' + level + '"></span>' + esc(note) + '</div>'
    + '<div class="muted small"><span class="key-app"></span>' + esc('This app is using ' + fmtBytes(used) + '.') + '</div>';
  el.innerHTML = html;
  el.hidden = false;
}

// ---------------------------------------------------------------------------------------------
// Data: the iPhone card and the iPhone copy screen.

let phones = [];
state.keepTypes = null;
state.phoneCounts = {};
state.backupBytes = {};
state.phoneAsking = new Set();
state.bytesAsking = new Set();

async function watchPhone() {
  if (state.watchingPhone || state.demo || state.screen === 'locked' || document.hidden || isCopying()) return;
  state.watchingPhone = true;
  let list;
  let failure = null;
  try {
    list = await api.invoke('list_phones');
  } catch (e) {
    // A failure counts as no phone, but its reason shows on the card: a service that is not
    // running never starts itself, so "No iPhone plugged in" would stay for good.
    list = [];
    failure = String(e);
  }
  state.watchingPhone = false;
  renderPhoneCard(Array.isArray(list) ? list : [], failure);
}

// Looking for a plugged-in phone runs from start-up on; a locked store never gets this far.
function startWatch() {
  watchPhone();
  setInterval(watchPhone, 4000);
}

function renderPhoneCard(list, failure) {
  const btn = $('srcPhone');
  btn.disabled = list.length === 0;
  btn.className = list.length ? 'primary' : '';
  if (!list.length) btn.textContent = 'No iPhone plugged in';
  else if (list.length === 1) btn.textContent = 'Pull from ' + ((list[0].info && list[0].info.name) || 'this iPhone');
  else btn.textContent = 'Choose from ' + list.length + ' iPhones';
  $('phoneHint').hidden = list.length > 0 || Boolean(failure);
  const why = $('phoneFailure');
  if (why.textContent !== (failure || '')) why.textContent = failure || '';
  why.hidden = !failure;
  state.phoneCount = list.length;
  renderNav();
}

function knownPhones() {
  const byKey = new Map();
  const note = (key, name, when, loaded) => {
    const was = byKey.get(key);
    if (!was) byKey.set(key, { key, name, when: when || null });
    else {
      if (loaded && name) was.name = name;
      if (when && (!was.when || when > was.when)) was.when = when;
    }
  };
  for (const e of historyEntries('iphone')) note(e.phone, e.name, e.scope === 'saved' ? e.when : null, false);
  for (const s of state.sources) {
    if (!s.backup_dir || !String(s.device_key || '').startsWith('iphone:')) continue;
    const device = state.devices.find((d) => d.device.key === s.device_key);
    note(s.device_key, device ? lastPart(device.device.label) : 'iPhone', null, true);
  }
  return [...byKey.values()].sort((a, b) => (b.when || '').localeCompare(a.when || ''));
}

function renderPhoneLines() {
  const finder = newestFinder();
  const known = knownPhones();
  const lines = [];
  const savedPulls = state.savedPulls || [];
  if (known.length > 1) {
    const loadedKeys = new Set(state.sources.filter((s) => s.backup_dir).map((s) => s.device_key));
    for (const p of known) {
      if (loadedKeys.has(p.key)) continue;
      lines.push(iconSpan('📱') + ' <b>' + esc(p.name || 'iPhone') + '</b>: '
        + (p.when ? esc('last pulled ' + fullDate(p.when)) + ' ' + ageMark(p.when) : 'not pulled by this app'));
    }
  } else if (savedPulls.length) {
    const when = savedPulls[0].info && savedPulls[0].info.finished_at;
    lines.push(esc('Last pulled ' + fullDate(when)) + ' ' + ageMark(when));
  } else if (!finder) {
    lines.push('Not pulled yet.');
  }
  if (finder) {
    let line = known.length > 1 ? esc(lastPart(finder.device.label)) + ': ' : '';
    line += savedPulls.length ? 'Also backed up on ' + thisComputer() : 'Last backup on ' + thisComputer();
    line += ' ' + esc(fullDate(finder.last_backup)) + ' ' + ageMark(finder.last_backup);
    if (finder.encrypted) {
      line += state.finderOpen === finder.dir ? ' Unlocked until you quit'
        : ' <button type="button" class="link" id="unlockFinder">Unlock this backup</button>';
    }
    lines.push(line);
  }
  const el = $('phoneLast');
  el.innerHTML = lines.filter(Boolean).join('<br>');
  el.hidden = !el.innerHTML;
  const n = historyEntries('iphone').length + undatedBackups().length;
  $('phoneSeeAll').hidden = n === 0;
  $('phoneSeeAll').innerHTML = n ? pullsLink(n, 'iphone') : '';
  renderPhoneGlance();
}

function renderPhoneGlance() {
  const el = $('phoneGlance');
  const withDir = state.sources.filter((s) => s.backup_dir);
  let keys = [...new Set(withDir.map((s) => s.device_key).filter((k) => String(k || '').startsWith('iphone:')))];
  if (!keys.length && withDir.length) keys = [null];
  if (!keys.length) {
    el.hidden = true;
    el.innerHTML = '';
    return;
  }
  const titled = keys.length > 1 || knownPhones().length > 1;
  const records = masterRecords();
  let html = '';
  for (const key of keys) {
    const mine = (s) => s && s.backup_dir && (key == null || s.device_key === key);
    let folder = null;
    const msgRec = records.find((r) => r.kind === 'messages');
    const pickCopy = (r) => (r.copies || []).find((c) => mine(sourceAt(c.index)));
    let copy = msgRec && pickCopy(msgRec);
    if (!copy) for (const r of records) if ((copy = pickCopy(r))) break;
    if (copy) folder = sourceAt(copy.index).backup_dir;
    else folder = withDir.find(mine).backup_dir;
    const savedId = state.savedDirs[folder];
    const saved = savedId && (state.savedPulls || []).find((p) => p.id === savedId);
    let finder = (state.found || []).find((f) => f.dir === folder);
    if (!finder && state.finderTemp === folder) finder = (state.found || []).find((f) => f.dir === state.finderOpen);
    const countsKey = folder + '|' + ((finder && finder.last_backup) || '');
    const sizeDir = finder ? finder.dir : folder;
    const counts = state.phoneCounts[countsKey];
    const row = (k) => (Array.isArray(counts) ? counts.find((r) => r.key === k) : null);
    const fromMaster = (kind) => {
      const r = records.find((x) => x.kind === kind);
      const c = r && (r.copies || []).find((x) => mine(sourceAt(x.index)));
      if (!c) return null;
      const share = (r.devices || []).find((d) => d.device === c.device);
      return share ? share.latest : null;
    };
    const value = (kind) => {
      const m = fromMaster(kind);
      if (m != null) return Number(m).toLocaleString();
      if (counts && counts.error) return 'Unknown';
      if (row(kind) && row(kind).error) return 'Unknown';
      if (!counts) return 'Counting…';
      if (row(kind)) return Number(row(kind).count || 0).toLocaleString();
      return 'Not pulled';
    };
    const attachments = () => {
      if (!counts) return 'Counting…';
      if (counts.error || (row('messages') && row('messages').error)) return 'Unknown';
      const a = row('attachments');
      return a ? Number((a.count || 0) - (a.attachments_missing || 0)).toLocaleString() : 'Not pulled';
    };
    let size;
    if (saved) size = glanceCell('Size', { html: sizeTip(saved.bytes) });
    else {
      const b = state.backupBytes[sizeDir];
      size = glanceCell('Backup size', b == null ? 'Counting…' : b === 0 ? 'Unknown' : { html: sizeTip(b) },
        'The whole backup on ' + thisComputer() + ', with everything from the phone, not only what this app reads.');
    }
    let head = '';
    if (titled) {
      const device = key && state.devices.find((d) => d.device.key === key);
      const phone = knownPhones().find((p) => p.key === key);
      head = '<div class="glance-title">' + iconSpan('📱') + ' <b>' + esc(device ? lastPart(device.device.label) : 'iPhone') + '</b>'
        + (phone && phone.when ? ' <span class="muted small">' + esc('last pulled ' + fullDate(phone.when)) + '</span> ' + ageMark(phone.when) : '') + '</div>';
    }
    html += '<div class="glance-block">' + head + '<div class="glance">' + size + glanceCell('Messages', value('messages'))
      + glanceCell('Attachments', attachments()) + glanceCell('Calls', value('calls')) + glanceCell('Contact names', value('contacts'))
      + glanceCell('WhatsApp', value('whatsapp')) + glanceCell('Voicemail', value('voicemail')) + '</div></div>';
    if (!counts && !state.phoneAsking.has(countsKey)) {
      state.phoneAsking.add(countsKey);
      api.invoke('backup_contents', { backupDir: folder, backup_dir: folder })
        .then((rows) => { state.phoneCounts[countsKey] = Array.isArray(rows) ? rows : []; })
        .catch((e) => { state.phoneCounts[countsKey] = { error: String(e) }; })
        .finally(() => { state.phoneAsking.delete(countsKey); renderPhoneGlance(); });
    }
    if (!saved && state.backupBytes[sizeDir] == null && !state.bytesAsking.has(sizeDir)) {
      state.bytesAsking.add(sizeDir);
      api.invoke('backup_bytes', { dir: sizeDir })
        .then((b) => { state.backupBytes[sizeDir] = Number(b) || 0; })
        .catch(() => { state.backupBytes[sizeDir] = 0; })
        .finally(() => { state.bytesAsking.delete(sizeDir); renderPhoneGlance(); });
    }
  }
  el.innerHTML = html;
  el.hidden = false;
}

async function scanPhones() {
  $('phoneError').hidden = true;
  $('phoneList').textContent = 'Looking for iPhones…';
  try {
    const list = await api.invoke('list_phones');
    phones = Array.isArray(list) ? list : [];
  } catch (e) {
    phones = [];
    showError('phoneError', e);
  }
  if (!phones.length) {
    $('phoneList').textContent = 'No iPhone found. Check the cable, unlock the phone, and tap Trust if it asks.';
    $('phoneChoices').hidden = true;
    return;
  }
  $('phoneList').innerHTML = phones.map((p, i) => {
    const info = p.info || {};
    const model = (info.model || '') + (info.ios_version ? ' · iOS ' + info.ios_version : '');
    return '<label class="phone-choice"><input type="radio" name="phonePick" value="' + i + '"' + (i === 0 ? ' checked' : '') + '> '
      + iconSpan('📱') + ' <b>' + esc(info.name || 'iPhone') + '</b> <span class="muted">' + esc(model) + '</span></label>';
  }).join('');
  renderPhoneChoices();
  $('phoneChoices').hidden = false;
}

function renderPhoneChoices() {
  const el = $('phoneChoices');
  if (el.dataset.drawn) return;
  el.dataset.drawn = '1';
  const radio = (name, value, title, text, checked) => '<label class="choice"><input type="radio" name="' + name + '" value="' + value + '"'
    + (checked ? ' checked' : '') + '><span><b>' + esc(title) + '</b><br><span class="muted small">' + esc(text) + '</span></span></label>';
  const box = (key, title, text) => '<label class="type-row"><input type="checkbox" data-keep="' + key + '" checked><b>' + esc(title)
    + '</b><span></span><span class="muted small">' + esc(text) + '</span></label>';
  el.innerHTML = '<div class="card"><h3>What should be copied?</h3>'
    + radio('mode', 'messages_only', 'Messages only', 'Text, reactions and contact names. No photos. Stops as soon as the messages arrive, and WhatsApp\'s if it is on the phone and ticked below: usually 3 to 15 minutes. If the phone encrypts its backups, the whole backup is copied.', true)
    + radio('mode', 'full', 'Messages and attachments', 'Includes photos, videos and files. The phone sends a full backup: allow 15 to 50 minutes depending on how full the phone is.', false)
    + '<h3>What to keep on ' + thisComputer() + '</h3><div class="type-list"><h4 class="type-group">From Apple\'s apps</h4>'
    + box('messages', 'Messages', 'iMessage, SMS and RCS') + box('calls', 'Calls', 'Phone and FaceTime, encrypted backups only')
    + box('voicemail', 'Voicemail', 'If the backup has it') + box('contacts', 'Contact names', 'To show names instead of numbers') + '</div>'
    + '<div class="type-list wa-block"><h4 class="type-group"><span class="swatch sw-whatsapp"></span>WhatsApp <span class="muted">Separate app</span></h4>'
    + box('whatsapp', 'Messages and calls', '') + '</div>'
    + '<p class="muted small">An iPhone can\'t say what it holds until it has been copied, so exact counts appear right after. The phone always sends its backup to ' + thisComputer() + '; anything not ticked is deleted as soon as the copy finishes.</p>'
    + '<h3>Afterwards</h3>'
    + radio('keep', 'no', 'One-time pull', 'Nothing is kept on ' + thisComputer() + '. The iPhone copy is deleted when you close the app or remove it from the sources. Your exports stay where you save them.', true)
    + radio('keep', 'yes', 'Save this pull', 'Keep it, dated, so you can export again later or compare it with a newer pull. Delete it any time under Manage pulls on Data.', false)
    + '<p class="muted small">The phone spends the first 1 to 3 minutes preparing before anything moves; that\'s normal. Either way, only what you ticked stays on ' + thisComputer() + '; everything else the phone sends is deleted when the copy finishes.</p>'
    + '<button type="button" id="startBackup" class="primary">Start copying</button></div>';
  el.addEventListener('change', () => {
    const t = keepTypes();
    $('startBackup').disabled = !(t.messages || t.whatsapp || t.calls || t.voicemail);
  });
  $('startBackup').addEventListener('click', () => startCopy());
}

function keepTypes() {
  const types = {};
  for (const key of ['messages', 'whatsapp', 'calls', 'voicemail', 'contacts']) {
    const box = document.querySelector('#phoneChoices [data-keep="' + key + '"]');
    types[key] = Boolean(box && box.checked);
  }
  return types;
}

function resetChecklist() {
  state.checklist = { prepared: false, files: false, messages: false, contacts: false };
  renderChecklist(false);
}

async function startCopy() {
  const picked = document.querySelector('#phoneList input[name="phonePick"]:checked');
  const phone = phones[picked ? Number(picked.value) : 0];
  if (!phone) return;
  const mode = (document.querySelector('#phoneChoices input[name="mode"]:checked') || {}).value || 'messages_only';
  $('phoneChoices').hidden = true;
  $('backupProgress').hidden = false;
  $('bpPhase').textContent = 'Starting…';
  $('bpDetail').textContent = '';
  $('bpBar').style.width = '0%';
  $('bpBar').parentElement.classList.add('indeterminate');
  resetChecklist();
  $('phoneError').hidden = true;
  renderNav();
  const keep = (document.querySelector('#phoneChoices input[name="keep"]:checked') || {}).value === 'yes';
  const types = keepTypes();
  state.keepTypes = types;
  try {
    const reply = await api.invoke('start_backup', { udid: phone.udid, mode, keep, types });
    if (keep) loadPulls();
    state.backupDir = keep ? null : reply.backup_dir;
    if (reply.encrypted) {
      $('backupProgress').hidden = true;
      renderNav();
      askPassword(reply.backup_dir, reply.device || null, true);
      return;
    }
    if (reply.note) window.alert(reply.note);
    $('backupProgress').hidden = true;
    renderNav();
    await openBackup(reply.backup_dir, reply.device || null, false);
  } catch (e) {
    showError('phoneError', e);
    $('phoneChoices').hidden = false;
  }
  $('backupProgress').hidden = true;
  renderNav();
}

function onBackupProgress(p) {
  if (!p || $('backupProgress').hidden) return;
  $('bpPhase').textContent = p.phase || 'Starting…';
  const done = p.bytes_done || 0;
  const est = p.bytes_total_est || 0;
  const bar = $('bpBar');
  bar.style.width = est > 0 ? Math.min(100, (done / est) * 100) + '%' : '0%';
  bar.parentElement.classList.toggle('indeterminate', !done || !est);
  const parts = [fmtDur(p.elapsed_s || 0) + ' elapsed'];
  if (done > 0) parts.push(fmtBytes(done) + (est > 0 ? ' of about ' + fmtBytes(est) : ''));
  if (p.eta_s != null) parts.push('about ' + fmtDur(p.eta_s) + ' left');
  $('bpDetail').textContent = parts.join(' · ');
  // A state once reached stays reached, also when a later report carries no numbers.
  const c = state.checklist || {};
  if (done > 0) c.prepared = true;
  if (String(p.phase || '').startsWith('Backup finished')) c.files = true;
  if (p.messages_received) c.messages = true;
  if (p.contacts_received) c.contacts = true;
  state.checklist = c;
  renderChecklist(done > 0);
}

function renderChecklist(moving) {
  const c = state.checklist || {};
  let list = $('bpChecklist');
  if (!list) {
    list = document.createElement('ul');
    list.id = 'bpChecklist';
    list.className = 'checklist';
    $('bpDetail').after(list);
  }
  const arrived = c.prepared;
  const item = (text, done, active) => '<li class="' + (done ? 'done' : active ? 'active' : '') + '">' + esc(text) + '</li>';
  list.innerHTML = item('Phone prepares the backup', c.prepared, !arrived)
    + item('Files copy to ' + thisComputer(), c.files, arrived && moving)
    + item('Messages database received', c.messages, arrived)
    + item('Contact names received', c.contacts, false);
}

// ---------------------------------------------------------------------------------------------
// Data: owners, backup passwords and the password lock.

state.finderOpen = null;
state.finderTemp = null;
let ownerFor = null;
let pwFor = null;

function askOwner(entry) {
  if (!entry || !entry.device) return;
  ownerFor = entry.device;
  const own = entry.owner;
  const mine = !own || own.mine;
  $('ownerBody').innerHTML = '<p>' + iconSpan(deviceEmoji(entry.device)) + ' ' + esc(entry.device.label) + '</p>'
    + '<p class="muted small">Asked when devices are combined. Messages sent from a device are attributed to its owner; only the person exporting reads as “Me”. Remembered on ' + thisComputer() + '.</p>'
    + '<label class="check"><input type="radio" name="ownerMine" value="yes"' + (mine ? ' checked' : '') + '> Mine <span class="muted">(the person exporting)</span></label>'
    + '<label class="check"><input type="radio" name="ownerMine" value="no"' + (mine ? '' : ' checked') + '> Someone else\'s</label>'
    + '<label class="field">Owner\'s name <input id="ownerName" type="text" autocomplete="off"></label>'
    + '<label class="field">Owner\'s numbers or emails, comma-separated (optional) <input id="ownerHandles" type="text" autocomplete="off" placeholder="+44 7700 900123, name@example.com"></label>';
  $('ownerName').value = own && !own.mine ? own.name || '' : '';
  $('ownerHandles').value = own && own.handles ? own.handles.join(', ') : '';
  $('ownerError').hidden = true;
  if (!$('ownerDialog').open) $('ownerDialog').showModal();
}

async function saveOwner() {
  const mine = (document.querySelector('input[name="ownerMine"]:checked') || {}).value !== 'no';
  const name = $('ownerName').value.trim();
  if (!mine && !name) {
    showError('ownerError', 'Enter the owner\'s name.');
    return;
  }
  const handles = $('ownerHandles').value.split(',').map((h) => h.trim()).filter(Boolean);
  const owner = { mine, name: mine ? name || 'Me' : name, handles };
  const button = $('ownerSave');
  button.disabled = true;
  try {
    const reply = await api.invoke('set_owner', { deviceKey: ownerFor.key, device_key: ownerFor.key, owner });
    $('ownerDialog').close();
    await applyOpened(reply);
  } catch (e) {
    showError('ownerError', e);
  } finally {
    button.disabled = false;
  }
}

function pwProgress(text, done, total) {
  $('pwStatus').textContent = text;
  const bar = $('pwProgress');
  bar.parentElement.hidden = false;
  bar.parentElement.classList.toggle('indeterminate', !total);
  bar.style.width = total ? Math.round((done / total) * 100) + '%' : '';
}

function onUnlockProgress(p) {
  if (!$('pwDialog').open || !Array.isArray(p)) return;
  const [step, done, total] = p;
  if (total > 0) pwProgress(step + ': ' + Number(done).toLocaleString() + ' of ' + Number(total).toLocaleString(), done, total);
  else pwProgress(step + '…', 0, 0);
}

function openPwDialog(status, keepOffered) {
  $('pwInput').value = '';
  $('pwError').hidden = true;
  $('pwProgress').parentElement.hidden = true;
  $('pwStatus').textContent = status;
  $('pwKeep').hidden = !keepOffered;
  if (!$('pwDialog').open) $('pwDialog').showModal();
  $('pwInput').focus();
}

function askPassword(dir, device, pull) {
  pwFor = { dir, device, pull, finder: false };
  openPwDialog('Unlocking takes a few seconds.', false);
}

function keepFinderBackup(finder) {
  pwFor = { dir: finder.dir, device: finder.device ? finder.device.info || null : null, pull: false, finder: true };
  const note = state.lock && state.lock.on ? 'It\'s encrypted by your Password lock.'
    : 'It isn\'t password protected any more. To lock it again, turn on Password lock.';
  $('pwKeep').innerHTML = '<label class="choice"><input type="radio" name="pwKeepPick" value="now" checked><span><b>Just unlock it now</b><br>'
    + '<span class="muted small">Nothing is kept. It stays unlocked until you quit, and you enter the password again next time.</span></span></label>'
    + '<label class="choice"><input type="radio" name="pwKeepPick" value="keep"><span><b>Don\'t ask for the backup password again</b><br>'
    + '<span class="muted small">' + esc('A private copy of the message files stays in this app and loads by itself. ' + note + ' To remove it, use Manage pulls or Reset.') + '</span></span></label>';
  openPwDialog('Your password is never stored, and your Finder backup is not changed.', true);
}

async function unlockBackup() {
  const target = pwFor;
  if (!target) return;
  const button = $('pwUnlock');
  button.disabled = true;
  $('pwError').hidden = true;
  pwProgress('Checking the password…', 0, 0);
  const password = $('pwInput').value;
  const args = { backupDir: target.dir, backup_dir: target.dir, password };
  try {
    if (target.finder) await unlockFinder(target, args);
    else {
      const folder = await api.invoke(target.pull ? 'unlock_pull' : 'unlock_folder', { ...args, types: state.keepTypes || null });
      $('pwInput').value = '';
      $('pwDialog').close();
      if (target.pull) loadPulls();
      if (state.fileBackups.has(target.dir)) state.fileBackups.add(folder);
      await openBackup(folder, target.device, false);
    }
  } catch (e) {
    $('pwStatus').textContent = '';
    showError('pwError', e);
  } finally {
    $('pwProgress').parentElement.hidden = true;
    button.disabled = false;
  }
}

async function unlockFinder(target, args) {
  const keep = (document.querySelector('input[name="pwKeepPick"]:checked') || {}).value === 'keep';
  const answer = await api.invoke(keep ? 'keep_backup' : 'unlock_folder', args);
  $('pwInput').value = '';
  setLoading(true, 'iphone');
  state.batching = true;
  const step = (name, i, n) => pwProgress('Loading ' + name + '…', i, n);
  try {
    if (keep) {
      await loadPulls();
      if ((state.savedPulls || []).some((p) => p.id === answer)) await loadSaved(answer, step);
    } else {
      await loadBackupApps(answer, target.device, step);
      state.finderOpen = target.dir;
      state.finderTemp = answer;
    }
    state.batching = false;
    setLoading(false);
    $('pwDialog').close();
    renderHistory();
    countAfterChange();
    renderDisk();
  } finally {
    state.batching = false;
    setLoading(false);
  }
}

function renderLock() {
  const btn = $('lockBtn');
  const lock = state.lock;
  btn.hidden = !lock || Boolean(state.demo) || state.screen === 'locked';
  if (!lock) return;
  btn.textContent = 'Password lock: ' + (lock.on ? 'On' : 'Off');
  const badge = $('lockBadge');
  badge.textContent = lock.on ? 'On' : 'Off';
  badge.className = 'status ' + (lock.on ? 'on' : 'off');
  $('lockInfoBody').innerHTML = lock.on
    ? '<p>Everything this app saves, including your Mac pulls and iPhone copies, is encrypted, and the app asks for your password each time it opens.</p>'
      + '<div class="actions"><button type="button" id="lockNow" class="primary">Lock now</button> <button type="button" id="lockOff" class="link">Turn off lock</button></div>'
    : '<p>Encrypts everything this app saves, including your Mac pulls and iPhone copies, and asks for a password each time the app opens.</p>'
      + '<div class="actions"><button type="button" id="lockTurnOn" class="primary">Turn on lock</button></div>';
}

function openLockDialog() {
  $('lockPw1').value = '';
  $('lockPw2').value = '';
  $('lockError').hidden = true;
  $('lockStatus').textContent = '';
  $('lockStatus').hidden = true;
  $('lockDialog').showModal();
}

async function turnOnLock() {
  $('lockError').hidden = true;
  const a = $('lockPw1').value;
  const b = $('lockPw2').value;
  if (a.length < 8) return showError('lockError', 'Use at least 8 characters.');
  if (a !== b) return showError('lockError', 'Those two passwords don\'t match.');
  const buttons = $('lockDialog').querySelectorAll('.dialog-actions button');
  buttons.forEach((x) => { x.disabled = true; });
  $('lockStatus').textContent = 'Moving your data into the encrypted store. With attachments this can take a few minutes.';
  $('lockStatus').hidden = false;
  try {
    await api.invoke('lock_enable', { password: a });
    $('lockPw1').value = '';
    $('lockPw2').value = '';
    location.reload();
  } catch (e) {
    $('lockStatus').hidden = true;
    showError('lockError', e);
  } finally {
    buttons.forEach((x) => { x.disabled = false; });
  }
}

async function unlockStore() {
  $('unlockError').hidden = true;
  const button = $('unlockBtn');
  button.disabled = true;
  try {
    await api.invoke('lock_unlock', { password: $('unlockPassword').value });
    $('unlockPassword').value = '';
    location.reload();
  } catch (e) {
    showError('unlockError', e);
  } finally {
    button.disabled = false;
  }
}

async function lockAction(kind) {
  if (kind === 'off') {
    $('lockInfoDialog').close();
    const yes = await confirmAction({ title: 'Turn off the password lock?', yes: 'Turn off lock',
      text: 'Your saved data moves out of the encrypted store and back to being protected only by ' + thisComputer() + '\'s login.' });
    if (!yes) return;
  }
  try {
    await api.invoke(kind === 'off' ? 'lock_disable' : 'lock_now');
    location.reload();
  } catch (e) {
    if ($('lockInfoDialog').open) $('lockInfoDialog').close();
    showError('startError', e);
  }
}

// ---------------------------------------------------------------------------------------------
// Data: pull history, saved pulls, Finder backups and change logs.

state.savedPulls = [];
state.pullUsage = null;
state.found = [];
state.foundError = null;
state.foldedDays = new Set();
state.historyOnly = 'mac';

async function loadPulls() {
  try {
    const reply = await api.invoke('list_pulls');
    state.savedPulls = (reply && reply.pulls) || [];
    state.pullUsage = (reply && reply.usage) || null;
  } catch (e) {
    state.savedPulls = [];
    state.pullUsage = null;
  }
  renderHistory();
  renderNav();
}

async function loadFound() {
  try {
    const reply = await api.invoke('find_backups');
    state.found = Array.isArray(reply) ? reply : [];
    state.foundError = null;
  } catch (e) {
    state.found = [];
    state.foundError = String(e);
  }
  renderHistory();
  renderNav();
}

function savedName(device) {
  if (!device) return 'iPhone';
  if (device.name) return device.name;
  if (device.model) return device.model.split(' (')[0];
  return 'iPhone';
}

function sameInstant(a, b) {
  const x = parseDate(a);
  const y = parseDate(b);
  return Boolean(x && y && x.getTime() === y.getTime());
}

function keptInStore(backup) {
  return (state.savedPulls || []).some((p) => sameInstant(p.info && p.info.finished_at, backup.last_backup));
}

function newestFinder() {
  let best = null;
  for (const f of state.found || []) {
    if (!f.last_backup || keptInStore(f)) continue;
    if (!best || parseDate(f.last_backup) > parseDate(best.last_backup)) best = f;
  }
  return best;
}

function undatedBackups() {
  return (state.found || []).filter((f) => !f.last_backup);
}

function finderWhat(f) {
  const parts = [];
  const ios = f.device && f.device.info && f.device.info.ios_version;
  if (ios) parts.push('iOS ' + ios);
  if (state.finderOpen === f.dir) parts.push('unlocked until you quit');
  else if (f.encrypted) parts.push('locked');
  else if (f.has_messages === false) parts.push('no Messages database');
  else parts.push('not encrypted');
  return esc('Backup on ' + thisComputer() + ', ' + parts.join(', '));
}

function macWhat(p) {
  const parts = [];
  if (!p.has_messages) parts.push(esc('no Messages'));
  else parts.push(esc(p.attachments ? 'Messages with attachments' : 'Messages, no attachments'));
  if (p.has_whatsapp) parts.push('WhatsApp, ' + partialTag());
  parts.push(p.has_calls ? 'calls' : 'no calls');
  if (p.has_contacts === false) parts.push('no contact names');
  return esc(fmtBytes(p.bytes) + ', ') + parts.join(', ');
}

function historyEntries(device) {
  const mac = ((state.mac && state.mac.pulls) || []).map((p, i, all) => ({
    device: 'mac', icon: '💻', name: computerAtStart(), when: p.pulled_at, what: macWhat(p), scope: 'mac',
    number: all.length - i, changes: p.changes ? [p.changes] : [], first: i === all.length - 1, dir: p.dir,
  }));
  const saved = (state.savedPulls || []).map((p, i, all) => {
    const dev = (p.info && p.info.device) || {};
    const apps = p.messages && p.whatsapp ? 'Messages + WhatsApp' : p.whatsapp ? 'WhatsApp' : 'Messages';
    return {
      device: 'iphone', icon: '📱', name: savedName(dev), when: p.info && p.info.finished_at,
      what: esc(apps + ', ' + fmtBytes(p.own_bytes) + ' of its own'), scope: 'saved', changes: p.changes || [],
      first: i === all.length - 1, phone: dev.udid ? 'iphone:' + dev.udid : 'saved:' + p.id, savedId: p.id, bytes: p.own_bytes,
    };
  });
  const finder = (state.found || []).filter((f) => f.last_backup && !keptInStore(f)).map((f) => ({
    device: 'iphone', icon: '📱', name: lastPart(f.device && f.device.label), when: f.last_backup, what: finderWhat(f),
    scope: 'finder', changes: [], first: false, phone: f.device && f.device.key, foundDir: f.dir, encrypted: f.encrypted,
  }));
  const phoneEntries = saved.concat(finder).sort((a, b) => String(b.when || '').localeCompare(String(a.when || '')));
  const perPhone = {};
  for (const e of phoneEntries) perPhone[e.phone] = (perPhone[e.phone] || 0) + 1;
  const seen = {};
  for (const e of phoneEntries) {
    e.number = perPhone[e.phone] - (seen[e.phone] || 0);
    seen[e.phone] = (seen[e.phone] || 0) + 1;
  }
  let all = mac.concat(phoneEntries);
  if (device) all = all.filter((e) => e.device === device);
  return all.sort((a, b) => (parseDate(b.when) || 0) - (parseDate(a.when) || 0));
}

function historyDay(iso) {
  const d = parseDate(iso);
  if (!d) return '';
  const month = d.toLocaleDateString(undefined, { month: 'long' });
  const year = d.getFullYear() !== new Date().getFullYear() ? ' ' + d.getFullYear() : '';
  return d.getDate() + ' ' + month + year;
}

function historyList(entries, full) {
  const days = [];
  for (const e of entries) {
    const day = historyDay(e.when);
    if (!days.length || days[days.length - 1].day !== day) days.push({ day, items: [] });
    days[days.length - 1].items.push(e);
  }
  return days.map(({ day, items }) => {
    const folded = state.foldedDays.has(day);
    let html = '<div class="history-day"><button type="button" class="day-head" data-day="' + esc(day) + '" aria-expanded="' + !folded + '">'
      + (folded ? '▸' : '▾') + ' ' + esc(day) + ' <span class="muted">' + esc(items.length === 1 ? '1 pull' : items.length + ' pulls') + '</span></button>';
    if (!folded) html += items.map((e) => historyItem(e, full)).join('');
    return html + '</div>';
  }).join('');
}

function loadedPhoneDir(entry) {
  let folder = entry.foundDir;
  if (entry.scope === 'finder' && state.finderOpen === entry.foundDir) folder = state.finderTemp;
  const hit = state.sources.find((s) => {
    if (!s.backup_dir) return false;
    if (entry.scope === 'saved') return state.savedDirs[s.backup_dir] === entry.savedId;
    return s.backup_dir === folder;
  });
  return hit ? hit.backup_dir : null;
}

function iphoneAdds(entry) {
  const dir = loadedPhoneDir(entry);
  if (!dir) return '';
  const parts = [];
  for (const r of masterRecords()) {
    const firstOf = {};
    for (const c of r.copies || []) {
      if (!(c.device in firstOf)) firstOf[c.device] = c.index;
      const s = sourceAt(c.index);
      if (!s || s.backup_dir !== dir || firstOf[c.device] === c.index || !(c.device_adds > 0)) continue;
      parts.push(Number(c.device_adds).toLocaleString() + ' ' + (KIND_NAMES[r.kind] || r.kind));
    }
  }
  return parts.length ? 'Adds ' + parts.join(', ') : '';
}

function historyItem(e, full) {
  const time = parseDate(e.when) ? parseDate(e.when).toLocaleTimeString(undefined, { timeStyle: 'short' }) : '';
  let html = '<div class="history-item"><div><b>' + esc(time) + ' ' + iconSpan(e.icon) + ' ' + esc(e.name + ', pull ' + e.number) + '</b></div>'
    + '<div class="muted small">' + e.what + '</div>';
  if (!full) return html + '</div>';
  if (e.scope !== 'finder') {
    if (e.changes.length) {
      for (const c of e.changes) {
        const label = e.changes.length > 1 ? (c.kind === 'whatsapp' ? 'WhatsApp' : 'Messages') : '';
        html += '<div class="small">' + changeLine(c, e.scope, label) + '</div>';
      }
    } else {
      html += '<div class="muted small">' + (e.first ? 'First pull, nothing to compare with yet' : 'Not compared') + '</div>';
    }
  }
  const adds = iphoneAdds(e);
  if (adds) html += '<div class="adds small">' + esc(adds) + '</div>';
  const dir = loadedPhoneDir(e);
  let acts = '';
  if (dir) {
    acts += '<span class="muted">Loaded</span> ' + actButton('unload:' + dir, '<button type="button" class="link" data-unload-backup="' + esc(dir) + '">Remove</button>');
  } else if (e.scope === 'saved') {
    acts += actButton('add:' + e.savedId, '<button type="button" class="small" data-add-saved="' + esc(e.savedId) + '">Add</button>');
  } else {
    acts += actButton('add:' + e.foundDir, '<button type="button" class="small" data-add-finder="' + esc(e.foundDir) + '">Add</button>');
  }
  if (e.scope === 'saved') acts += ' ' + actButton('del:' + e.savedId, '<button type="button" class="link" data-del-saved="' + esc(e.savedId) + '">Delete</button>');
  return html + '<div class="history-acts">' + acts + '</div></div>';
}

function renderHistory() {
  const entries = historyEntries();
  const list = $('historyList');
  if (!entries.length) list.innerHTML = '<p class="muted small">No pulls yet. Each pull appears here.</p>';
  else list.innerHTML = '<button type="button" id="viewTable" class="small">View as table</button>' + historyList(entries, false);
  $('historyPanel').hidden = Boolean(state.demo);
  if ($('historyDialog').open) redrawPulls();
  renderMacLines();
  renderPhoneLines();
}

function openHistory(mode) {
  state.historyOnly = mode;
  $('historyTitle').innerHTML = iconSpan(mode === 'mac' ? '💻' : '📱') + ' ' + esc(mode === 'mac' ? 'Pulls from ' + thisComputer() : 'iPhone pulls and backups');
  const dialog = $('historyDialog');
  dialog.classList.toggle('wide', true);
  $('historyNote').textContent = mode === 'mac'
    ? 'Each pull is compared with the one below it. Green is more than that pull, amber is fewer. Master counts ' + thisComputer() + '\'s pulls only. Adds is what only that pull brings to it.'
    : '';
  $('historyBody').innerHTML = '';
  state.shareResult = '';
  if (!dialog.open) dialog.showModal();
  if (mode === 'mac') {
    renderPullTable();
    countPulls();
  } else {
    renderIphoneCopies();
  }
  renderSharing();
}

function renderIphoneCopies() {
  const entries = historyEntries('iphone');
  let html = historyList(entries, true);
  for (const f of undatedBackups()) {
    html += '<div class="history-item"><div><b>' + esc(lastPart(f.device && f.device.label) + ', date unknown') + '</b></div>'
      + '<div class="muted small">' + finderWhat(f) + '</div><div class="history-acts">'
      + actButton('add:' + f.dir, '<button type="button" class="small" data-add-finder="' + esc(f.dir) + '">Add</button>') + '</div></div>';
  }
  $('historyBody').innerHTML = html || '<p class="muted">No iPhone pulls or backups yet.</p>';
  const notes = [];
  const usage = state.pullUsage;
  if (usage && usage.pulls) {
    notes.push(usage.pulls === 1
      ? '1 saved pull takes ' + fmtBytes(usage.stored_bytes) + ' on ' + thisComputer() + ' (' + fmtBytes(usage.separate_copies_bytes) + ' as separate copies). Each file is kept once and checked whenever a pull is opened.'
      : usage.pulls + ' saved pulls take ' + fmtBytes(usage.stored_bytes) + ' on ' + thisComputer() + ' (' + fmtBytes(usage.separate_copies_bytes) + ' as separate copies). Each file is kept once and checked whenever a pull is opened.');
  }
  if ((state.found || []).length) notes.push('Older backups can hold messages that are no longer on the phone. Add several copies of the same phone to compare them.');
  if (entries.some((e) => iphoneAdds(e))) notes.push('Adds is what only that copy brings, compared with newer copies of the phone.');
  const kept = [];
  for (const r of masterRecords()) {
    for (const share of r.devices || []) {
      const hasBackup = (r.copies || []).some((c) => c.device === share.device && sourceAt(c.index) && sourceAt(c.index).backup_dir);
      if (share.kept_from_logs > 0 && hasBackup) kept.push(Number(share.kept_from_logs).toLocaleString() + ' ' + (KIND_NAMES[r.kind] || r.kind));
    }
  }
  if (kept.length) notes.push('Change logs also keep ' + kept.join(', ') + ' that no loaded copy of the phone holds.');
  if (state.foundError) notes.push(state.foundError);
  notes.push('One-time iPhone pulls are not kept, so they are not listed.');
  $('historyNote').textContent = notes.join(' ');
}

async function unloadBackup(dir) {
  const mine = state.sources.filter((s) => s.backup_dir === dir).sort((a, b) => b.index - a.index);
  if (!mine.length) return;
  const q = dir === state.backupDir
    ? { title: 'Delete this iPhone copy?', yes: 'Delete copy',
      text: 'It was a one-time pull, so removing it deletes it from ' + thisComputer() + '. To get it back, connect the iPhone and copy it again.' }
    : { title: 'Remove this copy from Loaded?', yes: 'Remove from Loaded',
      text: 'Everything from this copy leaves Loaded. Nothing is deleted, so Add puts it back without pulling again.' };
  if (!await confirmAction(q)) return;
  let reply = null;
  try {
    await busyWhile('unload:' + dir, 'Removing…', async () => {
      for (const s of mine) reply = await api.invoke('remove_source', { index: s.index });
    });
  } catch (e) {
    showError('startError', e);
  }
  state.offerRest = null;
  if (reply) await applyOpened(reply);
  renderMac();
}

async function addSavedPull(id, button) {
  button.disabled = true;
  button.textContent = 'Adding…';
  button.classList.add('working');
  try {
    const opened = await api.invoke('open_pull', { id });
    state.savedDirs[opened.backup_dir] = id;
    state.backupDir = null;
    $('historyDialog').close();
    await openBackup(opened.backup_dir, opened.device || null, false);
  } catch (e) {
    if ($('historyDialog').open) $('historyDialog').close();
    showError('startError', e);
  } finally {
    button.textContent = 'Add';
    button.disabled = false;
    button.classList.remove('working');
  }
}

async function deleteSavedPull(id) {
  const pull = (state.savedPulls || []).find((p) => p.id === id);
  if (!pull) return;
  const yes = await confirmAction({
    title: 'Delete the saved pull from ' + fullDate(pull.info && pull.info.finished_at) + '?',
    yes: 'Delete pull',
    text: 'This frees ' + fmtBytes(pull.own_bytes) + '. Exports you made are kept, and anything other saved pulls share stays. To get it back, connect the iPhone and copy it again. A new copy only holds what is on the phone at that time, so anything deleted since will not come back.',
  });
  if (!yes) return;
  try {
    await api.invoke('delete_pull', { id });
  } catch (e) {
    showError('startError', e);
  }
  // The command closes the sources read from the pull: take the workspace as it is now.
  await rereadOpened();
  await loadPulls();
}

function ageMark(iso) {
  const d = parseDate(iso);
  if (!d) return '';
  const today = new Date();
  const a = Date.UTC(d.getFullYear(), d.getMonth(), d.getDate());
  const b = Date.UTC(today.getFullYear(), today.getMonth(), today.getDate());
  const days = Math.max(0, Math.round((b - a) / 86400000));
  let level = 'fresh';
  let tip = 'Recent';
  if (days > 30) {
    level = 'stale';
    tip = 'Over a month old: newer messages are not in it';
  } else if (days > 7) {
    level = 'aging';
    tip = 'Over a week old';
  }
  const text = days === 0 ? 'today' : days === 1 ? 'yesterday' : days + ' days ago';
  return '<span class="age age-' + level + '" title="' + esc(tip) + '"><span class="dot"></span>' + esc(text) + '</span>';
}

function pullsLink(n, mode) {
  return '<button type="button" class="link small" data-history="' + mode + '">' + esc(n === 1 ? 'Manage this pull' : 'Manage ' + n + ' pulls') + '</button>';
}

function shortDate(iso) {
  const d = parseDate(iso);
  return d ? d.toLocaleDateString(undefined, { dateStyle: 'medium' }) : '';
}

function changeLine(c, scope, label) {
  const parts = [];
  if (c.removed > 0) parts.push(Number(c.removed).toLocaleString() + ' no longer here');
  if (c.changed > 0) parts.push(Number(c.changed).toLocaleString() + ' changed');
  if (c.added > 0) parts.push(Number(c.added).toLocaleString() + ' new');
  const text = (label ? label + ': ' : '') + (parts.length ? parts.join(', ') : 'no changes') + ' since ' + shortDate(c.older_at);
  if (c.removed > 0 || c.changed > 0) {
    return '<button type="button" class="link small' + (c.removed > 0 ? ' alert-link' : '') + '" data-log="' + esc(c.id)
      + '" data-scope="' + esc(scope) + '">' + esc(text) + '</button>';
  }
  return '<span class="muted small">' + esc(text) + '</span>';
}

async function openLog(scope, id) {
  let log;
  try {
    log = await api.invoke('change_log', { scope, id });
  } catch (e) {
    showError('startError', e);
    return;
  }
  const removed = log.removed || [];
  const changed = log.changed || [];
  const messages = removed.length === 1 ? '1 message' : count(removed.length, 'message', 'messages');
  $('logTitle').textContent = 'Changes since ' + fullDate(log.older_at);
  const line = (m) => '<div class="log-item"><div class="muted small">' + esc([m.chat_title, fullDate(m.date), m.sender_label].join(', ')) + '</div>'
    + (m.text ? '<div>' + esc(m.text) + '</div>' : '<div class="muted">(no text)</div>');
  let html = '<p>' + esc('In the pull from ' + fullDate(log.newer_at) + ': ' + messages + ' no longer here, ' + Number(changed.length).toLocaleString()
    + ' changed, ' + Number(log.added || 0).toLocaleString() + ' new.') + '</p>'
    + '<p class="muted small">Compared automatically when the pull was taken. “No longer here” means a message was in the earlier pull and is not in this one: it may have been deleted, or the device may simply no longer keep it. A message sent and removed between two pulls appears in neither.</p>';
  if (removed.length) {
    html += '<h3>No longer here</h3>' + removed.slice(0, 500).map((m) => line(m)
      + (m.attachments && m.attachments.length ? '<div class="small">' + esc('Attachments: ' + m.attachments.join(', ')) + '</div>' : '') + '</div>').join('');
  }
  if (changed.length) {
    html += '<h3>Changed</h3>' + changed.slice(0, 500).map((m) => line(m)
      + '<div class="small">' + esc('The earlier pull ' + (m.differences || []).join('; ')) + '</div></div>').join('');
  }
  if (removed.length > 500 || changed.length > 500) html += '<p class="muted small">Showing the first 500 of each. Exports include them all.</p>';
  html += '<p><button type="button" class="link" id="logDelete">Delete this change log</button></p>';
  $('logBody').innerHTML = html;
  $('logDelete').addEventListener('click', async () => {
    $('logDialog').close();
    const yes = await confirmAction({ title: 'Delete this change log?', yes: 'Delete log',
      text: 'The ' + messages + ' it keeps will be gone from this app unless a pull still holds them, and they will no longer appear in exports. A new pull cannot bring them back if they are no longer on the device.' });
    if (!yes) return;
    try {
      await api.invoke('change_log_delete', { scope, id });
    } catch (e) {
      showError('startError', e);
      return;
    }
    loadMacStatus();
    loadPulls();
  });
  if (!$('logDialog').open) $('logDialog').showModal();
}

// ---------------------------------------------------------------------------------------------
// Data: copied files and backups, and what an iPhone copy holds.

state.backup = null;

const FILE_KINDS = [
  { key: 'messages', icon: '💻', name: 'Messages from a Mac', line: 'A copy of the Messages database, a file called chat.db.', button: 'Choose file', id: 'pickDb', title: 'Choose a chat.db file', kind: 'chat_db_file' },
  { key: 'backup', icon: '📱', name: 'iPhone backup', line: 'A backup folder made by Finder or iTunes, encrypted or not. Shows what it holds before you load it.', button: 'Choose folder', id: 'pickBackup' },
  { key: 'calls', icon: '💻', name: 'Calls from a Mac', line: 'A copy of the call history, a file called CallHistory.storedata.', button: 'Choose file', id: 'pickCallsFile', title: 'Choose CallHistory.storedata', kind: 'call_history' },
  { key: 'whatsapp', icon: '💻', name: 'WhatsApp from another Mac', line: 'A copy of its database, a file called ChatStorage.sqlite. May hold only part of the history.', button: 'Choose file', id: 'pickWaFile', title: 'Choose ChatStorage.sqlite', kind: 'whatsapp_file' },
];

const goTo = (where) => ({ goto: where });
const FIND_HELP = {
  messages: { title: 'Find a copy of your Messages', intro: 'For the messages on ' + thisComputer() + ', ' + computerAtStart() + ' above is easier. This is for a copy from another Mac, or one you made yourself.', choose: 'Choose file', place: 'Messages/chat.db',
    steps: [goTo('~/Library/Messages'), 'Copy <code>chat.db</code> to a folder of your own, like your Desktop. Copy <code>chat.db-wal</code> and <code>chat.db-shm</code> with it if they are there, because recent messages can be in them.', 'For photos and files, copy the <code>Attachments</code> folder into the same place.', 'Choose the <code>chat.db</code> you copied.'] },
  backup: { title: 'Find an iPhone backup', intro: 'Backups made by Finder or iTunes are kept in one place. Older ones can hold messages that are no longer on the phone.', choose: 'Choose folder', place: 'Application Support/MobileSync/Backup',
    steps: [goTo('~/Library/Application Support/MobileSync/Backup'), 'Each folder in there is one backup, with a long name of letters and numbers. Date Modified tells you which is the latest.', 'Choose that whole folder. If the backup is encrypted, the app asks for its backup password.'] },
  calls: { title: 'Find a copy of your calls', intro: 'For the calls on ' + thisComputer() + ', ' + computerAtStart() + ' above is easier. A Mac keeps recent calls only.', choose: 'Choose file', place: 'Application Support/CallHistoryDB/CallHistory.storedata',
    steps: [goTo('~/Library/Application Support/CallHistoryDB'), 'Copy <code>CallHistory.storedata</code> to a folder of your own, with its <code>-wal</code> and <code>-shm</code> files if they are there.', 'Choose the <code>CallHistory.storedata</code> you copied.'] },
  whatsapp: { title: 'Find a WhatsApp database', intro: computerAtStart() + ' above can pull its own WhatsApp. This is for a copy from another Mac. It may hold only part of the history and no photos or videos, so an iPhone backup is the better source.', choose: 'Choose file', place: 'Group Containers/group.net.whatsapp.WhatsApp.shared/ChatStorage.sqlite',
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
    return '<li>In Finder, choose Go, then Go to Folder, and paste <code>' + esc(s.goto) + '</code> <button type="button" class="small" data-copy="'
      + esc(s.goto) + '">Copy</button></li>';
  }).join('');
  const lib = state.info && state.info.mac_library;
  $('findBody').innerHTML = '<p>' + esc(help.intro) + '</p><ol>' + steps + '</ol>'
    + '<p class="muted small">' + esc(showInFiles()) + ' looks on ' + thisComputer() + ' only. On another Mac or a drive, look in the same place there.</p>'
    + '<p id="findNothing" class="warn-text small" hidden>Nothing at that address on ' + thisComputer() + '.</p>'
    + '<div class="actions"><button type="button" class="primary" data-choose="' + key + '">' + esc(help.choose) + '</button>'
    + (lib ? '<button type="button" data-reveal="' + key + '">' + esc(showInFiles()) + '</button>' : '') + '</div>';
  if (!$('findDialog').open) $('findDialog').showModal();
}

async function revealPlace(key) {
  const lib = String(state.info.mac_library).replace(/\/?Messages\/?$/, '/');
  let shown = false;
  try {
    shown = await api.invoke('reveal', { path: lib + FIND_HELP[key].place });
  } catch (e) {
    shown = false;
  }
  $('findNothing').hidden = shown !== false;
}

async function openBackup(dir, device, pull) {
  let apps;
  try {
    apps = await api.invoke('backup_apps', { backupDir: dir, backup_dir: dir });
  } catch (e) {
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
  $('macPerms').addEventListener('click', () => api.invoke('open_privacy_settings').catch(() => {}));
  $('openSettings').addEventListener('click', () => api.invoke('open_privacy_settings').catch(() => {}));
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
  $('lockBtn').addEventListener('click', () => {
    renderLock();
    $('lockInfoDialog').showModal();
  });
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
