// A new user's first export, as one test: the bridge as `scripts/run --browser` starts it, demo
// mode, whose devices, one person picked, exported to a folder, and the written files checked by
// tools outside the application (sha256sum, and qpdf and pdftotext for the PDF).
'use strict';
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { launch, openPage, shot, eventually, until: untilIn } = require('./harness');

const root = path.resolve(__dirname, '..', '..');
const cleanup = [];
after(() => { for (const f of cleanup.reverse()) f(); });

function tempDir(kind) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `tk-e2e-${kind}-`));
  cleanup.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// scripts/run builds and starts the bridge of the default build; other builds skip this test.
const ownBuild = process.env.TK_DEVSERVER === path.join(root, 'build', 'default', 'tk_devserver');

async function runBrowser() {
  const home = tempDir('home');
  const env = { PATH: process.env.PATH, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), TMPDIR: home };
  for (const [k, v] of Object.entries(process.env)) if (k.startsWith('CCACHE_')) env[k] = v;
  const child = spawn(path.join(root, 'scripts', 'run'), ['--browser'], { cwd: root, env, stdio: ['ignore', 'pipe', 'ignore'] });
  cleanup.push(() => { if (child.exitCode === null) child.kill('SIGTERM'); });
  return new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', (line) => resolve(line.trim()));
    child.once('exit', (code) => reject(new Error(`scripts/run ended with ${code}`)));
  });
}

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

test('a new user: from scripts/run --browser to an exported file checked by outside tools', { skip: !ownBuild && 'runs with the default build' }, async () => {
  const url = await runBrowser();
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/);
  const browser = await launch();
  cleanup.push(() => browser.close());
  const { page, errors } = await openPage(browser, url);
  const until = (fn, arg) => untilIn(page, fn, arg);

  await page.click('#demoBtn');
  await until(() => !document.getElementById('demoList').hidden && document.querySelector('#demoList .demo-row'));
  // Export asks whose each device is before it opens.
  for (let i = 0; i < 10; i++) {
    await page.click('#nav-exports');
    await until(() => document.getElementById('ownerDialog').open || !document.getElementById('screen-export').hidden);
    if (!(await page.evaluate(() => document.getElementById('ownerDialog').open))) break;
    await page.click('#ownerSave');
    await until(() => !document.getElementById('ownerDialog').open);
  }
  await eventually(async () => assert.equal(await page.isVisible('#screen-export'), true));

  await page.click('#whoList .who-row');
  await until(() => document.getElementById('matchCount').textContent.endsWith('entries') || /Command \w+ not found/.test(document.getElementById('summary').textContent));
  await eventually(async () => assert.doesNotMatch(await page.textContent('#summary'), /Command \w+ not found/));
  if (await page.isVisible('#orderField')) await page.check('input[name="order"][value="timeline"]');
  await until(() => !document.getElementById('exportBtn').disabled);
  const entries = await eventually(async () => {
    const got = await page.textContent('#matchCount');
    assert.match(got, /entries$/);
    return got;
  });

  const out = tempDir('out');
  page.once('dialog', (d) => d.accept(out));
  await page.click('#exportBtn');
  await until(() => !state.exporting && (!document.getElementById('doneArea').hidden || !document.getElementById('exportError').hidden));
  await eventually(async () => assert.equal(await page.isVisible('#doneArea'), true, await page.textContent('#exportError')));
  await eventually(async () => assert.match(await page.textContent('#doneSummary'), new RegExp('^' + entries.replace(/[()]/g, '') + '[ ,]')));
  await shot(page, 'end-to-end-done-light');

  // The files the page lists are the files on disk, with the hashes the page shows.
  const folder = await page.evaluate(() => state.exportFolder);
  assert.equal(path.dirname(folder), out);
  const listed = await eventually(async () => {
    const got = await page.$$eval('#doneFiles li', (rows) => rows.map((r) => [r.querySelector('b').textContent, (r.querySelector('.hash') || {}).textContent]));
    assert.ok(got.length > 0);
    return got;
  });
  const names = listed.map(([n]) => n);
  for (const ext of ['.pdf', '.csv']) assert.ok(names.some((n) => n.endsWith(ext)), names.join(', '));
  for (const [name, hash] of listed) {
    if (!hash) continue;
    assert.equal(hash, 'SHA-256 ' + sha256(path.join(folder, name)), name);
  }
  // The manifest's list of written files, checked by sha256sum in the export folder.
  const manifest = fs.readFileSync(path.join(folder, 'SHA256-MANIFEST.txt'), 'utf8');
  const lines = manifest.slice(manifest.indexOf('<file>):\n') + 9).split('\n');
  const check = lines.slice(0, lines.findIndex((l) => !l.startsWith('  '))).map((l) => l.slice(2)).join('\n') + '\n';
  assert.ok(check.length > 70, manifest);
  execFileSync('sha256sum', ['--strict', '-c', '-'], { cwd: folder, input: check, stdio: ['pipe', 'pipe', 'pipe'] });
  const file = path.join(folder, names.find((n) => n.endsWith('.pdf')));
  execFileSync('qpdf', ['--check', file], { stdio: 'pipe' });
  assert.match(execFileSync('pdftotext', ['-enc', 'UTF-8', file, '-'], { encoding: 'utf8' }), /Sample export \(demo data\)/);
  assert.deepEqual(errors, []);
});
