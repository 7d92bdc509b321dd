'use strict';

// The dashboard page in headless Chromium against a fake of its routes.

const test = require('node:test');
const assert = require('node:assert/strict');
const { startFakeDashboard } = require('./fake_dashboard');
const { openPage, eventually } = require('./browser');

const SCREENSHOT = process.env.QUORVEX_SCREENSHOT || '/tmp/quorvex-dashboard.png';

// Runs body with a loaded page against a fresh fake; tweak adjusts the
// fake's answers before the page loads.
async function withDashboard(tweak, body, opts = {}) {
  const fake = await startFakeDashboard(tweak);
  let browser;
  try {
    browser = await openPage(opts);
    const { page, alerts } = browser;
    await page.goto(fake.url);
    await body({ page, fake, alerts });
  } finally {
    if (browser) await browser.close();
    await fake.close();
  }
}

const text = (page, sel) => page.locator(sel).textContent();
const visible = (page, sel) => page.locator(sel).isVisible();

async function expectText(page, sel, want) {
  await eventually(async () => assert.equal((await text(page, sel)).trim(), want));
}

async function expectVisible(page, sel, want = true) {
  await eventually(async () => assert.equal(await visible(page, sel), want, sel));
}

const acceptedPrivacy = (s) => {
  s.privacy.accepted = true;
  s.status.config.privacy_accepted = true;
};

test('before the first status answer the page shows its load state', async () => {
  await withDashboard((s) => { s.hold.add('/api/status'); }, async ({ page }) => {
    assert.equal(await text(page, '#status-text'), 'Loading...');
    assert.equal(await text(page, '#update-text'), 'Checking...');
    assert.equal(await page.locator('.mode-tile[data-mode="idle"]').isDisabled(), true);
    for (const m of ['connect', 'serve', 'both']) {
      assert.equal(await page.locator(`.mode-tile[data-mode="${m}"]`).isDisabled(), false, m);
    }
  });
});

test('status, network, balance and account render and a mode tile switches', async () => {
  await withDashboard((s) => {
    acceptedPrivacy(s);
    s.status.battery = { on_battery: true, percent: 80 };
    s.status.battery_paused = true;
    s.status.config.battery_mode = 'stop_all';
    s.status.error = 'last start failed';
    s.logs = [{ time: '10:00:01', message: 'Dashboard available at http://127.0.0.1:3131' },
              { time: '10:00:02', message: 'Running in connect mode' }];
    s.benchmark.result = {
      hardware: { gpu_name: 'RTX 4090', gpu_vram_mb: 512, total_vram_mb: 24576, system_ram_mb: 65536,
                  model_family: 'llama', param_size: '8B', quantization: 'Q4_K_M' },
      summary: { peak_generation_tps: 41.26, peak_prompt_eval_tps: 812, max_context_length: 32768,
                 recommended_max_conc: 4, peak_ollama_rss_mb: 6144, warnings: ['Low VRAM headroom'] },
      benchmarked_at: '2024-05-01T10:00:00Z',
    };
  }, async ({ page, fake, alerts }) => {
    await expectText(page, '#status-text', 'Idle');
    await expectText(page, '#version', '1.4.2');
    await expectText(page, '#network-summary', '3 nodes · 123 tok/s · 8 threads');
    assert.equal(await visible(page, '#network-sep'), true);
    await expectVisible(page, '#mode-card');
    assert.equal(await visible(page, '#welcome'), false);
    assert.equal(await text(page, '#mode-error'), 'last start failed');
    assert.equal(await text(page, '#update-text'), 'Up to date (1.4.2)');

    await expectText(page, '#balance-current', '1.2K');
    assert.equal(await text(page, '#balance-served'), '2.5M');
    assert.equal(await text(page, '#balance-consumed'), '999');
    assert.equal(await text(page, '#balance-active'), '2');

    await expectText(page, '#battery-status', 'On battery (80%) — Serve paused');
    assert.deepEqual(await page.locator('.battery-tile.active').evaluateAll((els) => els.map((e) => e.dataset.battery)),
                     ['stop_all']);

    await expectVisible(page, '#gh-unlinked');
    await expectVisible(page, '#bench-result');
    assert.equal(await text(page, '#hw-grid'),
                 'GPURTX 4090VRAM512 MB used / 24 GB totalRAM64 GBModelllama 8B Q4_K_M');
    assert.equal(await text(page, '#stat-gen'), '41.3');
    assert.equal(await text(page, '#bench-date'), 'Last run: 2024-05-01');
    await expectText(page, '#log-box', '10:00:01Dashboard available at http://127.0.0.1:3131' +
                                       '10:00:02Running in connect mode');

    await page.screenshot({ path: SCREENSHOT, fullPage: true });

    // Terms count as accepted through the privacy notice: no dialog.
    await page.click('.mode-tile[data-mode="serve"]');
    await expectText(page, '#status-text', 'Serving');
    assert.deepEqual(fake.posts('/api/mode').map((r) => r.body), [{ mode: 'serve' }]);
    assert.equal(await visible(page, '#terms-overlay'), false);
    await eventually(async () => {
      assert.equal(await page.locator('.mode-tile[data-mode="idle"]').isDisabled(), false);
      assert.equal(await page.locator('.mode-tile[data-mode="connect"]').isDisabled(), true);
    });
    assert.equal(await page.locator('.mode-tile.active').getAttribute('data-mode'), 'serve');

    await page.click('.battery-tile[data-battery="keep_running"]');
    await eventually(() => assert.deepEqual(fake.posts('/api/config').map((r) => r.body),
                                            [{ battery_mode: 'keep_running' }]));
    await eventually(async () => assert.equal(
      await page.locator('.battery-tile.active').getAttribute('data-battery'), 'keep_running'));
    assert.deepEqual(alerts, []);
  });
});

test('a fresh installation accepts terms through the welcome banner', async () => {
  await withDashboard(null, async ({ page, fake }) => {
    await expectVisible(page, '#welcome');
    assert.equal(await visible(page, '#mode-card'), false);
    assert.equal(await visible(page, '#terms-overlay'), false);

    await page.click('.welcome-tile[data-mode="connect"]');
    await expectVisible(page, '#terms-overlay');
    assert.equal(await text(page, '#terms-body'), 'Terms for Using the Network');
    assert.equal(await page.locator('#terms-body strong').count(), 1, 'the terms text is markup');
    assert.ok(fake.requests.some((r) => r.path === '/api/privacy' && r.query === '?mode=connect'));

    await page.click('#terms-accept');
    await expectVisible(page, '#terms-overlay', false);
    await eventually(() => assert.deepEqual(fake.posts('/api/privacy').map((r) => r.body),
                                            [{ accept: true, mode: 'connect' }]));
    await eventually(() => assert.deepEqual(fake.posts('/api/mode').map((r) => r.body), [{ mode: 'connect' }]));
    await expectText(page, '#status-text', 'Connected');
    await expectVisible(page, '#mode-card');
    assert.equal(await visible(page, '#welcome'), false);
  });
});

test('declining the terms sends nothing and keeps the banner', async () => {
  await withDashboard(null, async ({ page, fake }) => {
    await expectVisible(page, '#welcome');
    await page.click('.welcome-tile[data-mode="both"]');
    await expectVisible(page, '#terms-overlay');
    assert.equal(await text(page, '#terms-body'), 'Terms for Using the NetworkTerms for Contributing Compute');
    await page.click('#terms-decline');
    await expectVisible(page, '#terms-overlay', false);
    assert.deepEqual(fake.posts('/api/privacy'), []);
    assert.deepEqual(fake.posts('/api/mode'), []);
    assert.equal(await visible(page, '#welcome'), true);
  });
});

test('Give with only the use terms accepted asks for the contribution terms, then switches', async () => {
  await withDashboard((s) => { s.privacy.terms_accepted_use = true; }, async ({ page, fake }) => {
    await expectVisible(page, '#mode-card');
    await page.click('.mode-tile[data-mode="serve"]');
    await expectVisible(page, '#terms-overlay');
    assert.equal(await text(page, '#terms-body'), 'Terms for Contributing Compute');
    assert.deepEqual(fake.posts('/api/mode'), []);
    await page.click('#terms-accept');
    await eventually(() => assert.deepEqual(fake.posts('/api/mode').map((r) => r.body), [{ mode: 'serve' }]));
    await expectText(page, '#status-text', 'Serving');
  });
});

test('a switch refused for want of terms shows no alert and the next click asks', async () => {
  await withDashboard((s) => {
    s.privacy.terms_accepted_use = true;
    s.privacy.terms_accepted_give = true;
  }, async ({ page, fake, alerts }) => {
    await expectVisible(page, '#mode-card');
    await eventually(() => assert.ok(fake.requests.some((r) => r.path === '/api/privacy')));
    // The server withdrew the contribution terms after the page read them.
    fake.state.privacy.terms_accepted_give = false;
    await page.click('.mode-tile[data-mode="serve"]');
    await eventually(() => assert.equal(fake.posts('/api/mode').length, 1));
    await eventually(() => assert.equal(fake.requests.filter((r) => r.path === '/api/privacy' && !r.query).length, 2));
    await page.waitForTimeout(200);
    assert.equal(await visible(page, '#terms-overlay'), false);
    await page.click('.mode-tile[data-mode="serve"]');
    await expectVisible(page, '#terms-overlay');
    assert.equal(await text(page, '#terms-body'), 'Terms for Contributing Compute');
    assert.equal(fake.posts('/api/mode').length, 1);
    assert.deepEqual(alerts, []);
  });
});

test('log lines render as text, and an empty ring says so', async () => {
  await withDashboard((s) => {
    acceptedPrivacy(s);
    s.logs = [{ time: '12:00:00', message: '<b>x</b><img src=x onerror="window.pwned=1">' }];
  }, async ({ page, fake }) => {
    await expectText(page, '#log-box .log-msg', '<b>x</b><img src=x onerror="window.pwned=1">');
    assert.equal(await page.locator('#log-box b, #log-box img').count(), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    fake.state.logs = [];
    await expectText(page, '#log-box', 'No log entries yet.');
  });
});

test('the log view shows the time once', async () => {
  await withDashboard((s) => {
    acceptedPrivacy(s);
    s.logs = [
      { time: '21:55:12', message: '2026/12/12 21:55:12 Connect mode error: bind' },
      { time: '21:55:12', message: 'second line of the record' },
      { time: '21:55:13', message: 'at 2026/12/12 21:55:13 as text' },
      { time: '21:55:14', message: '2026/12/12 not the logger' },
    ];
  }, async ({ page }) => {
    await eventually(async () => assert.deepEqual(await page.locator('#log-box .log-line').allTextContents(), [
      '21:55:12Connect mode error: bind',
      '21:55:12second line of the record',
      '21:55:13at 2026/12/12 21:55:13 as text',
      '21:55:142026/12/12 not the logger',
    ]));
  });
});

test('without Ollama the warning shows and Give and Both are off', async () => {
  await withDashboard((s) => { s.ollama = { reachable: false, url: 'http://127.0.0.1:9' }; },
    async ({ page, fake }) => {
      await expectVisible(page, '#ollama-warning');
      assert.equal(await text(page, '#ollama-url'), 'http://127.0.0.1:9');
      for (const sel of ['.welcome-tile[data-mode="serve"]', '.welcome-tile[data-mode="both"]']) {
        await eventually(async () => assert.equal(await page.locator(sel).isDisabled(), true, sel));
      }
      assert.equal(await page.locator('.welcome-tile[data-mode="connect"]').isDisabled(), false);
      // The mode tiles keep their state through status renderings.
      await page.waitForTimeout(2500);
      assert.equal(await page.locator('.mode-tile[data-mode="serve"]').isDisabled(), true);
      assert.equal(await page.locator('.mode-tile[data-mode="connect"]').isDisabled(), false);
      await page.locator('.welcome-tile[data-mode="serve"]').click({ force: true });
      assert.equal(await visible(page, '#terms-overlay'), false);
      assert.deepEqual(fake.posts('/api/mode'), []);
    });
});

test('balance: no token hides the card, an unreachable coordinator shows dashes', async () => {
  const cases = [
    { name: 'no token', balance: { error: 'no_token' }, shown: false },
    { name: 'fetch failed', balance: { error: 'fetch_failed' }, shown: true,
      values: ['—', '—', '—', '—'], note: 'Unable to reach coordinator' },
    { name: 'negative and large', balance: { balance: -2500000, tokens_served: 999999, tokens_consumed: 1000 },
      shown: true, values: ['-2.5M', '1000.0K', '1.0K', '—'], note: '' },
  ];
  for (const c of cases) {
    await withDashboard((s) => { acceptedPrivacy(s); s.balance = c.balance; }, async ({ page }) => {
      await eventually(async () => {
        await page.waitForTimeout(100);
        assert.equal(await visible(page, '#balance-card'), c.shown, c.name);
        if (!c.shown) return;
        const got = [];
        for (const id of ['#balance-current', '#balance-served', '#balance-consumed', '#balance-active']) {
          got.push(await text(page, id));
        }
        assert.deepEqual(got, c.values, c.name);
        assert.equal(await text(page, '#balance-note'), c.note, c.name);
      });
    });
  }
});

test('benchmark refreshes keep one memory figure and the warnings once', async () => {
  await withDashboard((s) => {
    acceptedPrivacy(s);
    s.benchmark.result = {
      hardware: { gpu_vram_mb: 512 },
      summary: { peak_generation_tps: 10, peak_prompt_eval_tps: 20, max_context_length: 8192,
                 recommended_max_conc: 2, peak_ollama_rss_mb: 1024, warnings: ['first', 'second'] },
    };
  }, async ({ page, fake, alerts }) => {
    await expectVisible(page, '#bench-result');
    await eventually(() => assert.ok(fake.requests.filter((r) => r.path === '/api/benchmark').length >= 2), 20000);
    await page.waitForTimeout(100);
    assert.equal(await page.getByText('Peak Ollama RSS').count(), 1);
    assert.equal(await text(page, '#stat-rss'), '1 GB');
    assert.equal(await text(page, '#hw-grid'), 'VRAM512 MB');
    assert.deepEqual(await page.locator('.bench-warning').allTextContents(), ['⚠ first', '⚠ second']);
    assert.equal(await text(page, '#bench-date'), 'Last run: ');

    await page.click('#bench-rerun');
    await expectVisible(page, '#bench-running');
    assert.equal(await visible(page, '#bench-result'), false);
    assert.deepEqual(fake.posts('/api/benchmark').map((r) => r.body), [undefined]);
    assert.deepEqual(alerts, []);
  });
});

test('settings form: typing is not overwritten and Save posts all four fields', async () => {
  await withDashboard(acceptedPrivacy, async ({ page, fake }) => {
    await expectText(page, '#status-text', 'Idle');
    assert.equal(await visible(page, '#config-body'), false);
    await page.click('#config-header');
    await expectVisible(page, '#config-body');
    assert.equal(await text(page, '#config-toggle'), 'Hide');
    await eventually(async () => assert.equal(await page.inputValue('#cfg-port'), '11435'));
    assert.equal(await page.inputValue('#cfg-token'), 'qvx_abc');

    await page.fill('#cfg-ollama', 'http://127.0.0.1:7777');
    await page.waitForTimeout(2500); // at least one status rendering while focused
    assert.equal(await page.inputValue('#cfg-ollama'), 'http://127.0.0.1:7777');

    await page.fill('#cfg-port', '80');
    await page.press('#cfg-port', 'Enter');
    await page.waitForTimeout(200);
    assert.deepEqual(fake.posts('/api/config'), [], 'the browser refuses a port below 1024');

    await page.fill('#cfg-port', '12000');
    await page.press('#cfg-port', 'Enter');
    await expectText(page, '#config-status', 'Saved!');
    assert.deepEqual(fake.posts('/api/config').map((r) => r.body), [{
      listen_port: 12000, ollama_url: 'http://127.0.0.1:7777',
      coordinator_url: 'http://127.0.0.1:1', token: 'qvx_abc',
    }]);
    await expectText(page, '#config-status', '');

    await page.click('#config-header');
    await expectVisible(page, '#config-body', false);
    assert.equal(await text(page, '#config-toggle'), 'Show');
  });
});

test('a failed update check says so until a check succeeds', async () => {
  const failed = { available: false, current: '1.4.2', error: 'Get "https://releases.invalid": EOF' };
  await withDashboard((s) => {
    acceptedPrivacy(s);
    // The check at start failed: no good check yet.
    s.status.update = failed;
    s.checkUpdate = failed;
  }, async ({ page, fake }) => {
    await expectText(page, '#update-text', 'Check failed');
    await page.click('#check-update');
    await eventually(() => assert.equal(fake.posts('/api/check-update').length, 1));
    // Status answers after the check keep saying so.
    const seen = fake.requests.filter((r) => r.path === '/api/status').length;
    await eventually(() => assert.ok(fake.requests.filter((r) => r.path === '/api/status').length > seen + 1));
    assert.equal((await text(page, '#update-text')).trim(), 'Check failed');

    fake.state.checkUpdate = { available: false, current: '1.4.2', checked_at: '2024-05-02T10:00:00Z' };
    await page.click('#check-update');
    await expectText(page, '#update-text', 'Up to date (1.4.2)');
  });
});

test('a known update stays shown when a later check fails', async () => {
  // The check at start found 9.9.9; the one asked for now fails.
  const known = { available: true, latest: '9.9.9', current: '1.4.2', checked_at: '2024-05-02T10:00:00Z' };
  const failed = { ...known, error: 'Get "https://releases.invalid": EOF' };
  await withDashboard((s) => {
    acceptedPrivacy(s);
    s.status.update = known;
    s.checkUpdate = failed;
  }, async ({ page, fake }) => {
    await expectText(page, '#update-text', 'Update available: 9.9.9');
    fake.state.status.update = failed;
    await page.click('#check-update');
    await eventually(() => assert.equal(fake.posts('/api/check-update').length, 1));
    const seen = fake.requests.filter((r) => r.path === '/api/status').length;
    await eventually(() => assert.ok(fake.requests.filter((r) => r.path === '/api/status').length > seen + 1));
    assert.equal((await text(page, '#update-text')).trim(), 'Update available: 9.9.9');
    assert.equal(await text(page, '#update-text strong'), '9.9.9');
  });
});

test('the token field keeps what it holds out of sight and still saves it', async () => {
  await withDashboard(acceptedPrivacy, async ({ page, fake }) => {
    await page.click('#config-header');
    await expectVisible(page, '#config-body');
    assert.equal(await page.getAttribute('#cfg-token', 'type'), 'password');
    await page.fill('#cfg-token', 'qvx_typed');
    await page.press('#cfg-token', 'Enter');
    await expectText(page, '#config-status', 'Saved!');
    assert.equal(fake.posts('/api/config')[0].body.token, 'qvx_typed');
  });
});

test('Check Now shows the latest version', async () => {
  await withDashboard(acceptedPrivacy, async ({ page }) => {
    await page.click('#check-update');
    await expectText(page, '#update-text', 'Update available: 9.9.9');
    assert.equal(await text(page, '#update-text strong'), '9.9.9');
  });
});

test('an unfinished GitHub login gives way to Link GitHub when it expires', async () => {
  await withDashboard((s) => {
    acceptedPrivacy(s);
    s.authStart.expires_in = 4;
    s.authStart.interval = 1;
  }, async ({ page, fake }) => {
    await expectVisible(page, '#gh-unlinked');
    await page.click('#gh-link');
    await expectVisible(page, '#gh-login-block');
    assert.equal(await visible(page, '#gh-unlinked'), false);
    assert.equal(await text(page, '#gh-code'), 'ABCD-1234');
    assert.equal(await page.getAttribute('#gh-verify', 'href'), 'https://example.invalid/device');
    await eventually(() => assert.ok(fake.posts('/api/auth/poll').length >= 1), 10000);
    assert.deepEqual(fake.posts('/api/auth/poll')[0].body, { device_code: 'dev-1' });
    await expectVisible(page, '#gh-unlinked', true);
    assert.equal(await visible(page, '#gh-login-block'), false);
    const polls = fake.posts('/api/auth/poll').length;
    await page.waitForTimeout(2500);
    assert.equal(fake.posts('/api/auth/poll').length, polls, 'polling stopped at expiry');
  });
});

test('a completed GitHub login shows the account', async () => {
  await withDashboard((s) => {
    acceptedPrivacy(s);
    s.authStart.interval = 1;
    s.pollStatus = 'completed';
  }, async ({ page, fake }) => {
    await expectVisible(page, '#gh-unlinked');
    fake.state.auth = { authenticated: true, github_login: 'octo<i>cat</i>', user_id: 'u1' };
    await page.click('#gh-link');
    await expectVisible(page, '#gh-linked');
    assert.equal(await text(page, '#gh-login'), 'octo<i>cat</i>');
    assert.equal(await visible(page, '#gh-login-block'), false);
    assert.equal(await visible(page, '#gh-unlinked'), false);
  });
});
