// Data screen: the iPhone card and the iPhone copy screen.
// Plain page script sharing one global scope with app.js and the other screens; loaded before data.js,
// whose handlers it serves.
'use strict';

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
  const { list, failure } = await lookForPhones();
  state.watchingPhone = false;
  renderPhoneCard(list, failure);
}

// One listing at a time, shared by the watch and the copy screen: a phone that is slow to answer
// holds that one listing until its deadline, never a queue of them. Nothing waits on it but the
// list it draws, so the card and the screens stay usable meanwhile. A failure counts as no phone,
// but its reason shows: a service that is not running never starts itself, so "No iPhone plugged
// in" would stay for good.
function lookForPhones() {
  if (!state.phonesAsked) {
    state.phonesAsked = api.invoke('list_phones')
      .then((list) => ({ list: Array.isArray(list) ? list : [], failure: null }),
        (e) => ({ list: [], failure: String(e) }))
      .then((seen) => { state.phonesSeen = seen; return seen; })
      .finally(() => { state.phonesAsked = null; });
  }
  return state.phonesAsked;
}

// Looking for a plugged-in phone runs from start-up on; a locked store never gets this far.
function startWatch() {
  watchPhone();
  setInterval(watchPhone, 4000);
}

function renderPhoneCard(list, failure) {
  const btn = $('srcPhone');
  // One pull at a time: the button stays off while a copy runs.
  btn.disabled = list.length === 0 || isCopying();
  btn.className = list.length ? 'primary' : '';
  if (!list.length) btn.textContent = 'No iPhone plugged in';
  else if (list.length === 1) btn.textContent = 'Pull from ' + ((list[0].info && list[0].info.name) || 'this iPhone');
  else btn.textContent = 'Choose from ' + list.length + ' iPhones';
  // A phone that does not answer is plugged in all the same: the card says so, and what wakes it,
  // rather than asking to plug it in.
  const silent = list.length > 0 && list.every((p) => p.note) ? list[0].note : '';
  $('phoneHint').hidden = list.length > 0 || Boolean(failure);
  const said = failure || silent;
  const why = $('phoneFailure');
  if (why.textContent !== said) why.textContent = said;
  why.hidden = !said;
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
  const { list, failure } = await lookForPhones();
  phones = list;
  if (failure) showError('phoneError', failure);
  renderPhoneCard(list, failure);
  if (!phones.length) {
    $('phoneList').textContent = 'No iPhone found. Check the cable, unlock the phone, and tap Trust if it asks.';
    $('phoneChoices').hidden = true;
    return;
  }
  $('phoneList').innerHTML = phones.map((p, i) => {
    const info = p.info || {};
    const model = (info.model || '') + (info.ios_version ? ' · iOS ' + info.ios_version : '');
    return '<label class="phone-choice"><input type="radio" name="phonePick" value="' + i + '"' + (i === 0 ? ' checked' : '') + '> '
      + iconSpan('📱') + ' <b>' + esc(info.name || 'iPhone') + '</b> <span class="muted">' + esc(p.note || model) + '</span></label>';
  }).join('');
  renderPhoneChoices();
  // "Look again" during a copy shows the phones, but never a second "Start copying".
  $('phoneChoices').hidden = isCopying();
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
  if (!phone || isCopying()) return;
  const mode = (document.querySelector('#phoneChoices input[name="mode"]:checked') || {}).value || 'messages_only';
  $('phoneChoices').hidden = true;
  $('backupProgress').hidden = false;
  $('srcPhone').disabled = true;
  $('bpPhase').textContent = 'Starting…';
  $('bpDetail').textContent = '';
  $('bpBar').style.width = '0%';
  $('bpBar').parentElement.classList.add('indeterminate');
  resetChecklist();
  state.lastProgress = null;
  const ticking = setInterval(renderProgressDetail, 1000);
  $('phoneError').hidden = true;
  renderNav();
  const keep = (document.querySelector('#phoneChoices input[name="keep"]:checked') || {}).value === 'yes';
  const types = keepTypes();
  state.keepTypes = types;
  try {
    const reply = await api.invoke('start_backup', { udid: phone.udid, mode, keep, types });
    if (keep) loadPulls();
    state.backupDir = keep ? null : reply.backup_dir;
    // Said before an encrypted copy asks for its password too: a partial copy, or one that could not be recorded.
    if (reply.note) window.alert(reply.note);
    if (reply.encrypted) {
      $('backupProgress').hidden = true;
      renderNav();
      askPassword(reply.backup_dir, reply.device || null, true);
      return;
    }
    $('backupProgress').hidden = true;
    renderNav();
    await openBackup(reply.backup_dir, reply.device || null, false);
  } catch (e) {
    showError('phoneError', e);
    $('phoneChoices').hidden = false;
  } finally {
    clearInterval(ticking);
    $('backupProgress').hidden = true;
    renderNav();
    // The card offers a pull again once this one has ended, at once from what was last seen: a
    // listing held by a slow phone may take a while.
    if (state.phonesSeen) renderPhoneCard(state.phonesSeen.list, state.phonesSeen.failure);
    watchPhone();
  }
}

function onBackupProgress(p) {
  if (!p || $('backupProgress').hidden) return;
  $('bpPhase').textContent = p.phase || 'Starting…';
  const done = p.bytes_done || 0;
  const est = p.bytes_total_est || 0;
  const bar = $('bpBar');
  bar.style.width = est > 0 ? Math.min(100, (done / est) * 100) + '%' : '0%';
  bar.parentElement.classList.toggle('indeterminate', !done || !est);
  state.lastProgress = { p, at: Date.now() };
  renderProgressDetail();
  // A state once reached stays reached, also when a later report carries no numbers.
  const c = state.checklist || {};
  if (done > 0) c.prepared = true;
  if (String(p.phase || '').startsWith('Backup finished')) c.files = true;
  if (p.messages_received) c.messages = true;
  if (p.contacts_received) c.contacts = true;
  state.checklist = c;
  renderChecklist(done > 0);
}

// The time counts on between reports: a phone that prepares, or stalls, sends none for minutes,
// and a clock standing still looks like a page that hangs.
function renderProgressDetail() {
  const last = state.lastProgress;
  if (!last || $('backupProgress').hidden) return;
  const p = last.p;
  const done = p.bytes_done || 0;
  const est = p.bytes_total_est || 0;
  const parts = [fmtDur((p.elapsed_s || 0) + Math.floor((Date.now() - last.at) / 1000)) + ' elapsed'];
  if (done > 0) parts.push(fmtBytes(done) + (est > 0 ? ' of about ' + fmtBytes(est) : ''));
  if (p.eta_s != null) parts.push('about ' + fmtDur(p.eta_s) + ' left');
  $('bpDetail').textContent = parts.join(' · ');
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
