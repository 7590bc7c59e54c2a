// The page on this system: its own words for the computer and its tools, failures of the system's
// commands said instead of swallowed, the safe answer focused, and names that cannot reorder times.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { makeData, startBridge, launch, openPage, eventually, until, text } = require('./harness');

let data;
let browser;
let bridge;

before(async () => {
  data = makeData();
  browser = await launch();
  bridge = await startBridge({});
});

after(async () => {
  if (browser) await browser.close();
  if (bridge) bridge.stop();
});

// Words that name a Mac's own things: none of them belongs on this system's screens.
const MAC_WORDS = /this Mac|This Mac|your Mac|Show in Finder|in Finder|⌘|Full Disk Access|System Settings|shasum/;

// The visible text of the element, with the texts of its open dialogs and hidden-by-choice parts
// left out.
const shownText = (page, sel) => page.$eval(sel, (e) => e.innerText);

// Opens a demo phone as one's own, outside demo mode, so that merges are saved.
async function loadPhone(page, dir) {
  await until(page, () => state.started === true);
  await page.evaluate(async (d) => {
    const reply = await api.invoke('open_source', { source: { kind: 'iphone_backup', backup_dir: d, device: null }, add: true, load: null });
    for (const o of reply.owners_missing || []) await api.invoke('set_owner', { deviceKey: o.key, device_key: o.key, owner: { mine: true, name: 'Me', handles: [] } });
    await applyOpened(await api.invoke('remove_source', { index: 999999999 }));
  }, dir);
  await until(page, () => state.people && state.people.people.length > 0);
}

test('this system\'s words: app_info carries them, and Data, Export and the help dialogs use them', async () => {
  const { page, errors } = await openPage(browser, bridge.url);
  await until(page, () => state.started === true);
  const words = await page.evaluate(() => state.info.system_words);
  assert.equal(words.computer, 'this computer');
  assert.equal(words.multi_select_key, 'Ctrl');
  assert.equal(words.privacy_settings, null);
  assert.equal(words.hash_tool, 'sha256sum');

  const data1 = await shownText(page, '#screen-load');
  assert.match(data1, /This computer/);
  assert.doesNotMatch(data1, MAC_WORDS);
  for (const id of ['privacyDialog', 'fdaDialog']) {
    await page.evaluate((d) => document.getElementById(d).showModal(), id);
    const shown = await shownText(page, '#' + id);
    assert.doesNotMatch(shown, MAC_WORDS, id);
    await page.evaluate((d) => document.getElementById(d).close(), id);
  }
  assert.equal(await page.isHidden('#openSettings'), true);
  assert.equal(await page.isHidden('#macPerms'), true);

  // This system's sentence of a blocked read opens the help on copying the folder.
  await page.route('**/invoke/open_source', (route) => route.fulfill({ status: 400, contentType: 'application/json',
    body: JSON.stringify({ error: 'Your account may not read /home/a/Library/Messages. Give it read permission, or pick a copy of chat.db instead' }) }));
  await page.evaluate(() => openSource({ kind: 'chat_db_file', path: '/home/a/Library/Messages/chat.db' }));
  await eventually(async () => {
    assert.equal(await page.evaluate(() => document.getElementById('fdaDialog').open), true);
    assert.match(await shownText(page, '#fdaDialog'), /Your account can't read the Messages folder on this computer/);
  });
  await page.evaluate(() => document.getElementById('fdaDialog').close());
  await page.unroute('**/invoke/open_source');

  await loadPhone(page, data.demo.today);
  await page.click('#nav-exports');
  await until(page, () => !document.getElementById('screen-export').hidden);
  await page.evaluate(() => document.querySelector('#tabChats').click());
  const exportText = await shownText(page, '#screen-export');
  assert.match(await text(page, '#senderField'), /Ctrl-click for more than one/);
  assert.match(exportText, /This computer's time zone/);
  assert.doesNotMatch(exportText, MAC_WORDS);
  const done = await page.$eval('#doneArea', (e) => e.textContent);
  assert.match(done, /Show in \S+/);
  assert.doesNotMatch(done, MAC_WORDS);
  assert.deepEqual(errors, []);
  await page.close();
});

test('failures said: reveal shows the path to copy, a phone service that is off, a merge not saved', async () => {
  const copied = [];
  const stopped = 'The iPhone connection service (usbmuxd) is not running on this computer. Start it with: sudo systemctl start usbmuxd';
  const { page, errors, sent } = await openPage(browser, bridge.url, {
    stubs: {
      reveal: false,
      copy_text: (args) => { copied.push(args.text); return null; },
      list_phones: { error: stopped },
      merges_save: { error: 'File error: No space left on device' },
    },
  });
  await until(page, () => state.started === true);

  // The phone card keeps saying why, not "No iPhone plugged in" alone.
  await eventually(async () => {
    assert.equal(await text(page, '#phoneFailure'), stopped);
    assert.equal(await page.isVisible('#phoneFailure'), true);
    assert.equal(await text(page, '#srcPhone'), 'No iPhone plugged in');
  });

  // The export folder cannot be shown: its path is, with a button that copies it.
  const folder = '/home/someone/Exports/Anna 2024';
  await page.evaluate((f) => {
    state.exportFolder = f;
    document.getElementById('doneArea').hidden = false;
    show('done');
  }, folder);
  await page.click('#revealBtn');
  await eventually(async () => assert.match(await text(page, '#revealFailed'), /^Could not open \S+\. It is here: \/home\/someone\/Exports\/Anna 2024 Copy$/));
  await page.click('#revealFailed button');
  await eventually(async () => {
    assert.equal(await text(page, '#revealFailed button'), 'Copied');
    assert.deepEqual(copied, [folder]);
  });

  // A nickname saved with Enter, and the failed save said with its sentence.
  await loadPhone(page, data.demo.today);
  await page.click('#nav-manage');
  await until(page, () => document.querySelector('#peopleTable .person-row'));
  await page.click('#peopleTable .person-row .person-name');
  await until(page, () => document.querySelector('#peopleTable [data-nick]'));
  // A redraw while the user types (a photo arriving) keeps what was typed, and a redraw between
  // entering the field and the first key leaves the keys going to the field.
  await page.focus('#peopleTable [data-nick]');
  await page.evaluate(() => renderPeopleLinks());
  await page.keyboard.type('R');
  await page.evaluate(() => renderPeopleLinks());
  await page.keyboard.type('u');
  assert.equal(await page.inputValue('#peopleTable [data-nick]'), 'Ru');
  // Typed and entered in one go: the field is the one drawn last.
  await page.evaluate(() => {
    const field = document.querySelector('#peopleTable [data-nick]');
    field.value = 'Ruvi';
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  });
  await eventually(async () => {
    assert.match(await text(page, '#startError'), /could not be saved.*File error: No space left on device$/);
    const saves = sent.filter(([n]) => n === 'merges_save');
    assert.equal(saves.length, 1);
    assert.deepEqual(Object.values(saves[0][1].merges.nicknames), ['Ruvi']);
  });
  // Enter in the nickname field of the merges dialog saves it too, and keeps the dialog open.
  await page.evaluate(() => {
    state.mergesAt = peopleGroups().groups.find((g) => g.nickname === 'Ruvi').root;
    document.getElementById('mergesDialog').showModal();
    renderMergesList();
  });
  await page.fill('#mergeNick', 'Ruv');
  // A redraw while the user types (a photo arriving) keeps what was typed.
  await page.evaluate(() => renderMergesList());
  assert.equal(await page.inputValue('#mergeNick'), 'Ruv');
  await page.press('#mergeNick', 'Enter');
  await eventually(async () => {
    const saves = sent.filter(([n]) => n === 'merges_save');
    assert.equal(saves.length, 2);
    assert.deepEqual(Object.values(saves[1][1].merges.nicknames), ['Ruv']);
    assert.equal(await page.evaluate(() => document.getElementById('mergesDialog').open), true);
  });
  assert.deepEqual(errors, []);
  await page.close();
});

test('a command that fails says its sentence where the user acted, not an empty or finished look', async () => {
  const refused = 'Unlock first.';
  const gone = 'File error: Permission denied: /tmp/tk-copy';
  const { page, errors } = await openPage(browser, bridge.url, {
    stubs: { person_messages: { error: refused }, delete_backup: { error: gone } },
  });
  await loadPhone(page, data.demo.today);

  // A person's samples that could not be read: the sentence, not "No one-to-one messages to show."
  await page.click('#nav-manage');
  await until(page, () => document.querySelector('#peopleTable .person-row'));
  await page.click('#peopleTable .person-row .person-name');
  await eventually(async () => {
    const samples = await text(page, '#peopleTable .detail-row .samples');
    assert.equal(samples, refused);
  });

  // A one-time copy that could not be deleted stays offered, with the reason beside it.
  await page.evaluate(() => {
    state.backupDir = state.sources[0].backup_dir;
    document.getElementById('doneArea').hidden = false;
    document.getElementById('deleteBackupBtn').hidden = false;
    show('done');
  });
  await page.click('#deleteBackupBtn');
  await until(page, () => document.getElementById('confirmDialog').open);
  await page.click('#confirmYes');
  await eventually(async () => {
    assert.equal(await text(page, '#deleteBackupError'), gone);
    assert.equal(await page.isVisible('#deleteBackupBtn'), true);
  });
  assert.deepEqual(errors, []);
  await page.close();
});

test('the confirmation gives the focus to its safe answer; counts of one read as one', async () => {
  const { page } = await openPage(browser, bridge.url, { stubs: { reset_stored: { merges: 2 } } });
  await until(page, () => state.started === true);
  // Reset's own question too: Enter keeps everything.
  await page.click('#resetBtn');
  await until(page, () => document.getElementById('resetNo'));
  await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement.id), 'resetNo'));
  await page.evaluate(() => document.getElementById('resetDialog').close());

  await page.evaluate(() => { window.__answer = confirmAction({ title: 'Remove this pull?', text: 'It goes for good.', yes: 'Remove' }); });
  await until(page, () => document.getElementById('confirmDialog').open);
  await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement.id), 'confirmNo'));
  await page.keyboard.press('Enter');
  await eventually(async () => assert.equal(await page.evaluate(() => window.__answer), false));

  const cases = [
    [1, 'call', 'calls', '1 call'], [2, 'call', 'calls', '2 calls'], [1, 'reaction', 'reactions', '1 reaction'],
    ['1', 'entry', 'entries', '1 entry'], [1234, 'entry', 'entries', '1,234 entries'], [0, 'message', 'messages', '0 messages'],
  ];
  for (const [n, one, many, want] of cases) assert.equal(await page.evaluate(([a, b, c]) => count(a, b, c), [n, one, many]), want);
  // Where the page writes counts of its own: a conversation's line on the Export screen.
  assert.equal(await page.evaluate(() => chatLine({ message_count: 1, call_count: 1 })), '1 message · 1 call');
  assert.equal(await page.evaluate(() => chatLine({ message_count: 2, call_count: 3 })), '2 messages · 3 calls');
  await page.close();
});

test('a name that overrides direction cannot reverse the time beside it, in Read and in People', async () => {
  const { page } = await openPage(browser, bridge.url);
  await until(page, () => state.started === true);
  const evil = 'Ev\u202Eil';
  // Whether the time's first character is drawn left of its last one, as a left-to-right time is.
  const timeReadsForward = (sel) => page.$$eval(sel, (els) => els.map((el) => {
    const node = el.firstChild;
    const at = (i) => { const r = document.createRange(); r.setStart(node, i); r.setEnd(node, i + 1); return r.getBoundingClientRect().left; };
    return { text: el.textContent, forward: at(0) < at(node.length - 1) };
  }));
  await page.evaluate((name) => {
    state.read = {
      entries: [{ date: '2024-05-01T10:05:00Z', from_me: false, sender: name, chat: name, group: true, medium: 'Messages', kind: 'message',
        text: 'Hello', attachments: [], missing: [], reactions: [] }],
      lo: 0, total: 1, query: '', hits: [], hitAt: -1,
    };
    show('read');
    document.getElementById('readScroll').hidden = false;
    renderReadEntries();
  }, evil);
  const read = await timeReadsForward('#readEntries time');
  assert.equal(read.length, 1);
  assert.equal(read[0].text, await page.evaluate(() => formatter('time', { timeStyle: 'short' }).format(new Date('2024-05-01T10:05:00Z'))));
  assert.equal(read[0].forward, true);

  const people = await page.evaluate((name) => {
    const box = document.createElement('div');
    box.id = 'sampleBox';
    box.innerHTML = sampleList([{ from_me: false, sender: name, date: '2024-05-01T10:05:00Z', medium: 'Messages', group: true, chat: name, text: 'Hi' }], '', false);
    document.getElementById('screen-read').append(box);
    return box.querySelectorAll('time').length;
  }, evil);
  assert.equal(people, 1);
  assert.deepEqual((await timeReadsForward('#sampleBox time')).map((t) => t.forward), [true]);
  await page.close();
});
