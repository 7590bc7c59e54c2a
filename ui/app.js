// The interface. Plain page script sharing one global scope with api.js and country-codes.js.
// Every value that goes into markup passes through esc(); texts go in through textContent.
'use strict';

// ---------------------------------------------------------------------------------------------
// Interface shell: state, screens and flows, the busy rule, dialogs, helpers and start-up.

const state = {
  info: null,
  screen: 'load',
  sources: [],
  chats: [],
  devices: [],
  added: new Set(),
  stats: null,
  statsError: null,
  people: null,
  mergePairs: [],
  dismissed: new Set(),
  nicknames: {},
  links: [],
  linkPick: new Set(),
  personOpen: null,
  personSamples: {},
  personDays: {},
  photos: {},
  tab: 'people',
  sampleTab: 'pdf',
  picked: new Set(),
  selected: new Set(),
  excludedServices: new Set(),
  preview: null,
  preset: null,
  earlier: null,
  exportPct: null,
  exportFolder: null,
  savedExports: [],
  savedOpen: null,
  savedBase: null,
  backupDir: null,
  phoneCount: 0,
  demo: null,
};

const FLOW_OF = {
  locked: 'load',
  load: 'load',
  phone: 'load',
  manage: 'manage',
  read: 'read',
  export: 'exports',
  done: 'exports',
  noexport: 'exports',
};

function $(id) {
  return document.getElementById(id);
}

function show(name) {
  for (const el of document.querySelectorAll('.screen')) el.hidden = el.id !== 'screen-' + name;
  state.screen = name;
  if (FLOW_OF[name] !== 'load') state.added = new Set();
  if (name === 'export') state.showDone = false;
  if (name === 'load' || name === 'manage') renderLoadPage();
  else if (name === 'export') renderExportPage();
  else if (name === 'read') renderRead();
  renderNav();
}

function goExports() {
  if (state.showDone) return show('done');
  if (!state.sources.length) return show('noexport');
  const missing = state.devices.find((d) => !d.owner);
  if (missing) return askOwner(missing);
  show('export');
}

function ownerMissing() {
  return state.devices.some((d) => !d.owner);
}

function hasSaved() {
  return Boolean((state.mac && state.mac.pulls && state.mac.pulls.length)
    || (state.savedPulls && state.savedPulls.length)
    || (state.found && state.found.length));
}

function dataStatus(n) {
  let loaded = '';
  if (!n) loaded = hasSaved() ? 'Saved data, none loaded' : '';
  else if (ownerMissing()) loaded = 'Whose device?';
  else if (state.stats) loaded = count(state.stats.entries || 0, 'entry', 'entries') + ' loaded';
  else loaded = count(n, 'source', 'sources') + ' loaded';

  if (state.loadingNow) return 'Loading…';
  if (state.macPulling) return 'Copying from this Mac';
  if (isCopying()) return 'Copying from iPhone';
  if (loaded && (ownerMissing() || !state.phoneCount)) return loaded;
  if (state.demo) return 'Sample data';
  if (state.phoneCount > 1) return count(state.phoneCount, 'iPhone', 'iPhones') + ' plugged in';
  if (state.phoneCount === 1) return 'iPhone plugged in';
  const access = state.mac && state.mac.access;
  if (access === 'enabled') return 'This Mac ready';
  if (access === 'not_enabled') return 'Mac access off';
  return 'Nothing connected';
}

function peopleStatus(n, matches) {
  if (!n) return 'Nothing loaded';
  if (matches) return count(matches, 'possible match', 'possible matches');
  const groups = state.people ? peopleGroups().groups.length : 0;
  if (groups) return count(groups, 'person', 'people');
  return 'No people found';
}

function readStatus(n) {
  if (!n) return 'Load data first';
  if (state.read && state.read.title) return state.read.title;
  return 'Pick someone to read';
}

function exportStatus(n) {
  if (state.exporting) return 'Exporting ' + (state.exportPct || 0) + '%';
  if (!n) return 'Load data first';
  if (state.selected.size) return count(state.selected.size, 'conversation picked', 'conversations picked');
  if (state.savedExports.length) return count(state.savedExports.length, 'saved export', 'saved exports');
  if (state.exportFolder) return 'Last export saved';
  return 'Nothing picked yet';
}

function isCopying() {
  const card = $('backupProgress');
  return Boolean(card && !card.hidden);
}

function renderNav() {
  const n = state.sources.length;
  const busy = isCopying() || Boolean(state.exporting);
  const current = FLOW_OF[state.screen];
  const matches = n && state.people ? openSuggestions().length : 0;
  const locked = state.screen === 'locked';
  const lines = {
    load: [dataStatus(n), n > 0 && ownerMissing()],
    manage: [peopleStatus(n, matches), n > 0 && matches > 0],
    read: [readStatus(n), false],
    exports: [exportStatus(n), false],
  };
  for (const button of document.querySelectorAll('nav .flow')) {
    const flow = button.dataset.flow;
    const [line, alert] = lines[flow];
    const status = button.querySelector('.flow-status');
    status.textContent = line;
    status.classList.toggle('alert', alert);
    button.title = line;
    button.disabled = locked || (busy && flow !== current);
    if (flow === current) button.setAttribute('aria-current', 'page');
    else button.removeAttribute('aria-current');
  }
}

function showError(id, message) {
  const el = $(id);
  el.textContent = message == null ? '' : String(message);
  el.hidden = false;
}

// The shared question before anything is removed. A later question takes over the open dialog
// and answers the earlier one with no.
let confirmPending = null;

function confirmAction({ title, text, yes, notice }) {
  if (confirmPending) confirmPending(false);
  $('confirmTitle').textContent = title || '';
  $('confirmText').textContent = text || '';
  const yesButton = $('confirmYes');
  yesButton.textContent = yes || 'OK';
  yesButton.className = notice ? 'primary' : 'danger';
  $('confirmNo').hidden = Boolean(notice);
  return new Promise((resolve) => {
    confirmPending = resolve;
    const dialog = $('confirmDialog');
    if (!dialog.open) dialog.showModal();
  });
}

function answerConfirm(yes) {
  const resolve = confirmPending;
  confirmPending = null;
  $('confirmDialog').close();
  if (resolve) resolve(yes);
}

// Esc and a click on the backdrop both arrive as the dialog's cancel. The backdrop closes the
// dialog only when the press began outside it too, so selecting text that ends outside does not.
function wireDialogs() {
  let pressedOn = null;
  const outside = (e) => {
    const d = e.target;
    if (!(d instanceof HTMLDialogElement) || !d.open) return null;
    const r = d.getBoundingClientRect();
    const inBox = e.clientX >= r.left && e.clientX <= r.right && e.clientY >= r.top && e.clientY <= r.bottom;
    return inBox ? null : d;
  };
  document.addEventListener('pointerdown', (e) => { pressedOn = outside(e); });
  document.addEventListener('click', (e) => {
    const dialog = outside(e);
    const began = pressedOn;
    pressedOn = null;
    if (!dialog || dialog !== began) return;
    if (dialog.dispatchEvent(new Event('cancel', { cancelable: true }))) dialog.close();
  });
  // Enter in a field submits a dialog's form through a click on its first button: that means the
  // dialog's main action, not whichever closing button comes first. Such a click comes from no
  // pointer (detail 0) while the field keeps the focus.
  document.addEventListener('click', (e) => {
    const button = e.target;
    if (!(button instanceof HTMLButtonElement) || button.type !== 'submit' || e.detail !== 0) return;
    const form = button.form;
    const field = document.activeElement;
    if (!form || !(form.parentElement instanceof HTMLDialogElement)) return;
    if (!(field instanceof HTMLInputElement) || !form.contains(field)) return;
    e.preventDefault();
    const main = form.querySelector('button.primary:not(:disabled)');
    if (main && main.type === 'button') main.click();
  }, true);
  $('confirmYes').addEventListener('click', () => answerConfirm(true));
  $('confirmNo').addEventListener('click', () => answerConfirm(false));
  $('confirmDialog').addEventListener('cancel', () => {
    const resolve = confirmPending;
    confirmPending = null;
    if (resolve) resolve(false);
  });
}

// ---- Formatting helpers

function esc(value) {
  if (value == null) return '';
  return String(value).replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
  })[c]);
}

function count(n, one, many) {
  if (n === 1) return '1 ' + one;
  return Number(n).toLocaleString() + ' ' + many;
}

function fmtBytes(b) {
  const n = Number(b) || 0;
  if (n >= 1e9) return (n / 1e9).toFixed(1) + ' GB';
  if (n >= 1e7) return Math.round(n / 1e6) + ' MB';
  if (n >= 1e6) return (n / 1e6).toFixed(1) + ' MB';
  if (n <= 0) return '0 KB';
  return Math.max(1, Math.round(n / 1e3)) + ' KB';
}

function fullBytes(b) {
  const n = Math.max(0, Math.floor(Number(b) || 0));
  const parts = [
    [Math.floor(n / 1e9), 'GB'],
    [Math.floor((n % 1e9) / 1e6), 'MB'],
    [Math.floor((n % 1e6) / 1e3), 'KB'],
  ].filter(([v]) => v > 0).map(([v, unit]) => v + ' ' + unit);
  return parts.length ? parts.join(' ') : 'Under 1 KB';
}

function sizeTip(b) {
  const full = esc(fullBytes(b));
  return '<span class="size-tip" tabindex="0" data-full="' + full + '" aria-label="' + full + '">'
    + esc(fmtBytes(b)) + '</span>';
}

function fmtDur(s) {
  const secs = Number(s) || 0;
  if (secs < 60) return Math.max(1, Math.round(secs)) + ' s';
  if (secs < 3600) {
    const whole = Math.round(secs);
    return Math.floor(whole / 60) + ' min ' + String(whole % 60).padStart(2, '0') + ' s';
  }
  const minutes = Math.round(secs / 60);
  return Math.floor(minutes / 60) + ' h ' + (minutes % 60) + ' min';
}

function parseDate(iso) {
  if (!iso) return null;
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? null : d;
}

// Formatters are made once: making one per call is what makes long lists slow to draw.
const FORMATS_OF = {};
function formatter(name, options) {
  if (!FORMATS_OF[name]) FORMATS_OF[name] = new Intl.DateTimeFormat(undefined, options);
  return FORMATS_OF[name];
}

function fmtDate(iso) {
  const d = parseDate(iso);
  return d ? formatter('short', { year: 'numeric', month: 'short', day: 'numeric' }).format(d) : '';
}

function fullDate(iso) {
  const d = parseDate(iso);
  return d ? formatter('full', { dateStyle: 'medium', timeStyle: 'short' }).format(d) : '';
}

function pad5(n) {
  return String(n).padStart(5, '0');
}

function iconSpan(emoji) {
  return '<span class="add-icon" aria-hidden="true">' + esc(emoji) + '</span>';
}

function deviceEmoji(device) {
  const key = (device && device.key) || '';
  const label = (device && device.label) || '';
  if (key.startsWith('mac:')) return '💻';
  if (key.startsWith('iphone:') || label.startsWith('iPhone')) return '📱';
  return '📂';
}

// ---- Start-up

async function init() {
  try {
    state.info = await api.invoke('app_info');
    state.lock = await api.invoke('lock_status');
  } catch (e) {
    showError('startError', e);
    return;
  }
  $('appVersion').textContent = 'Version ' + state.info.version;
  if (state.lock.on && !state.lock.open) {
    $('demoBtn').hidden = true;
    show('locked');
    return;
  }
  $('privacyBackups').textContent = state.info.backups_dir;
  $('testLibHint').hidden = !(state.info.test_library || state.info.test_whatsapp || state.info.test_calls);
  renderTestHint();

  try {
    const saved = await api.invoke('saved_exports_load');
    state.savedExports = (saved && Array.isArray(saved.items)) ? saved.items : [];
  } catch (e) {
    state.savedExports = [];
  }
  checkUpdates();
  try {
    const merges = await api.invoke('merges_load');
    state.mergePairs = merges.pairs || [];
    state.dismissed = new Set(merges.dismissed || []);
    state.nicknames = merges.nicknames || {};
  } catch (e) {
    // An unreadable record starts empty.
  }
  renderLoadPage();
  startWatch();
  await Promise.all([loadPulls(), loadFound(), loadMacStatus()]);
  await loadEverything();
  renderLock();
  renderDisk();
  shareNow();
  state.started = true;
  markPreset();
  renderNav();
  if (api.mode === 'dev' && location.hash.startsWith('#demo')) devShots(location.hash);
}

function wireShell() {
  for (const button of document.querySelectorAll('nav .flow')) {
    button.addEventListener('click', () => {
      $('startError').hidden = true;
      if (button.dataset.flow === 'exports') goExports();
      else show(button.dataset.flow);
    });
  }
  document.addEventListener('click', (e) => {
    const go = e.target.closest('[data-go]');
    if (go && !go.disabled) show(go.dataset.go);
  });
  $('privacyLink').addEventListener('click', () => $('privacyDialog').showModal());
  $('resetBtn').addEventListener('click', () => openReset());
  wireDialogs();

  api.listen('backup-progress', (p) => onBackupProgress(p));
  api.listen('mac-pull-progress', (p) => onMacPullProgress(p));
  api.listen('unlock-progress', (p) => onUnlockProgress(p));
  api.listen('export-progress', (p) => onExportProgress(p));
  api.listen('update-progress', (p) => onUpdateProgress(p));
}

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
    if (String(e).includes('Full Disk Access')) $('fdaDialog').showModal();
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
      + '<span>' + esc(n === 1 ? '1 entry' : Number(n).toLocaleString() + ' entries') + '</span>'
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
      text: 'It was a one-time pull, so removing it deletes it from this Mac. To get it back, connect the iPhone and copy it again.' };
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
    parts.push(Number(row.attachments_missing).toLocaleString() + ' not found ' + (row.where || 'on this Mac'));
  }
  if (row.reactions) parts.push(Number(row.reactions).toLocaleString() + ' reactions');
  if (row.key !== 'attachments' && row.attachments && !row.noAttachmentDetail) {
    parts.push(Number(row.attachments).toLocaleString() + ' attachments');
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
      ? '1 more pull from this Mac is saved but not loaded, so what it holds is not counted here.'
      : notLoaded + ' more pulls from this Mac are saved but not loaded, so what they hold is not counted here.';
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
    badge = 'No Messages data on this Mac';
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
  $('macPerms').hidden = mac.access === 'no_messages';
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
    button.textContent = 'Looking at this Mac…';
  }
  try {
    state.macScan = await api.invoke('mac_scan');
  } catch (e) {
    if (String(e).includes('Full Disk Access')) {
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
    if (String(e).includes('Full Disk Access')) {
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
    text: 'This removes the ' + fmtBytes(pull.bytes) + ' copy from the app\'s storage. Messages on this Mac and exports you made are not touched. To get it back, '
      + turn + 'pull again. A new pull only holds what is on this Mac at that time, so anything deleted from Messages since will not come back.' + extra,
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
        text: 'Separate copies need ' + fmtBytes(saved) + ', and this Mac has ' + fmtBytes(free) + ' free.' });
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
  let html = '<div><b>' + esc(fmtBytes(free)) + '</b> free on this Mac</div>';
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
  try {
    list = await api.invoke('list_phones');
  } catch (e) {
    list = [];
  }
  state.watchingPhone = false;
  renderPhoneCard(Array.isArray(list) ? list : []);
}

// Looking for a plugged-in phone runs from start-up on; a locked store never gets this far.
function startWatch() {
  watchPhone();
  setInterval(watchPhone, 4000);
}

function renderPhoneCard(list) {
  const btn = $('srcPhone');
  btn.disabled = list.length === 0;
  btn.className = list.length ? 'primary' : '';
  if (!list.length) btn.textContent = 'No iPhone plugged in';
  else if (list.length === 1) btn.textContent = 'Pull from ' + ((list[0].info && list[0].info.name) || 'this iPhone');
  else btn.textContent = 'Choose from ' + list.length + ' iPhones';
  $('phoneHint').hidden = list.length > 0;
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
    line += savedPulls.length ? 'Your Mac also backed it up (Finder)' : 'Last backup from your Mac (Finder)';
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
        'The whole backup on this Mac, with everything from the phone, not only what this app reads.');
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
    + '<h3>What to keep on this Mac</h3><div class="type-list"><h4 class="type-group">From Apple\'s apps</h4>'
    + box('messages', 'Messages', 'iMessage, SMS and RCS') + box('calls', 'Calls', 'Phone and FaceTime, encrypted backups only')
    + box('voicemail', 'Voicemail', 'If the backup has it') + box('contacts', 'Contact names', 'To show names instead of numbers') + '</div>'
    + '<div class="type-list wa-block"><h4 class="type-group"><span class="swatch sw-whatsapp"></span>WhatsApp <span class="muted">Separate app</span></h4>'
    + box('whatsapp', 'Messages and calls', '') + '</div>'
    + '<p class="muted small">An iPhone can\'t say what it holds until it has been copied, so exact counts appear right after. The phone always sends its backup to this Mac; anything not ticked is deleted as soon as the copy finishes.</p>'
    + '<h3>Afterwards</h3>'
    + radio('keep', 'no', 'One-time pull', 'Nothing is kept on this Mac. The iPhone copy is deleted when you close the app or remove it from the sources. Your exports stay where you save them.', true)
    + radio('keep', 'yes', 'Save this pull', 'Keep it, dated, so you can export again later or compare it with a newer pull. Delete it any time under Manage pulls on Data.', false)
    + '<p class="muted small">The phone spends the first 1 to 3 minutes preparing before anything moves; that\'s normal. Either way, only what you ticked stays on this Mac; everything else the phone sends is deleted when the copy finishes.</p>'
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
    + item('Files copy to this Mac', c.files, arrived && moving)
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
    + '<p class="muted small">Asked when devices are combined. Messages sent from a device are attributed to its owner; only the person exporting reads as “Me”. Remembered on this Mac.</p>'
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
      text: 'Your saved data moves out of the encrypted store and back to being protected only by your Mac\'s login.' });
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
  return esc('Backup from your Mac (Finder), ' + parts.join(', '));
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
    device: 'mac', icon: '💻', name: 'This Mac', when: p.pulled_at, what: macWhat(p), scope: 'mac',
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
  $('historyTitle').innerHTML = iconSpan(mode === 'mac' ? '💻' : '📱') + ' ' + esc(mode === 'mac' ? 'Pulls from this Mac' : 'iPhone pulls and backups');
  const dialog = $('historyDialog');
  dialog.classList.toggle('wide', true);
  $('historyNote').textContent = mode === 'mac'
    ? 'Each pull is compared with the one below it. Green is more than that pull, amber is fewer. Master counts this Mac\'s pulls only. Adds is what only that pull brings to it.'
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
      ? '1 saved pull takes ' + fmtBytes(usage.stored_bytes) + ' on this Mac (' + fmtBytes(usage.separate_copies_bytes) + ' as separate copies). Each file is kept once and checked whenever a pull is opened.'
      : usage.pulls + ' saved pulls take ' + fmtBytes(usage.stored_bytes) + ' on this Mac (' + fmtBytes(usage.separate_copies_bytes) + ' as separate copies). Each file is kept once and checked whenever a pull is opened.');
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
      text: 'It was a one-time pull, so removing it deletes it from this Mac. To get it back, connect the iPhone and copy it again.' }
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
  const messages = removed.length === 1 ? '1 message' : Number(removed.length).toLocaleString() + ' messages';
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
  { key: 'backup', icon: '📱', name: 'iPhone backup on your Mac', line: 'A backup folder made by Finder or iTunes, encrypted or not. Shows what it holds before you load it.', button: 'Choose folder', id: 'pickBackup' },
  { key: 'calls', icon: '💻', name: 'Calls from a Mac', line: 'A copy of the call history, a file called CallHistory.storedata.', button: 'Choose file', id: 'pickCallsFile', title: 'Choose CallHistory.storedata', kind: 'call_history' },
  { key: 'whatsapp', icon: '💻', name: 'WhatsApp from another Mac', line: 'A copy of its database, a file called ChatStorage.sqlite. May hold only part of the history.', button: 'Choose file', id: 'pickWaFile', title: 'Choose ChatStorage.sqlite', kind: 'whatsapp_file' },
];

const goTo = (where) => ({ goto: where });
const FIND_HELP = {
  messages: { title: 'Find a copy of your Messages', intro: 'For the messages on this Mac, This Mac above is easier. This is for a copy from another Mac, or one you made yourself.', choose: 'Choose file', place: 'Messages/chat.db',
    steps: [goTo('~/Library/Messages'), 'Copy <code>chat.db</code> to a folder of your own, like your Desktop. Copy <code>chat.db-wal</code> and <code>chat.db-shm</code> with it if they are there, because recent messages can be in them.', 'For photos and files, copy the <code>Attachments</code> folder into the same place.', 'Choose the <code>chat.db</code> you copied.'] },
  backup: { title: 'Find an iPhone backup', intro: 'Backups made by Finder or iTunes are kept in one place. Older ones can hold messages that are no longer on the phone.', choose: 'Choose folder', place: 'Application Support/MobileSync/Backup',
    steps: [goTo('~/Library/Application Support/MobileSync/Backup'), 'Each folder in there is one backup, with a long name of letters and numbers. Date Modified tells you which is the latest.', 'Choose that whole folder. If the backup is encrypted, the app asks for its backup password.'] },
  calls: { title: 'Find a copy of your calls', intro: 'For the calls on this Mac, This Mac above is easier. A Mac keeps recent calls only.', choose: 'Choose file', place: 'Application Support/CallHistoryDB/CallHistory.storedata',
    steps: [goTo('~/Library/Application Support/CallHistoryDB'), 'Copy <code>CallHistory.storedata</code> to a folder of your own, with its <code>-wal</code> and <code>-shm</code> files if they are there.', 'Choose the <code>CallHistory.storedata</code> you copied.'] },
  whatsapp: { title: 'Find a WhatsApp database', intro: 'This Mac above can pull its own WhatsApp. This is for a copy from another Mac. It may hold only part of the history and no photos or videos, so an iPhone backup is the better source.', choose: 'Choose file', place: 'Group Containers/group.net.whatsapp.WhatsApp.shared/ChatStorage.sqlite',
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
    + '<p class="muted small">Show in Finder looks on this Mac only. On another Mac or a drive, look in the same place there.</p>'
    + '<p id="findNothing" class="warn-text small" hidden>Nothing at that address on this Mac.</p>'
    + '<div class="actions"><button type="button" class="primary" data-choose="' + key + '">' + esc(help.choose) + '</button>'
    + (lib ? '<button type="button" data-reveal="' + key + '">Show in Finder</button>' : '') + '</div>';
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

async function copyAddress(button) {
  const text = button.dataset.copy;
  let ok = true;
  try {
    await api.invoke('copy_text', { text });
  } catch (e) {
    try {
      await navigator.clipboard.writeText(text);
    } catch (e2) {
      ok = false;
    }
  }
  if (!ok) {
    button.textContent = 'Could not copy';
    return;
  }
  button.textContent = 'Copied';
  setTimeout(() => { button.textContent = 'Copy'; }, 1500);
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
    else if (d.copy) copyAddress(t);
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
    api.invoke('reveal', { path: folder + '/chat.db' }).catch(() => {});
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
  $('cancelBackup').addEventListener('click', () => api.invoke('cancel_backup').catch(() => {}));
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
  if (groupsCache && groupsCache.people === key[0] && groupsCache.links === key[2] && groupsCache.nick === key[3]) return groupsCache.value;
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
      g = { root, members: [], handles: [], counts: {}, older: {}, direct: [], groups: [] };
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
  for (const g of groups) {
    const named = g.members.find((m) => m.named);
    g.name = (named || g.members[0]).name;
    g.nickname = nicknameOf(g.handles);
    g.display = g.nickname || g.name;
    g.combined = g.members.length > 1;
  }
  const value = { find, groups };
  groupsCache = { people: key[0], links: key[2], nick: key[3], value };
  return value;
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
  if (!list.length) return '<p class="muted small">' + (filtered ? 'No messages match your search and filters.' : 'No one-to-one messages to show.') + '</p>';
  return list.map((s, i) => {
    const head = (s.from_me ? 'You' : s.sender) + ' · ' + fmtDate(s.date) + (s.medium ? ' · ' + s.medium : '') + (s.group ? ' · in ' + s.chat : '');
    const more = s.full ? ' <button type="button" class="icon-btn" data-more="' + i + '" data-tip="Show the whole message" aria-label="Show the whole message">▸</button>' : '';
    return '<div class="sample-msg ' + (s.from_me ? 'mine' : 'theirs') + '"><div class="muted small">' + esc(head) + '</div>'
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
    $('peopleCards').innerHTML = '';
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
  // Scrolled down, the rows in view must be there before the scroll position is put back.
  const first = scroll > 0 ? drawn.length : FIRST_ROWS;
  html += drawn.slice(0, first).map(row).join('');
  if (!matching.length) html += '<tr><td colspan="' + span + '" class="muted">No one matches your search and filters.</td></tr>';
  html += '</tbody></table></div>';
  if (matching.length > PEOPLE_ROWS) html += '<p class="muted small">' + esc(Number(matching.length - PEOPLE_ROWS).toLocaleString() + ' more; search to find them.') + '</p>';
  $('peopleTable').innerHTML = html;
  const again = $('peopleTable').querySelector('.table-scroll');
  if (again && scroll) again.scrollTop = scroll;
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
  let person = '<div class="person-cell">' + avatar(g) + '<div><button type="button" class="person-name" data-tip="' + esc(cellText) + '">' + esc(cellText) + '</button>';
  if (g.nickname && !colShown('nickname')) person += '<div class="muted small">' + esc(g.name) + '</div>';
  if (g.combined) person += '<div class="muted small">merged by you · <button type="button" class="link" data-undo="' + g.root + '">undo</button></div>';
  if (hitCount) person += '<div class="small hit-note">' + esc(Number(hitCount).toLocaleString() + (hitCount === 1 ? ' message mention this' : ' messages mention this')) + '</div>';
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
    + '<div><label class="field">Nickname <span class="nick-row"><input type="text" maxlength="60" data-nick="' + g.root + '" value="' + esc(g.nickname)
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
      list = [];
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

function domainOf(h) {
  const at = String(h).indexOf('@');
  return at < 0 ? '' : String(h).slice(at).toLowerCase();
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
  $('peopleYears').innerHTML = dayYears().map(([year, n]) => rangeButton(year, year + '-01-01', year + '-12-31', Number(n).toLocaleString() + ' entries')).join('');
  $('peopleFrom').value = state.peopleFrom;
  $('peopleTo').value = state.peopleTo;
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
  api.invoke('merges_save', { merges }).catch(() => {});
}

function link(ids) {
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
  const g = peopleGroups().groups.find((x) => x.root === root);
  if (!g) return;
  const handles = new Set(g.handles);
  const ids = new Set(g.members.map((m) => m.id));
  state.mergePairs = state.mergePairs.filter(([a, b]) => !handles.has(a) && !handles.has(b));
  state.links = state.links.filter(([a, b]) => !ids.has(a) && !ids.has(b));
  afterUnmerge();
}

function takeOut(root, id) {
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
  if (n.Calls) parts.push(Number(n.Calls).toLocaleString() + ' calls');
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
      .catch(() => []).then((list) => {
        if (!(key in state.compare)) return;
        state.compare[key] = Array.isArray(list) ? list : [];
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
    + orderTabs() + '<div class="sides">' + compareSide(a) + compareSide(b) + '</div>'
    + '<label class="field">Nickname if they are the same person (optional) <input type="text" id="sugNick" maxlength="60" value="' + esc(a.nickname || b.nickname)
    + '" placeholder="' + esc(a.name) + '"></label><p class="muted small">Shown in this app only. Exports keep the contact\'s name.</p>'
    + '<div class="actions"><button type="button" class="primary" data-sug-same="' + i + '">This is the same person</button>'
    + '<button type="button" data-sug-diff="' + i + '">This is a different person</button>'
    + (open.length > 1 ? '<button type="button" data-sug-back>Decide later</button>' : '') + '</div>';
  reviewAt = i;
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
    const undo = item.combined ? (item.members.length > 2 ? 'Undo the whole merge' : 'Undo this merge') : 'Remove the nickname';
    body.innerHTML = '<button type="button" class="link" data-merges-back>← All merges and nicknames</button><h3>' + esc(item.display) + '</h3><p>'
      + esc(item.combined ? item.members.length + ' people merged into one. An export treats them as one person.' : 'One person with a nickname.') + '</p>'
      + item.members.map((m) => memberRow(m, item.members.length > 2)).join('')
      + '<label class="field">Nickname <span class="nick-row"><input type="text" maxlength="60" id="mergeNick" value="' + esc(item.nickname) + '" placeholder="' + esc(item.name)
      + '"> <button type="button" class="small primary" data-merge-nick="' + item.root + '">Save</button></span></label><p class="muted small">Shown in this app only. Exports keep the contact\'s name.</p>'
      + '<div class="actions"><button type="button" data-merges-back>Keep as it is</button><button type="button" class="danger" data-merge-undo="' + item.root + '">' + esc(undo) + '</button></div>';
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
    text: g.members.map((m) => m.name).join(', ') + ' become separate people again, and the nickname goes. Anything picked for export is cleared, so pick again.' });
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
  $('matchesBody').addEventListener('click', (e) => {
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
    text: (p.handles || []).join(', ') + ' becomes a separate person again. The others stay merged. Anything picked for export is cleared, so pick again.' });
  if (!yes) return;
  for (const h of p.handles || []) delete state.nicknames[h];
  const g = peopleGroups().groups.find((x) => x.root === root);
  const other = g && g.members.map((m) => m.id).find((x) => x !== id);
  takeOut(root, id);
  openMerges(other != null ? peopleGroups().find(other) : null);
}

wirePeople();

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
      const line = Object.entries(g.counts).map(([k, n]) => k + ' ' + Number(n).toLocaleString()).join(' · ') || 'Group chats only';
      const on = state.read && state.read.root === g.root;
      return '<button type="button" class="pick' + (on ? ' on' : '') + '" data-read-root="' + g.root + '"><b>' + esc(g.display) + '</b><span class="muted small">' + esc(line) + '</span></button>';
    }).join('');
  } else {
    const many = state.sources.length > 1;
    const matching = state.chats.filter((c) => !q || String(c.title || '').toLowerCase().includes(q)
      || (c.participants || []).some((p) => String(p.handle || '').toLowerCase().includes(q) || String(p.name || '').toLowerCase().includes(q)));
    html = matching.slice(0, 1500).map((c) => {
      let line = Number(c.message_count || 0).toLocaleString() + ' messages';
      if (c.call_count) line += ' · ' + Number(c.call_count).toLocaleString() + ' calls';
      if (many) {
        const s = sourceAt(c.source);
        if (s) line += ' · ' + s.label;
      }
      const on = state.read && state.read.chat === c.id;
      return '<button type="button" class="pick' + (on ? ' on' : '') + '" data-read-chat="' + c.id + '"><b>' + esc(c.title) + '</b>'
        + (c.is_group ? ' <span class="muted">(group)</span>' : '') + '<span class="muted small">' + esc(line) + '</span></button>';
    }).join('');
  }
  $('readList').innerHTML = html;
}

function openRead(what) {
  let ids;
  let title;
  if (what.root != null) {
    const g = peopleGroups().groups.find((x) => x.root === what.root);
    if (!g) return;
    ids = g.direct.concat($('readGroups').checked ? g.groups : []);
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
  $('readMeta').textContent = Number(r.total).toLocaleString() + ' entries' + (r.first ? ', ' + fmtDate(r.first) + ' to ' + fmtDate(r.last) : '');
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
        + esc(time + ' · ' + e.medium + (e.from_me ? '' : ' · ' + e.sender)) + '</div></div>';
      return;
    }
    let body = '<div class="muted small">' + esc((e.from_me ? 'You' : e.sender) + ' · ' + time + ' · ' + e.medium + (e.group ? ' · in ' + e.chat : '')) + '</div>';
    if (e.text) body += '<div class="text">' + highlight(e.text, q) + '</div>';
    const missing = new Set(e.missing || []);
    for (const a of e.attachments || []) body += '<div class="attach' + (missing.has(a) ? ' missing' : '') + '">' + esc('📎 ' + a + (missing.has(a) ? ' (not on this Mac)' : '')) + '</div>';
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

function exportFromRead(from, to) {
  const r = state.read;
  Object.assign(state, { savedOpen: null, savedBase: null, savedDraft: null, savedNote: null, cmpRun: null });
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

// ---------------------------------------------------------------------------------------------
// Statistics: what is available beside the loaded record, and the activity panel of Read.

const SERIES = ['Messages', 'WhatsApp', 'Calls', 'Voicemail'];
const SERIES_CLASS = { Messages: 'sw-messages', WhatsApp: 'sw-whatsapp', Calls: 'sw-calls', Voicemail: 'sw-voicemail' };
const WEEKDAYS = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'];
const QUIET_GAP_HOURS = 6;
state.statsZone = null;
state.statsZoneError = null;
state.statsZoneBusy = false;
state.statsScope = null;
let zoneRun = 0;
const offsets = new Map();

function cancelStats() {
  runs.stats += 1;
}

async function loadStats() {
  const run = ++runs.stats;
  state.stats = null;
  state.statsError = null;
  renderStats();
  if (!state.sources.length) return;
  try {
    const reply = await api.invoke('data_stats');
    if (run !== runs.stats) return;
    state.stats = reply;
  } catch (e) {
    if (run !== runs.stats) return;
    state.statsError = String(e);
  }
  renderStats();
  if (state.stats && state.statsZone) changeStatsZone(state.statsZone);
}

function figure(label, value, note) {
  const v = typeof value === 'number' ? Number(value).toLocaleString() : String(value);
  return '<div class="fig"><span class="fig-label">' + esc(label) + '</span><span class="fig-value" data-tip="' + esc(v) + '">' + esc(v) + '</span>'
    + (note ? '<span class="fig-note muted small">' + esc(note) + '</span>' : '') + '</div>';
}

function renderStats() {
  renderNav();
  renderLoadedNow();
  renderFunStats();
  const el = $('statsPage');
  let html = '<h2>What\'s available</h2>';
  const s = state.stats;
  if (!state.sources.length) html += '<p class="muted">Stats appear here once data is loaded.</p>';
  else if (state.statsError) html += '<p class="warn-text">' + esc(state.statsError) + '</p>';
  else if (!s) html += '<p class="muted">Counting…</p>';
  else {
    const n = s.entries || 0;
    html += '<div class="stat-total"><span class="big-number">' + esc(Number(n).toLocaleString()) + '</span> ' + (n === 1 ? 'entry' : 'entries') + '</div>';
    if (s.first) html += '<p class="muted small">' + esc(fmtDate(s.first) + ' to ' + fmtDate(s.last)) + '</p>';
    const c = s.counts || {};
    const people = state.people ? peopleGroups().groups.length : 0;
    const att = [];
    if (c.attachments_missing) att.push(Number(c.attachments_missing).toLocaleString() + ' not found');
    if (c.attachments_left_out) att.push(Number(c.attachments_left_out).toLocaleString() + ' left out');
    html += '<div class="figs">' + figure('Conversations', s.conversations || 0, s.groups ? plural(s.groups, 'group', 'groups') : '')
      + figure('People', people) + figure('Sent', s.sent || 0) + figure('Received', s.received || 0)
      + figure('Attachments', c.attachments || 0, att.join(', ')) + figure('Reactions', c.reactions || 0)
      + (c.edited ? figure('Edited', c.edited) : '') + (c.unsent ? figure('Unsent', c.unsent) : '')
      + (c.deleted ? figure('Recently Deleted', c.deleted) : '') + (c.not_in_newer_copy ? figure('Not in newer copy', c.not_in_newer_copy) : '') + '</div>';
    let wide = '';
    if (s.busiest_year) wide += figure('Busiest year', s.busiest_year.label, Number(s.busiest_year.count).toLocaleString() + ' entries');
    if (s.busiest_conversation) wide += figure('Busiest conversation', s.busiest_conversation.label, Number(s.busiest_conversation.count).toLocaleString() + ' entries');
    if (wide) html += '<div class="figs wide">' + wide + '</div>';
  }
  el.innerHTML = html;
}

function localZone() {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || '';
  } catch (e) {
    return '';
  }
}

function zoneOffset(zone) {
  if (offsets.has(zone)) return offsets.get(zone);
  let off = '';
  try {
    const parts = new Intl.DateTimeFormat('en-US', { timeZone: zone || undefined, timeZoneName: 'shortOffset' }).formatToParts(new Date());
    off = (parts.find((p) => p.type === 'timeZoneName') || {}).value || '';
  } catch (e) {
    off = '';
  }
  offsets.set(zone, off);
  return off;
}

function offsetMinutes(off) {
  const m = /^GMT([+-])(\d{1,2})(?::(\d{2}))?$/.exec(off || '');
  if (!m) return 0;
  return (m[1] === '-' ? -1 : 1) * (Number(m[2]) * 60 + Number(m[3] || 0));
}

function zoneCity(zone) {
  return String(zone || '').split('/').pop().replace(/_/g, ' ');
}

function zoneLabel(zone) {
  if (!zone) return 'This Mac';
  const listed = COMMON_ZONES.find((z) => z[0] === zone);
  return listed ? listed[1] : zoneCity(zone);
}

async function changeStatsZone(zone) {
  const run = ++zoneRun;
  const was = state.statsZone;
  state.statsZone = zone || null;
  state.statsZoneError = null;
  state.statsZoneBusy = true;
  renderFunStats();
  const scope = state.statsScope;
  try {
    const activity = await api.invoke('activity_stats', { zone: zone || null, chatIds: scope ? scope.ids : null, chat_ids: scope ? scope.ids : null });
    if (run !== zoneRun) return;
    if (scope) scope.activity = activity;
    else if (state.stats) state.stats.activity = activity;
  } catch (e) {
    if (run !== zoneRun) return;
    // The figures stay those of the zone they were worked out in, and so does the button.
    state.statsZone = was;
    state.statsZoneError = String(e);
  }
  state.statsZoneBusy = false;
  renderFunStats();
}

async function loadScopedStats() {
  const scope = state.statsScope;
  if (!scope) return;
  renderFunStats();
  try {
    scope.activity = await api.invoke('activity_stats', { zone: state.statsZone, chatIds: scope.ids, chat_ids: scope.ids });
  } catch (e) {
    scope.activity = { months: [] };
    state.statsZoneError = String(e);
  }
  if (state.statsScope === scope) renderFunStats();
}

function hourName(h) {
  return (h % 12 === 0 ? 12 : h % 12) + (h < 12 ? 'am' : 'pm');
}

function pct(part, whole) {
  return whole ? Math.round((part / whole) * 100) : 0;
}

function busiest(counts) {
  let at = -1;
  let max = 0;
  (counts || []).forEach((n, i) => { if (n > max) { max = n; at = i; } });
  return { at, max };
}

function monthName(key) {
  const [y, m] = key.split('-').map(Number);
  return new Date(y, m - 1, 1).toLocaleDateString(undefined, { month: 'short', year: 'numeric' });
}

function timeline(months) {
  const first = months[0].month;
  const last = months[months.length - 1].month;
  const byKey = new Map(months.map((m) => [m.month, m.by_app || {}]));
  const all = [];
  let [y, m] = first.split('-').map(Number);
  for (;;) {
    const key = y + '-' + String(m).padStart(2, '0');
    all.push(key);
    if (key >= last) break;
    m += 1;
    if (m > 12) { m = 1; y += 1; }
  }
  const present = SERIES.filter((sr) => months.some((x) => (x.by_app || {})[sr] > 0));
  let peak = 0;
  let peakAt = first;
  for (const key of all) {
    const t = Object.values(byKey.get(key) || {}).reduce((a, b) => a + b, 0);
    if (t > peak) { peak = t; peakAt = key; }
  }
  const cols = all.map((key) => {
    const by = byKey.get(key) || {};
    const t = present.reduce((a, sr) => a + (by[sr] || 0), 0);
    const parts = present.filter((sr) => by[sr]).map((sr) => sr + ' ' + Number(by[sr]).toLocaleString());
    const tip = monthName(key) + ': ' + (parts.length ? parts.join(', ') : 'nothing');
    const segs = present.filter((sr) => by[sr]).map((sr) => '<span class="seg ' + SERIES_CLASS[sr] + '" style="height:' + ((by[sr] / t) * 100).toFixed(1) + '%"></span>').join('');
    return '<span class="col" data-tip="' + esc(tip) + '" style="height:' + (peak ? ((t / peak) * 100).toFixed(1) : '0.0') + '%">' + segs + '</span>';
  }).join('');
  const span = Number(last.slice(0, 4)) - Number(first.slice(0, 4));
  const step = span > 16 ? 3 : span > 8 ? 2 : 1;
  const axis = all.map((key, i) => {
    const year = Number(key.slice(0, 4));
    if (!key.endsWith('-01') || year % step) return '';
    return '<span class="year" style="left:' + ((i / all.length) * 100).toFixed(2) + '%">' + year + '</span>';
  }).join('');
  return '<section class="chart-card"><h3>Timeline ' + present.map((sr) => '<span class="legend"><span class="swatch ' + SERIES_CLASS[sr] + '"></span>' + esc(sr) + '</span>').join('') + '</h3>'
    + '<p class="muted small">' + esc('Peak: ' + Number(Math.max(1, peak)).toLocaleString() + ' entries in ' + monthName(peakAt)) + '</p>'
    + '<div class="columns timeline" role="img" aria-label="' + esc('Entries per month from ' + monthName(first) + ' to ' + monthName(last)) + '">' + cols + '</div>'
    + '<div class="axis">' + axis + '</div></section>';
}

function columnChart(title, values, tip, label, name) {
  const max = Math.max(1, ...values);
  return '<section class="chart-card"><h3>' + esc(title) + '</h3><div class="columns small-chart" role="img" aria-label="' + esc(name) + '">'
    + values.map((v, i) => '<span class="col" data-tip="' + esc(tip(i, v)) + '" style="height:' + ((v / max) * 100).toFixed(1) + '%"><span class="seg sw-messages" style="height:100%"></span></span>').join('')
    + '</div><div class="col-labels">' + values.map((_, i) => '<span>' + esc(label(i)) + '</span>').join('') + '</div></section>';
}

function splitBar(you, them, width) {
  const all = you + them;
  return '<span class="split" style="width:' + (width == null ? 100 : width) + '%">' + (you ? '<span class="you" style="flex:' + you + '"></span>' : '')
    + (them ? '<span class="them" style="flex:' + them + '"></span>' : '') + '</span>' + (all ? '' : '');
}

function renderFunStats() {
  const el = $('funStats');
  const scope = state.statsScope;
  const activity = scope ? scope.activity : state.stats && state.stats.activity;
  const hide = (state.read && state.readView === 'messages') || !state.sources.length || (!scope && !(activity && (activity.months || []).length));
  if (hide) {
    el.hidden = true;
    el.innerHTML = '';
    return;
  }
  el.hidden = false;
  const zone = state.statsZone;
  const offset = zoneOffset(zone || localZone());
  let html = '<div class="fun-head"><h2>' + esc(scope ? 'Stats for ' + scope.title : 'Stats for all data') + '</h2>'
    + '<div class="zone-menu"><span class="muted small">Time zone</span> <button type="button" id="zoneBtn" class="small" aria-haspopup="true" aria-expanded="' + (menuOpen === 'zone') + '"' + (state.statsZoneBusy ? ' disabled' : '') + '>'
    + esc(zoneLabel(zone) + ' · ' + offset) + '</button><div id="zonePop" class="pop"' + (menuOpen === 'zone' ? '' : ' hidden') + '><input type="search" id="zoneSearch" placeholder="Search city, country or GMT+13" aria-label="Search time zones"><div id="zoneList"></div></div></div></div>';
  if (scope && !activity) {
    el.innerHTML = html + '<p class="muted">Working it out…</p>';
    if (menuOpen === 'zone') zoneRows();
    return;
  }
  const months = (activity && activity.months) || [];
  html += '<p class="muted small">Worked out on this Mac from every message counted once. Messages don\'t record where they were sent, so pick the time zone you were mostly in for true hours. Nothing here is saved or exported.</p>';
  if (state.statsZoneBusy) html += '<p class="muted">Working it out…</p>';
  if (state.statsZoneError) html += '<div class="notice error">' + esc(state.statsZoneError) + '</div>';
  if (!months.length) {
    el.innerHTML = html + '<p class="muted">Nothing dated to show.</p>';
    if (menuOpen === 'zone') zoneRows();
    return;
  }
  const a = activity;
  const tiles = [];
  if (a.busiest_day) tiles.push(['Busiest day', lastLabel(a.busiest_day.label), Number(a.busiest_day.count).toLocaleString() + ' entries']);
  const years = (a.years || []).filter((y) => y.sent || y.received);
  const sent = years.reduce((n, y) => n + (y.sent || 0), 0);
  const all = years.reduce((n, y) => n + (y.sent || 0) + (y.received || 0), 0);
  if (all) tiles.push(['You sent', pct(sent, all) + '%', 'of messages, ' + sent.toLocaleString() + ' of ' + all.toLocaleString()]);
  const you = (a.starts && a.starts.you) || 0;
  const starts = you + ((a.starts && a.starts.them) || 0);
  if (starts) tiles.push(['You start', pct(you, starts) + '%', 'of conversations, ' + you.toLocaleString() + ' of ' + starts.toLocaleString()]);
  const streak = a.longest_streak || 0;
  tiles.push(['Longest streak', streak === 1 ? '1 day' : Number(streak).toLocaleString() + ' days', 'in a row']);
  const hour = busiest(a.hours);
  const wd = busiest(a.weekdays);
  // With nothing counted there is no busiest hour or weekday.
  tiles.push(['Busiest hour', hour.at < 0 ? 'none' : hourName(hour.at), Number(hour.max).toLocaleString() + ' messages']);
  tiles.push(['Busiest weekday', wd.at < 0 ? 'none' : WEEKDAYS[wd.at], Number(wd.max).toLocaleString() + ' messages']);
  html += '<div class="tiles">' + tiles.map(([l, v, n]) => figure(l, v, n)).join('') + '</div>';
  html += timeline(months);
  const hours = a.hours && a.hours.length === 24 ? a.hours : new Array(24).fill(0);
  const days = a.weekdays && a.weekdays.length === 7 ? a.weekdays : new Array(7).fill(0);
  const words = a.words || [];
  const wmax = Math.max(1, ...words.map((w) => w.count));
  html += '<div class="chart-grid">' + columnChart('Message times', hours, (i, v) => hourName(i) + ': ' + Number(v).toLocaleString() + ' messages',
    (i) => (i % 6 === 0 ? hourName(i) : ''), 'Messages by hour of the day')
    + columnChart('Days of the week', days, (i, v) => WEEKDAYS[i] + ': ' + Number(v).toLocaleString() + ' messages', (i) => WEEKDAYS[i].slice(0, 3), 'Messages by day of the week')
    + '<section class="chart-card"><h3>Most common words</h3><p class="muted small">Leaves out everyday English words like "the".</p>'
    + words.map((w) => '<div class="bar-row" data-tip="' + esc(w.word + ': ' + Number(w.count).toLocaleString() + ' times') + '"><span>' + esc(w.word) + '</span><span class="bar"><span style="width:'
      + ((w.count / wmax) * 100).toFixed(1) + '%"></span></span><span class="muted small">' + esc(Number(w.count).toLocaleString()) + '</span></div>').join('') + '</section></div>';
  const emoji = a.emoji || [];
  if (years.length || emoji.length) {
    const legend = '<span class="legend"><span class="swatch you"></span>You</span><span class="legend"><span class="swatch them"></span>Them</span>';
    let yearCard = '<div></div>';
    if (years.length) {
      yearCard = '<section class="chart-card"><h3>You and them, each year ' + legend + '</h3><p class="muted small">The share of messages you sent. A conversation starts with its first message, or after '
        + QUIET_GAP_HOURS + ' hours with nothing said.</p>' + years.map((y) => '<div class="bar-row" data-tip="' + esc(y.year + ': you sent ' + Number(y.sent).toLocaleString() + ', they sent '
        + Number(y.received).toLocaleString()) + '"><span>' + esc(y.year) + '</span>' + splitBar(y.sent, y.received) + '<span class="muted small">' + pct(y.sent, y.sent + y.received) + '%</span></div>').join('') + '</section>';
    }
    let emojiCard = '';
    if (emoji.length) {
      const emax = Math.max(1, ...emoji.map((e) => e.yours + e.theirs));
      emojiCard = '<section class="chart-card"><h3>Top emoji ' + legend + '</h3><p class="muted small">In messages and as reactions. iMessage\'s laugh reaction has no emoji, so it shows as Ha ha.</p>'
        + emoji.map((e) => '<div class="bar-row" data-tip="' + esc(e.emoji + ': you ' + Number(e.yours).toLocaleString() + ', them ' + Number(e.theirs).toLocaleString()) + '"><span>' + esc(e.emoji) + '</span>'
          + '<span class="bar">' + splitBar(e.yours, e.theirs, ((e.yours + e.theirs) / emax * 100).toFixed(1)) + '</span><span class="muted small">' + esc(Number(e.yours + e.theirs).toLocaleString()) + '</span></div>').join('') + '</section>';
    }
    html += '<div class="chart-grid two">' + yearCard + emojiCard + '</div>';
  }
  el.innerHTML = html + '<div id="funTip" class="fun-tip" hidden></div>';
  if (menuOpen === 'zone') zoneRows();
}

function zoneRows() {
  const q = $('zoneSearch').value.trim().toLowerCase();
  const norm = (s) => s.toLowerCase().replace(/_/g, ' ');
  const here = localZone();
  const rows = [];
  if (!q || norm(['this mac', here, zoneOffset(here)].join(' ')).includes(q)) {
    rows.push(pickRow('', !state.statsZone, zoneOffset(here), esc('This Mac (' + zoneCity(here) + ')')));
  }
  const listed = COMMON_ZONES.filter((z) => !q || norm([z[0], z[1], z[2] || '', zoneOffset(z[0])].join(' ')).includes(q))
    .map((z, i) => [z, i]).sort((a, b) => offsetMinutes(zoneOffset(a[0][0])) - offsetMinutes(zoneOffset(b[0][0])) || a[1] - b[1]);
  for (const [z] of listed) rows.push(pickRow(z[0], state.statsZone === z[0], zoneOffset(z[0]), esc(z[1])));
  if (q && Intl.supportedValuesOf) {
    const known = new Set(COMMON_ZONES.map((z) => z[0]));
    const more = Intl.supportedValuesOf('timeZone').filter((z) => !known.has(z) && norm(z).includes(q)).slice(0, 40);
    for (const z of more) rows.push(pickRow(z, state.statsZone === z, zoneOffset(z), esc(zoneCity(z))));
  }
  $('zoneList').innerHTML = rows.join('') || '<p class="muted small">No matching time zones.</p>';
}

function pickRow(value, selected, main, place, n) {
  return '<button type="button" class="pick-row' + (selected ? ' on' : '') + '" data-value="' + esc(value) + '"><b>' + esc(main) + '</b>' + (place ? ' <span>' + place + '</span>' : '')
    + (n != null ? ' <span class="muted small">' + esc(Number(n).toLocaleString()) + '</span>' : '') + '</button>';
}

function wireStats() {
  const panel = $('funStats');
  panel.addEventListener('click', (e) => {
    const t = e.target;
    if (t.id === 'zoneBtn') return toggleMenu('zone');
    const row = t.closest('#zoneList .pick-row');
    if (row) {
      openFilterMenu('');
      changeStatsZone(row.dataset.value);
    }
  });
  panel.addEventListener('pointermove', (e) => {
    const tip = $('funTip');
    if (!tip) return;
    const holder = e.target.closest('[data-tip]');
    if (!holder) {
      tip.hidden = true;
      return;
    }
    tip.textContent = holder.dataset.tip;
    tip.hidden = false;
    const left = Math.min(e.clientX + 12, window.innerWidth - tip.offsetWidth - 8);
    tip.style.left = left + 'px';
    tip.style.top = (e.clientY - 10 - tip.offsetHeight) + 'px';
  });
  panel.addEventListener('pointerleave', () => { const tip = $('funTip'); if (tip) tip.hidden = true; });
}

wireStats();

// The floating tip: any element's data-tip outside the activity panel shows at once under it, on
// pointer or focus, and goes with the pointer, the focus or any scroll.
let tipFor = null;

function showFloatTip(el) {
  let tip = $('floatTip');
  if (!tip) {
    tip = document.createElement('div');
    tip.id = 'floatTip';
    tip.className = 'float-tip';
    tip.setAttribute('role', 'tooltip');
    tip.hidden = true;
    document.body.appendChild(tip);
  }
  // A modal dialog sits above the page, so a tip for something inside it is shown inside it.
  const host = el.closest('dialog[open]') || document.body;
  if (tip.parentElement !== host) host.appendChild(tip);
  tipFor = el;
  tip.textContent = el.dataset.tip;
  tip.hidden = false;
  const r = el.getBoundingClientRect();
  const w = tip.offsetWidth;
  const h = tip.offsetHeight;
  const left = Math.max(8, Math.min(r.left + r.width / 2 - w / 2, window.innerWidth - 8 - w));
  let top = r.bottom + 6;
  if (top + h > window.innerHeight - 8) top = r.top - 6 - h;
  tip.style.left = left + 'px';
  tip.style.top = top + 'px';
  if (!el.hasAttribute('aria-describedby')) {
    el.setAttribute('aria-describedby', 'floatTip');
    el.dataset.tipDescribed = '1';
  }
}

function hideFloatTip() {
  const tip = $('floatTip');
  if (tip) tip.hidden = true;
  if (tipFor && tipFor.dataset.tipDescribed) {
    tipFor.removeAttribute('aria-describedby');
    delete tipFor.dataset.tipDescribed;
  }
  tipFor = null;
}

function tipHolder(target) {
  const el = target instanceof Element ? target.closest('[data-tip]') : null;
  return el && !el.closest('#funStats') && el.dataset.tip ? el : null;
}

function wireFloatTip() {
  document.addEventListener('pointerover', (e) => {
    const el = tipHolder(e.target);
    if (el && el !== tipFor) showFloatTip(el);
    else if (!el && tipFor && document.activeElement !== tipFor) hideFloatTip();
  });
  document.addEventListener('pointerout', (e) => {
    if (tipFor && !(e.relatedTarget instanceof Node && tipFor.contains(e.relatedTarget)) && tipFor.contains(e.target)) hideFloatTip();
  });
  document.addEventListener('focusin', (e) => {
    const el = tipHolder(e.target);
    if (el) showFloatTip(el);
  });
  document.addEventListener('focusout', () => { if (tipFor) hideFloatTip(); });
  document.addEventListener('scroll', () => { if (tipFor) hideFloatTip(); }, true);
}

wireFloatTip();

// ---------------------------------------------------------------------------------------------
// Development screenshots: with the development bridge only, "#demo-read" opens the test library's
// busiest person in Read; any other "#demo" shows that person picked for export, with one saved
// export held in memory and demo mode marked on, so that nothing is saved.

const SHOT_NAME = 'Robin Ashdown';

async function devShots(hash) {
  const info = state.info || {};
  if (api.mode !== 'dev' || !String(hash).startsWith('#demo') || !info.test_library) return;
  await openSource({ kind: 'chat_db_file', path: info.test_library + '/chat.db' });
  if ($('oMyName')) $('oMyName').value = SHOT_NAME;
  const { groups } = peopleGroups();
  if (!groups.length) return;
  const most = groups.reduce((a, b) => ((b.counts.Messages || 0) > (a.counts.Messages || 0) ? b : a));
  if (hash.startsWith('#demo-read')) {
    show('read');
    openRead({ root: most.root });
    return;
  }
  state.demo = { samples: [] };
  state.picked = new Set([most.root]);
  state.tab = 'people';
  show('export');
  if (typeof applyPeopleSelection === 'function') applyPeopleSelection();
  const record = typeof captureExport === 'function' ? captureExport() : {};
  const now = new Date().toISOString();
  state.savedExports = [Object.assign({ id: 'shot', name: most.display + ', for the lawyer', created: now, updated: now, runs: [] }, record)];
  state.savedOpen = 'shot';
  if (typeof snapshotSaved === 'function') snapshotSaved();
  if (typeof renderSavedBar === 'function') renderSavedBar();
  renderNav();
}

// ---------------------------------------------------------------------------------------------

// The screens' own scripts come after this one; start-up waits for all of them.
document.addEventListener('DOMContentLoaded', () => {
  wireShell();
  renderNav();
  init();
});
