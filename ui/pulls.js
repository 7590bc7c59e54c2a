// Data screen: pull history, saved pulls, Finder backups and change logs.
// Plain page script sharing one global scope with app.js and the other screens; loaded before data.js,
// whose handlers it serves.
'use strict';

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
    // A locked store answers with a refusal: its pulls are simply not listed until it is unlocked.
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
  else await rereadOpened();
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
