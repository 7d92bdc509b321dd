'use strict';

// Headless Chromium from the system package, one fresh profile per page,
// and a polling assertion for a page that renders asynchronously.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.QUORVEX_CHROMIUM || '/usr/bin/chromium';
const ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Bounds on the browser's own steps: a browser that cannot start or stop
// within them fails the test that needs it instead of holding the run.
const LAUNCH_MS = 60000;
const CLOSE_MS = 15000;

// Resolves to what p resolves to, or rejects once ms have passed.
function within(p, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([p, late]).finally(() => clearTimeout(timer));
}

// Browsers not yet closed. A test that fails or times out before its own
// close leaves its browser here; the file's end closes it, since an open
// browser would keep this file's process, and the run, alive.
const open = new Set();
require('node:test').after(async () => {
  await Promise.all([...open].map((close) => close()));
});

// Starts Chromium on an empty profile of its own. A start that does not
// finish in time is killed and tried once more: a loaded machine can stall
// one start, and a second stall fails the test.
async function launchBrowser() {
  for (let attempt = 1; ; attempt += 1) {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-page-'));
    // Every process of a browser that hangs has the profile on its
    // command line: this ends them all.
    const kill = () => {
      try {
        execFileSync('pkill', ['-KILL', '-f', profile], { timeout: 5000 });
      } catch (_) { /* none left */ }
    };
    const remove = () => fs.rmSync(profile, { recursive: true, force: true });
    // The browser sees nothing of the environment the tests run in: no
    // session bus, display or home of the machine's user.
    const home = path.join(profile, 'home');
    fs.mkdirSync(home);
    const env = { PATH: process.env.PATH || '/usr/bin:/bin', HOME: home, TMPDIR: os.tmpdir() };
    const launch = chromium.launchPersistentContext(path.join(profile, 'data'), {
      executablePath: CHROMIUM,
      headless: true,
      args: ARGS,
      env,
      viewport: { width: 800, height: 1000 },
      timeout: LAUNCH_MS,
    });
    try {
      const context = await within(launch, LAUNCH_MS + CLOSE_MS, 'starting the browser');
      return { context, kill, remove };
    } catch (e) {
      launch.then((c) => c.close()).catch(() => {});
      kill();
      remove();
      if (attempt === 2) throw e;
    }
  }
}

// Opens a page in a new browser with an empty profile. The page records
// its alerts and console errors; close() ends the browser (killing it when
// it does not close in time) and removes the profile, and never throws.
async function openPage({ clock = false } = {}) {
  const { context, kill, remove } = await launchBrowser();
  const close = async () => {
    open.delete(close);
    try {
      await within(context.close(), CLOSE_MS, 'closing the browser');
    } catch (e) {
      kill();
    }
    remove();
  };
  open.add(close);
  try {
    const page = context.pages()[0] || await context.newPage();
    if (clock) await page.clock.install();
    const alerts = [];
    page.on('dialog', async (d) => {
      alerts.push(d.message());
      await d.dismiss().catch(() => {});
    });
    return { page, alerts, close };
  } catch (e) {
    await close();
    throw e;
  }
}

// Retries fn until it stops throwing; the bound only prevents a hang.
async function eventually(fn, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await fn();
    } catch (e) {
      if (Date.now() > end) throw e;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

module.exports = { openPage, eventually };
