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

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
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
      const r = await fetch(url + 'api/status');
      assert.equal(r.status, 200);
    }, 30000);
  } catch (e) {
    child.kill('SIGKILL');
    throw new Error(`dashboard did not come up: ${e.message}\n${output}`);
  }
  return {
    url, dead, listenPort,
    output: () => output,
    stop: async () => {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
      const end = await exited;
      clearTimeout(timer);
      fs.rmSync(home, { recursive: true, force: true });
      return end;
    },
  };
}

test('the built program serves the page and its routes', { skip: !EXE && 'QUORVEX_EXE not set' }, async () => {
  const version = execFileSync(EXE, ['--version'], { encoding: 'utf8' }).trim().replace(/^quorvex /, '');
  const prog = await startProgram();
  const { page, alerts, close } = await openPage();
  const consoleErrors = [];
  page.on('pageerror', (e) => consoleErrors.push(e.message));
  try {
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
    await close();
    const end = await prog.stop();
    assert.equal(end.code, 0, `exit ${JSON.stringify(end)}\n${prog.output()}`);
  }
});
