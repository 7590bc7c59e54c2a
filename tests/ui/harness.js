// Shared set-up of the page tests: the development bridge over fixture and demo data, and Debian's
// Chromium driven by playwright-core with a fresh profile.
'use strict';
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the test runs from CTest)`);
  return value;
}

// A temporary folder removed when the process ends.
function tempDir(kind) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `tk-uitest-${kind}-`));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Writes the demo backups and the fixture library once per test file.
function makeData() {
  const dir = tempDir('data');
  const out = execFileSync(required('TK_UI_DATA'), [dir], { encoding: 'utf8' });
  return JSON.parse(out);
}

// Starts the bridge with its own home and data folders; resolves with its address and a stop.
async function startBridge(env = {}) {
  const home = tempDir('home');
  const child = spawn(required('TK_DEVSERVER'), [], {
    env: { PATH: process.env.PATH, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), TMPDIR: home, ...env },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const stop = () => { if (child.exitCode === null) child.kill('SIGTERM'); };
  process.on('exit', stop);
  const url = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (line) => resolve(line.trim()));
    child.once('exit', (code) => reject(new Error(`the bridge ended with ${code}`)));
  });
  if (!/^http:\/\/127\.0\.0\.1:\d+\/\?token=/.test(url)) throw new Error(`unexpected address: ${url}`);
  return { url, origin: new URL(url).origin, home, stop };
}

// How long a wait lasts before the test gives up: the page is waited for, never timed, so this is
// only the end of a page that never gets there, far beyond what a busy machine takes.
const PATIENCE = 120000;

async function launch() {
  const profile = tempDir('profile');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.TK_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1180, height: 800 },
    locale: 'en-US',
    timezoneId: 'Europe/London',
  });
  context.setDefaultTimeout(PATIENCE);
  return context;
}

// Answers a command in place of the bridge: `answer` is the reply, or a function of the arguments
// giving the reply; a thrown Error (or {error}) answers the error sentence.
async function stub(page, name, answer) {
  await page.route('**/invoke/' + name, async (route) => {
    let reply;
    try {
      const args = JSON.parse(route.request().postData() || '{}');
      reply = typeof answer === 'function' ? await answer(args) : answer;
    } catch (e) {
      reply = { error: e.message };
    }
    if (reply && typeof reply === 'object' && !Array.isArray(reply) && typeof reply.error === 'string' && Object.keys(reply).length === 1) {
      return route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify(reply) });
    }
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply === undefined ? null : reply) });
  });
}

// Opens the page and waits until start-up has read the application's facts. The lock state is
// the test's to choose: {on, open}, unlocked by default. `stubs` answer commands from the start.
async function openPage(context, url, { lock = { on: false, open: true }, stubs = {} } = {}) {
  const page = await context.newPage();
  await page.route('**/invoke/lock_status', (route) => route.fulfill({
    status: 200, contentType: 'application/json', body: JSON.stringify(lock),
  }));
  for (const [name, answer] of Object.entries(stubs)) await stub(page, name, answer);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const calls = [];
  const sent = [];
  page.on('request', (r) => {
    const m = new URL(r.url()).pathname.match(/^\/invoke\/(.+)$/);
    if (!m) return;
    calls.push(decodeURIComponent(m[1]));
    let args = null;
    try { args = JSON.parse(r.postData() || 'null'); } catch (e) { args = r.postData(); }
    sent.push([decodeURIComponent(m[1]), args]);
  });
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById('appVersion').textContent.startsWith('Version '));
  return { page, errors, calls, sent };
}

// Retries `check` (an expectation on what the page shows) until it holds or `timeout` ms have
// passed, then throws its last failure; answers what `check` returned. The page redraws after each
// reply it awaits, so a single read right after an action can see the screen before the redraw.
async function eventually(check, { timeout = PATIENCE } = {}) {
  const end = Date.now() + timeout;
  for (let pause = 20; ; pause = Math.min(pause * 2, 250)) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() + pause > end) throw e;
    }
    await new Promise((r) => setTimeout(r, pause));
  }
}

// Waits until `fn`, run in the page, answers true.
const until = (page, fn, arg, { timeout = PATIENCE } = {}) => page.waitForFunction(fn, arg, { timeout });
// Waits until `cond`, run in the test (what the page sent, a stub's state), answers true; `what`
// names it when it never does.
const settled = (cond, what) => eventually(async () => assert.ok(cond(), what));
// The trimmed text of the first element matching `sel`.
const text = (page, sel) => page.$eval(sel, (e) => e.textContent.trim());

// Where screenshots go when TK_SHOT_DIR is set; none otherwise.
async function shot(page, name, { full = false } = {}) {
  const dir = process.env.TK_SHOT_DIR;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`), fullPage: full });
}

module.exports = { makeData, startBridge, launch, openPage, shot, stub, eventually, until, settled, text };
