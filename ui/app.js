// The interface's shell: state, navigation, the busy rule, dialogs, helpers and start-up. Plain page
// script sharing one global scope with api.js, country-codes.js and each screen's own script.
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

// Markup saying that what counts devices together waits for the owner of one, with the way to say it.
function ownerWait() {
  const d = state.devices.find((x) => !x.owner);
  if (!d) return '';
  return '<p class="muted owner-wait">Waiting for you to say whose <bdi>' + esc(d.device.label) + '</bdi> is, to count the devices together. '
    + '<button type="button" class="link" data-owner="' + esc(d.device.key) + '">Say whose it is</button></p>';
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
  if (state.macPulling) return 'Copying from ' + thisComputer();
  if (isCopying()) return 'Copying from iPhone';
  if (loaded && (ownerMissing() || !state.phoneCount)) return loaded;
  if (state.demo) return 'Sample data';
  if (state.phoneCount > 1) return count(state.phoneCount, 'iPhone', 'iPhones') + ' plugged in';
  if (state.phoneCount === 1) return 'iPhone plugged in';
  const access = state.mac && state.mac.access;
  if (access === 'enabled') return computerAtStart() + ' ready';
  if (access === 'not_enabled') return 'Access off';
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
    // Enter or a stray key press must not remove anything: the safe answer has the focus.
    (notice ? yesButton : $('confirmNo')).focus();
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

// ---- Redraws under the user's typing

const TYPED_FIELDS = 'input[type="text"], input[type="search"], input:not([type]), textarea';

// The fields of `box` that a redraw puts back, by name: data-keep, else the id.
function typedFields(box) {
  const named = new Map();
  for (const f of box.querySelectorAll(TYPED_FIELDS)) {
    const key = f.dataset.keep || f.id;
    if (key) named.set(key, f);
  }
  return named;
}

// Call before a redraw replaces the markup of `box`; call the answer after it. What is typed in a
// field (one with the focus, or whose text differs from the text it was drawn with) goes back
// into the redrawn field of the same name, unless the redraw draws other text there (a save
// answered meanwhile); the focus and the caret go back whatever the text.
function keepTyping(box) {
  const kept = [];
  for (const [key, f] of typedFields(box)) {
    const focused = document.activeElement === f;
    if (focused || f.value !== f.defaultValue) {
      kept.push({ key, drawn: f.defaultValue, value: f.value, focused, start: f.selectionStart, end: f.selectionEnd });
    }
  }
  return () => {
    if (!kept.length) return;
    const now = typedFields(box);
    for (const k of kept) {
      const f = now.get(k.key);
      if (!f) continue;
      const same = f.defaultValue === k.drawn;
      if (same) f.value = k.value;
      if (!k.focused) continue;
      f.focus();
      if (same) f.setSelectionRange(k.start, k.end);
    }
  };
}

// ---- Formatting helpers

function esc(value) {
  if (value == null) return '';
  return String(value).replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
  })[c]);
}

// The one way a count is written: the singular word for exactly one, grouped digits otherwise.
function count(n, one, many) {
  const v = Number(n) || 0;
  if (v === 1) return '1 ' + one;
  return v.toLocaleString() + ' ' + many;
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

// This computer's own words (app_info): its name in a sentence, its file manager, the key held to
// pick more than one, its privacy settings (none where it has none). Until start-up has read them,
// the plain ones stand.
const PLAIN_WORDS = { computer: 'this computer', file_manager: 'Files', multi_select_key: 'Ctrl', privacy_settings: null, hash_tool: 'sha256sum',
  go_to_folder: null, spreadsheets: 'a spreadsheet' };

function words() {
  return (state.info && state.info.system_words) || PLAIN_WORDS;
}

function thisComputer() {
  return words().computer;
}

function computerAtStart() {
  const w = thisComputer();
  return w.charAt(0).toUpperCase() + w.slice(1);
}

// Markup after a conversation's title saying what kind it is: a group, or a one-to-one chat
// between two others, read from one of their phones.
function chatKind(c) {
  if (c.between_others) return ' <span class="muted">(on <bdi>' + esc(c.between_others) + '</bdi>\'s phone)</span>';
  return c.is_group ? ' <span class="muted">(group)</span>' : '';
}

// What a screen shows while nothing is loaded: what to do first, as Export says it.
function loadFirst(then) {
  return '<div class="load-first"><p class="lead">Load data first, then ' + esc(then) + '</p>'
    + '<button type="button" class="primary" data-go="load">Go to Data</button></div>';
}

function showInFiles() {
  return 'Show in ' + words().file_manager;
}

// Fixed texts of the page that name this computer or its tools carry {computer}, {Computer},
// {file_manager} or {key}; each text keeps its pattern, so it can be filled again.
const WORD_PATTERNS = new WeakMap();

function applySystemWords() {
  const fill = (text) => text.replace(/\{(computer|Computer|file_manager|key)\}/g, (m, k) => (
    k === 'computer' ? thisComputer() : k === 'Computer' ? computerAtStart() : k === 'key' ? words().multi_select_key : words().file_manager));
  for (const el of document.querySelectorAll('[data-words]')) {
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!WORD_PATTERNS.has(node)) {
        if (!/\{(computer|Computer|file_manager|key)\}/.test(node.nodeValue)) continue;
        WORD_PATTERNS.set(node, node.nodeValue);
      }
      node.nodeValue = fill(WORD_PATTERNS.get(node));
    }
    for (const name of ['aria-label', 'title', 'data-tip']) {
      const key = 'words' + name.replace(/-./g, (m) => m[1].toUpperCase());
      if (!el.hasAttribute(name)) continue;
      if (!el.dataset[key]) el.dataset[key] = el.getAttribute(name);
      el.setAttribute(name, fill(el.dataset[key]));
    }
  }
  // Help about settings that grant access shows only where the system has them.
  const settings = Boolean(words().privacy_settings);
  for (const el of document.querySelectorAll('[data-privacy-settings]')) el.hidden = !settings;
  for (const el of document.querySelectorAll('[data-no-privacy-settings]')) el.hidden = settings;
}

// Puts a text (a button's data-copy by default) on the clipboard and says on the button whether
// it worked.
async function copyButtonText(button, text = button.dataset.copy) {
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

// Shows an item in the file manager. When that cannot be done, `box` shows the item's path with a
// Copy button instead, so that the user can still go there.
async function revealPath(path, box) {
  let shown = false;
  try {
    shown = await api.invoke('reveal', { path });
  } catch (e) {
    shown = false;
  }
  if (!box) return shown === true;
  box.hidden = shown === true;
  if (shown === true) return true;
  box.innerHTML = esc('Could not open ' + words().file_manager + '. It is here:') + ' <code class="reveal-path"><bdi>' + esc(path)
    + '</bdi></code> <button type="button" class="small">Copy</button>';
  box.querySelector('button').addEventListener('click', (e) => copyButtonText(e.currentTarget, path));
  return false;
}

// Whether an error is the system's refusal to read a protected folder: its sentence always offers
// a copy of chat.db instead.
function isBlockedRead(e) {
  return String(e).includes('pick a copy of chat.db');
}

// One line of facts about an entry, joined with " · ": every outside text isolated in its own
// direction, and a time ({text, iso}) in its own element, so that a name written right to left
// (or holding a direction override) cannot reorder the time beside it.
function factLine(items) {
  return items.filter((x) => x != null && x !== '').map((x) => (typeof x === 'object'
    ? '<time datetime="' + esc(x.iso || '') + '">' + esc(x.text) + '</time>'
    : '<bdi>' + esc(x) + '</bdi>')).join(' · ');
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

// Start-up may still be finishing what an earlier run left (a reset cut short, kept copies to
// save) when the window shows: its line is shown until it is done. Its end is listened for before
// the lock is read, so that it is never missed.
async function startFinished() {
  let done;
  const finished = new Promise((resolve) => { done = resolve; });
  api.listen('start-progress', (line) => {
    if (line === null) done();
    else showFinishing(line);
  });
  state.lock = await api.invoke('lock_status');
  if (typeof state.lock.finishing !== 'string') return;
  showFinishing(state.lock.finishing);
  await finished;
  $('startFinishing').hidden = true;
  const note = state.lock.note;
  state.lock = await api.invoke('lock_status');
  if (note) state.lock.note = note;
}

function showFinishing(line) {
  $('startFinishing').textContent = line;
  $('startFinishing').hidden = !line;
}

async function init() {
  try {
    state.info = await api.invoke('app_info');
    await startFinished();
  } catch (e) {
    showError('startError', e);
    return;
  }
  $('appVersion').textContent = 'Version ' + state.info.version;
  const kept = takeNoteOverReload();
  if (state.lock.note || kept) showLockNote(state.lock.note, state.lock, kept);
  applySystemWords();
  if (state.lock.on && !state.lock.open) {
    $('demoBtn').hidden = true;
    show('locked');
    return;
  }
  $('privacyBackups').textContent = state.info.backups_dir;
  $('privacyUpdates').hidden = !state.info.updates;
  $('privacyNoUpdates').hidden = !!state.info.updates;
  $('testLibHint').hidden = !(state.info.test_library || state.info.test_whatsapp || state.info.test_calls);
  renderTestHint();

  try {
    const saved = await api.invoke('saved_exports_load');
    state.savedExports = takeSavedList(saved && saved.items);
  } catch (e) {
    // A list that cannot be read starts empty, as on a first start.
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
      // A running copy is reached from Data, where its status shows: the card's button is off
      // meanwhile, and the copy screen is where it can be followed and cancelled.
      else if (button.dataset.flow === 'load' && isCopying()) show('phone');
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
  applySystemWords();
  wireShell();
  renderNav();
  init();
});
