// Data screen: owners, backup passwords and the password lock.
// Plain page script sharing one global scope with app.js and the other screens; loaded before data.js,
// whose handlers it serves.
'use strict';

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
  // The dialog would focus the first choice; a key pressed there must not flip the saved answer.
  document.querySelector('input[name="ownerMine"]:checked').focus();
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
    ? '<p>Everything this app saves, including your pulls from ' + thisComputer() + ' and iPhone copies, is encrypted, and the app asks for your password each time it opens.</p>'
      + '<div class="actions"><button type="button" id="lockNow" class="primary">Lock now</button> <button type="button" id="lockOff" class="link">Turn off lock</button></div>'
    : '<p>Encrypts everything this app saves, including your pulls from ' + thisComputer() + ' and iPhone copies, and asks for a password each time the app opens.</p>'
      + '<div class="actions"><button type="button" id="lockTurnOn" class="primary">Turn on lock</button></div>';
}

// Start-up found a change of the lock cut short and, to keep the data where it was, turned the
// lock off; the native side tells it once, and the page tells it beside the lock's own button.
// `kept`: a sentence the page kept over its own reload (see keepNoteOverReload), told after it.
function showLockNote(note, lock, kept) {
  const parts = [];
  if (note) parts.push(esc(note) + (lock.on ? '' : ' <b>Your saved data is not encrypted until you turn the lock on again.</b>'));
  if (kept) parts.push(esc(kept));
  $('lockNoteText').innerHTML = parts.join(' ');
  // While locked the lock's dialog has nothing to offer (its Lock now and Turn off need it open):
  // the password box is the way on.
  $('lockNoteOpen').hidden = Boolean(lock.on && !lock.open);
  $('lockNoteBanner').hidden = false;
}

// A sentence for beside the lock that the page must say after it reloads; false when the page
// cannot keep it.
const RELOAD_NOTE = 'tk-lock-note';
function keepNoteOverReload(note) {
  try {
    sessionStorage.setItem(RELOAD_NOTE, String(note));
    // The note is at the top: the reload starts there, not where the button was.
    history.scrollRestoration = 'manual';
    return sessionStorage.getItem(RELOAD_NOTE) === String(note);
  } catch (e) {
    return false;
  }
}

// The sentence kept over the reload, once; none when there is none.
function takeNoteOverReload() {
  try {
    const note = sessionStorage.getItem(RELOAD_NOTE);
    sessionStorage.removeItem(RELOAD_NOTE);
    return note;
  } catch (e) {
    return null;
  }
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
    // Locked all the same, with something left to say (a copy made for reading that could not be
    // deleted): reloaded as after any lock, so that nothing read before stays in the page, with
    // why beside the lock.
    const now = kind === 'now' ? await api.invoke('lock_status').catch(() => null) : null;
    if (now && now.on && !now.open) {
      if (keepNoteOverReload(e)) return location.reload();
      state.lock = now;
      showLockNote(e, now);
      $('demoBtn').hidden = true;
      show('locked');
      renderLock();
      return;
    }
    showError('startError', e);
  }
}
