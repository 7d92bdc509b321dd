'use strict';

// The page as the built program serves it: the embedded files and the real
// routes, in a headless run with its home in a temporary folder. Every
// address it is given is on 127.0.0.1; its outside requests (the update
// check) go to a proxy address on which nothing listens.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { openPage, eventually } = require('./browser');

const EXE = process.env.QUORVEX_EXE;

// Programs started and not yet stopped. A test that fails or times out
// before its own stop leaves its program here, and the file's end stops it:
// a program left running would keep this file's process, and the run, alive.
const running = new Set();
test.after(async () => {
  await Promise.all([...running].map((stop) => stop()));
});

// A port free a moment ago and never one handed out before: the kernel gives a
// port just closed out again, so ports asked for in a row could be the same.
const givenPorts = new Set();
async function freePort() {
  for (;;) {
    const port = await new Promise((resolve, reject) => {
      const s = net.createServer();
      s.on('error', reject);
      s.listen(0, '127.0.0.1', () => {
        const { port } = s.address();
        s.close(() => resolve(port));
      });
    });
    if (!givenPorts.has(port)) {
      givenPorts.add(port);
      return port;
    }
  }
}

async function startProgram() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-home-'));
  const [dashPort, listenPort, deadPort] = [await freePort(), await freePort(), await freePort()];
  const dead = `http://127.0.0.1:${deadPort}`;
  fs.mkdirSync(path.join(home, '.quorvex'), { mode: 0o700 });
  fs.writeFileSync(path.join(home, '.quorvex', 'config.toml'), [
    `coordinator_url = "${dead}"`,
    `ollama_url = "${dead}"`,
    `listen_port = ${listenPort}`,
    'privacy_accepted = true',
    `dashboard_port = ${dashPort}`,
    'auto_update = false',
    '',
  ].join('\n'), { mode: 0o600 });

  // Nothing on PATH: no program installed on the machine takes part.
  const env = { PATH: path.join(home, 'no-programs'), HOME: home, HTTP_PROXY: dead, HTTPS_PROXY: dead };
  for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'QUORVEX_TEST_RUN']) {
    if (process.env[k]) env[k] = process.env[k];
  }
  const child = spawn(EXE, ['app'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  const url = `http://127.0.0.1:${dashPort}/`;
  try {
    await eventually(async () => {
      const r = await fetch(url + 'api/status', { signal: AbortSignal.timeout(5000) });
      assert.equal(r.status, 200);
    }, 30000);
  } catch (e) {
    child.kill('SIGKILL');
    throw new Error(`dashboard did not come up: ${e.message}\n${output}`);
  }
  const stop = async () => {
    running.delete(stop);
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
    const end = await exited;
    clearTimeout(timer);
    fs.rmSync(home, { recursive: true, force: true });
    return end;
  };
  running.add(stop);
  return { url, dead, listenPort, output: () => output, stop };
}

// Every step of these tests is bounded; this bounds their sum, so a hang
// shows as this test's failure with the program's output.
const TEST_LIMIT = { timeout: 180000 };

test('the built program serves the page and its routes', { skip: !EXE && 'QUORVEX_EXE not set', ...TEST_LIMIT }, async () => {
  const version = execFileSync(EXE, ['--version'], { encoding: 'utf8', timeout: 10000 }).trim().replace(/^quorvex /, '');
  const prog = await startProgram();
  let browser;
  try {
    browser = await openPage();
    const { page, alerts } = browser;
    const consoleErrors = [];
    page.on('pageerror', (e) => consoleErrors.push(e.message));
    // The page lives under the dashboard's content policy: nothing it needs
    // may be refused.
    page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) consoleErrors.push(m.text()); });
    const resp = await page.goto(prog.url);
    assert.equal(resp.status(), 200);
    await eventually(async () => assert.equal(await page.textContent('#status-text'), 'Idle'));
    assert.equal(await page.textContent('#version'), version);
    assert.equal(await page.isVisible('#mode-card'), true);
    assert.equal(await page.isVisible('#welcome'), false);

    await eventually(async () => assert.equal(await page.isVisible('#ollama-warning'), true));
    assert.equal(await page.textContent('#ollama-url'), prog.dead);
    await eventually(async () => assert.equal(await page.textContent('#balance-note'), 'Unable to reach coordinator'));
    await eventually(async () => assert.match(await page.textContent('#log-box'), /Dashboard available at http:\/\/127\.0\.0\.1:/));
    assert.equal(await page.isVisible('#bench-prompt'), true);
    assert.equal(await page.isVisible('#gh-unlinked'), true);

    await page.click('.mode-tile[data-mode="connect"]');
    await eventually(async () => assert.equal(await page.textContent('#status-text'), 'Connected'), 30000);
    await eventually(async () => assert.equal(await page.isDisabled('.mode-tile[data-mode="idle"]'), false));
    await page.click('.mode-tile[data-mode="idle"]');
    await eventually(async () => assert.equal(await page.textContent('#status-text'), 'Idle'), 30000);
    assert.deepEqual(alerts, []);
    assert.deepEqual(consoleErrors, []);
  } finally {
    if (browser) await browser.close();
    const end = await prog.stop();
    assert.equal(end.code, 0, `exit ${JSON.stringify(end)}\n${prog.output()}`);
  }
});

// A page of another origin on this machine lays the dashboard in an almost
// invisible frame over a decoy button. The browser must show nothing of the
// dashboard in that frame, so a click on the decoy reaches no dashboard
// button and the settings and the mode stay as they were.
test('a page of another origin cannot frame the dashboard', { skip: !EXE && 'QUORVEX_EXE not set', ...TEST_LIMIT }, async () => {
  const http = require('node:http');
  const prog = await startProgram();
  const viewport = { width: 800, height: 1000 };
  const attack = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><title>prize</title>
<style>body{margin:0} iframe,button{position:absolute;left:0;top:0;width:${viewport.width}px;height:${viewport.height}px;border:0}
iframe{opacity:0.01;z-index:2} button{z-index:1}</style>
<button id="decoy">Claim your prize</button>
<iframe id="victim" src="${prog.url}"></iframe>`);
  });
  await new Promise((resolve) => attack.listen(0, '127.0.0.1', resolve));
  const attackURL = `http://127.0.0.1:${attack.address().port}/`;
  const statusNow = async () => (await fetch(prog.url + 'api/status', { signal: AbortSignal.timeout(5000) })).json();

  let own;
  let framed;
  try {
    own = await openPage();
    framed = await openPage();
    // Where the Connect tile lies on the dashboard's own page: the decoy's
    // click goes there.
    await own.page.goto(prog.url);
    await eventually(async () => assert.equal(await own.page.textContent('#status-text'), 'Idle'));
    const box = await own.page.locator('.mode-tile[data-mode="connect"]').boundingBox();
    assert.ok(box, 'the Connect tile is on the page');
    await own.close();
    const before = await statusNow();
    assert.equal(before.mode, 'idle');

    const fromFrame = [];
    framed.page.on('request', (r) => {
      if (r.frame() !== framed.page.mainFrame()) fromFrame.push(`${r.method()} ${r.url()}`);
    });
    await framed.page.goto(attackURL);
    const frame = framed.page.frames().find((f) => f !== framed.page.mainFrame());
    assert.ok(frame, 'the attack page has its frame');
    await framed.page.waitForLoadState('load');
    assert.equal(await frame.locator('#status-text').count(), 0, 'dashboard content rendered in the frame');
    assert.equal(await frame.locator('.mode-tile').count(), 0);

    // An attacker waits until the framed page shows its tiles: give it the
    // time to, should the browser have rendered it after all.
    await eventually(async () => assert.equal(await frame.locator('#mode-card').isVisible(), true), 3000)
      .catch(() => {});
    await framed.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await framed.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    // Had the dashboard been in the frame, its page would have started its
    // polls and the click would have posted a switch by now.
    await new Promise((r) => setTimeout(r, 2000));
    const after = await statusNow();
    assert.equal(after.mode, 'idle');
    assert.equal(after.status, before.status);
    assert.deepEqual(after.config, before.config);
    // The frame's own load is the only request it made: no script, no poll.
    assert.deepEqual(fromFrame.filter((r) => r !== `GET ${prog.url}`), []);
  } finally {
    if (framed) await framed.close();
    if (own) await own.close();
    attack.closeAllConnections();
    await new Promise((resolve) => attack.close(resolve));
    const end = await prog.stop();
    assert.equal(end.code, 0, `exit ${JSON.stringify(end)}\n${prog.output()}`);
  }
});
