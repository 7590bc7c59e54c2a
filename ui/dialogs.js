// Reset, demo mode, updates and the help dialogs. Shares the page's global scope.
'use strict';

const UPDATE_EVERY_MS = 86400000;

async function openReset() {
  const dialog = $('resetDialog');
  const body = $('resetBody');
  const actions = $('resetActions');
  $('resetError').hidden = true;
  // Nothing can be deleted before the dialog has said what would go.
  body.innerHTML = '<p class="muted">Checking what is saved…</p>';
  actions.innerHTML = '<button>Close</button>';
  if (!dialog.open) dialog.showModal();
  let stored;
  try {
    stored = await api.invoke('reset_stored');
  } catch (e) {
    showError('resetError', e);
    body.innerHTML = '';
    return;
  }
  const items = [];
  const add = (n, one, many) => { if (n) items.push(count(n, one, many)); };
  add(stored.mac_pulls, 'pull from ' + thisComputer(), 'pulls from ' + thisComputer());
  add(stored.saved_iphone_pulls, 'saved iPhone pull', 'saved iPhone pulls');
  add(stored.iphone_copies, 'other iPhone copy', 'other iPhone copies');
  if (stored.change_logs) {
    let line = count(stored.change_logs, 'change log', 'change logs');
    if (stored.logged_messages) line += ', keeping ' + count(stored.logged_messages, 'message', 'messages') + ' no longer in a newer pull';
    items.push(line);
  }
  if (stored.protected) items.push('Everything in the password lock');
  add(stored.merges, 'decision about people', 'decisions about people');
  add(stored.saved_exports, 'saved export', 'saved exports');
  if (stored.owners) items.push(stored.owners === 1 ? 'The owner set for 1 device' : 'The owners set for ' + count(stored.owners, 'device', 'devices'));
  const something = items.length > 0 || state.sources.length > 0;
  let html;
  if (something) {
    html = '<p>This deletes everything the app has saved on ' + thisComputer() + ' and closes what is loaded. It can\'t be undone.</p>';
    if (items.length) {
      html += '<ul>' + items.map((i) => '<li>' + esc(i) + '</li>').join('') + (stored.bytes ? '<li class="muted">' + esc(fmtBytes(stored.bytes) + ' in total') + '</li>' : '') + '</ul>'
        + '<p>To get data back, pull it again. A new pull only holds what is on the device at that time, so anything no longer there can\'t be brought back.</p>';
    }
  } else {
    html = '<p>The app has nothing saved on ' + thisComputer() + '.</p>';
  }
  html += foundWhileLocked(stored.found_while_locked);
  html += '<p class="muted small" id="resetKept">Not touched: Messages on ' + thisComputer() + ' and your iPhone, the iPhone backups it holds, and your exports.</p>';
  body.innerHTML = html;
  actions.innerHTML = something
    ? '<button type="button" class="danger" id="resetYes">Delete everything</button><button type="button" id="resetNo">Keep everything</button>'
    : '<button>Close</button>';
  // As in every question before a removal, the safe answer has the focus.
  if ($('resetNo')) $('resetNo').focus();
  try {
    const mac = await api.invoke('mac_status');
    if (mac && mac.access === 'enabled' && $('resetKept') && words().privacy_settings) $('resetKept').textContent += ' ' + words().privacy_settings + ' stays on until you turn it off in System Settings.';
  } catch (e) {
    // Without the answer the sentence is left out.
  }
}

// Files found where the encrypted store opens (moved aside by an unlock, or still there): they are
// the user's, not the app's, and a reset keeps them in the app's folder. Each is named with its
// size, so that nobody is surprised to find them, or to miss them.
function foundWhileLocked(found) {
  if (!Array.isArray(found) || !found.length) return '';
  const items = found.map((f) => '<li><code><bdi>' + esc(f && f.path) + '</bdi></code> ' + esc('(' + fmtBytes(f && f.bytes) + ')') + '</li>');
  const one = found.length === 1;
  return '<p id="resetFound">Kept: ' + (one ? 'a folder' : 'folders') + ' of your own files, found where the encrypted store opens. The reset leaves ' + (one ? 'it' : 'them') + ' in the app\'s folder:</p>'
    + '<ul id="resetFoundList">' + items.join('') + '</ul>';
}

async function resetNow() {
  const buttons = $('resetActions').querySelectorAll('button');
  buttons.forEach((b) => { b.disabled = true; });
  $('resetError').hidden = true;
  try {
    await api.invoke('reset_app');
    location.reload();
  } catch (e) {
    // Done all the same, with something left to say (a copy still readable, found files not put
    // back): reloaded as after any reset, with the sentence beside the lock.
    if (String(e).startsWith('The reset is done') && keepNoteOverReload(e)) return location.reload();
    showError('resetError', e);
    buttons.forEach((b) => { b.disabled = false; });
  }
}

function setDocTitle(text) {
  $('oTitle').value = text;
}

async function startDemo() {
  const btn = $('demoBtn');
  $('startError').hidden = true;
  btn.disabled = true;
  try {
    const reply = await api.invoke('demo_start');
    if (!state.demo) {
      state.realMerges = { pairs: state.mergePairs, dismissed: state.dismissed, nicknames: state.nicknames };
      state.realSaved = state.savedExports;
      state.realChoices = captureChoices();
    }
    state.mergePairs = [];
    state.dismissed = new Set();
    state.nicknames = {};
    state.savedExports = [];
    closeSaved();
    state.demo = { samples: (reply && reply.samples) || [] };
    document.body.classList.add('demo');
    $('demoBanner').hidden = false;
    btn.textContent = 'Exit demo';
    $('resetBtn').hidden = true;
    setDocTitle('Sample export (demo data)');
    await applyOpened(reply.opened);
    show('load');
  } catch (e) {
    showError('startError', e);
  } finally {
    btn.disabled = false;
  }
}

async function exitDemo() {
  $('startError').hidden = true;
  let reply;
  try {
    reply = await api.invoke('demo_exit');
  } catch (e) {
    showError('startError', e);
    return;
  }
  state.demo = null;
  if (state.realSaved) state.savedExports = state.realSaved;
  if (state.realMerges) {
    state.mergePairs = state.realMerges.pairs;
    state.dismissed = state.realMerges.dismissed;
    state.nicknames = state.realMerges.nicknames;
  }
  state.realSaved = undefined;
  state.realMerges = undefined;
  closeSaved();
  document.body.classList.remove('demo');
  $('demoBanner').hidden = true;
  $('demoBtn').textContent = 'Demo mode';
  $('resetBtn').hidden = false;
  // The export's choices made in demo mode (a sample saved export's among them) end with it.
  if (state.realChoices) applyChoices(state.realChoices);
  else setDocTitle('Message export');
  state.realChoices = undefined;
  await applyOpened(reply);
  show('load');
}

function renderDemoList() {
  const el = $('demoList');
  if (!state.demo) {
    el.innerHTML = '';
    return;
  }
  const loaded = (src) => state.sources.some((s) => s.kind === src.kind && s.backup_dir === (src.backup_dir || null));
  el.innerHTML = state.demo.samples.map((s) => {
    const all = (s.sources || []).length > 0 && s.sources.every(loaded);
    return '<div class="demo-row"><div>' + iconSpan('📱') + ' <b>' + esc(s.label) + '</b><div class="muted small">' + esc(s.description) + '</div></div>'
      + (all ? '<span class="muted">Added</span>' : '<button type="button" class="small" data-demo-add="' + esc(s.key) + '">Add</button>') + '</div>';
  }).join('') + '<p class="muted small">Samples can be combined: the older backup holds messages deleted since, and the other person\'s phone shows your conversation from the other side.</p>';
}

async function addSample(key, button) {
  button.disabled = true;
  try {
    await applyOpened(await api.invoke('demo_add', { key }));
  } catch (e) {
    showError('startError', e);
    button.disabled = false;
  }
}

async function checkUpdates() {
  if (api.mode !== 'app') return;
  setTimeout(checkUpdates, UPDATE_EVERY_MS);
  let offer;
  try {
    offer = await api.invoke('update_check');
  } catch (e) {
    // No one asked: the check runs again tomorrow, and the version in use keeps working.
    return;
  }
  if (!offer || offer.version === state.updateDismissed) return;
  state.update = offer;
  $('updateText').textContent = offerText(offer);
  $('updateBanner').hidden = false;
}

function offerText(offer) {
  return 'Threadkeep ' + offer.version + ' is available (you have ' + offer.current + ').' + (offer.notes ? ' ' + offer.notes : '');
}

async function installUpdate() {
  if (state.exporting || isCopying()) {
    $('updateText').textContent = 'Install once the pull or export in progress has finished.';
    return;
  }
  $('updateInstall').disabled = true;
  $('updateLater').hidden = true;
  $('updateText').textContent = 'Downloading the update…';
  const shown = state.update;
  try {
    await api.invoke('update_install', { version: shown.version });
  } catch (e) {
    // The site may offer another version by now: the banner shows that one, never installed unseen.
    let now = null;
    try {
      now = await api.invoke('update_check');
    } catch (ignored) {
      now = null;
    }
    if (now && now.version !== shown.version) {
      state.update = now;
      $('updateText').textContent = e + ' ' + offerText(now);
    } else {
      $('updateText').textContent = 'The update could not be installed: ' + e;
    }
    $('updateInstall').disabled = false;
    $('updateLater').hidden = false;
  }
}

function onUpdateProgress(p) {
  const [done, total] = Array.isArray(p) ? p : [0, 0];
  $('updateText').textContent = total ? 'Downloading the update… ' + Math.round((done / total) * 100) + '%' : 'Downloading the update…';
}

function wireDemo() {
  $('demoBtn').addEventListener('click', () => (state.demo ? exitDemo() : startDemo()));
  $('demoReset').addEventListener('click', () => startDemo());
  $('demoExit').addEventListener('click', () => exitDemo());
  $('demoList').addEventListener('click', (e) => {
    const b = e.target.closest('[data-demo-add]');
    if (b && !b.disabled) addSample(b.dataset.demoAdd, b);
  });
  $('resetActions').addEventListener('click', (e) => {
    if (e.target.id === 'resetYes') resetNow();
    else if (e.target.id === 'resetNo') $('resetDialog').close();
  });
  $('updateLater').addEventListener('click', () => {
    if (state.update) state.updateDismissed = state.update.version;
    $('updateBanner').hidden = true;
  });
  $('updateInstall').addEventListener('click', () => installUpdate());
}

wireDemo();

