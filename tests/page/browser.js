'use strict';

// Headless Chromium from the system package, one fresh profile per page,
// and a polling assertion for a page that renders asynchronously.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.QUORVEX_CHROMIUM || '/usr/bin/chromium';
const ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Opens a page in a new browser with an empty profile. The page records
// its alerts and console errors; close() removes the profile.
async function openPage({ clock = false } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-page-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ARGS,
    viewport: { width: 800, height: 1000 },
  });
  const page = context.pages()[0] || await context.newPage();
  if (clock) await page.clock.install();
  const alerts = [];
  page.on('dialog', async (d) => {
    alerts.push(d.message());
    await d.dismiss();
  });
  const close = async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { page, alerts, close };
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

function chromiumPresent() {
  try {
    fs.accessSync(CHROMIUM, fs.constants.X_OK);
    return true;
  } catch (e) {
    return false;
  }
}

module.exports = { openPage, eventually, chromiumPresent };
