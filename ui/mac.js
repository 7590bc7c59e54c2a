// Data screen: this computer's card, its pulls, shared attachments and the disk card.
// Plain page script sharing one global scope with app.js and the other screens; loaded before data.js,
// whose handlers it serves.
'use strict';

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
    // Access is a setting to turn off only where the system has one; elsewhere the folder is just readable.
    const settings = Boolean(words().privacy_settings);
    badge = settings ? 'Access enabled' : 'Readable';
    on = true;
    if (!some) text = scanned ? 'Choose what to pull.' + (settings ? ' You can turn access off straight after.' : '') : 'No data pulled yet.';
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
  info.hidden = !(enabled && some && words().privacy_settings);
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
  $('macWarning').hidden = true;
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
    // The copy is kept even when what changed since the copy before could not be recorded.
    if (pull.warning) showError('macWarning', pull.warning);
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
      showError('startError', e);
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
    // The line is a hint about free space; without an answer it is better left out than wrong.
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
    note = 'That\'s not enough for a new pull from ' + thisComputer() + ' with attachments (about ' + fmtBytes(need) + '), so you\'ll need to make some space first.';
  } else if (free < 60e9 + need) {
    level = 'tight';
    note = 'That\'s fine for a pull from ' + thisComputer() + ', but a full iPhone copy with attachments can need up to 60 GB, so make some space first or copy messages only.';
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
