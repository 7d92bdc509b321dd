'use strict';

// The dashboard page. It keeps no state across reloads: everything shown
// comes from the dashboard's JSON routes, polled. Text from the server goes
// into the page through textContent only; the one exception is the terms
// dialog's body, which is the program's own fixed HTML.

(function () {
  const DEFAULT_OLLAMA_URL = 'http://127.0.0.1:11434';
  const DEFAULT_LISTEN_PORT = 11435;

  const state = {
    status: null,          // last status record
    pendingMode: null,     // mode whose terms dialog is open or whose switch was refused
    privacyAccepted: false,
    useAccepted: false,
    giveAccepted: false,
    ollamaReachable: true,
    configOpen: false,
    authPoll: null,        // interval id of a device login poll
    authExpiry: null,      // timeout id of a device login's expiry
  };

  const $ = (id) => document.getElementById(id);
  const show = (el, on) => el.classList.toggle('hidden', !on);
  const isShown = (el) => !el.classList.contains('hidden');

  // ---- requests ----

  // Resolves to {ok, status, data}; data is undefined when the body is not
  // JSON. Rejects only when the request itself fails.
  async function request(method, path, body) {
    const init = { method, cache: 'no-store' };
    if (body !== undefined) {
      init.headers = { 'Content-Type': 'application/json' };
      init.body = JSON.stringify(body);
    }
    const resp = await fetch(path, init);
    let data;
    try {
      data = await resp.json();
    } catch (e) {
      data = undefined;
    }
    return { ok: resp.ok, status: resp.status, data };
  }

  // A background poll: failures and non-2xx answers leave the page as it was.
  async function poll(path, render) {
    try {
      const r = await request('GET', path);
      if (r.ok) render(r.data);
    } catch (e) {
      // The server may be restarting; the next poll tries again.
    }
  }

  // ---- formatting ----

  function formatTokens(v) {
    if (typeof v !== 'number' || !isFinite(v)) return '—';
    const sign = v < 0 ? '-' : '';
    const a = Math.abs(v);
    if (a >= 1000000) return sign + (a / 1000000).toFixed(1) + 'M';
    if (a >= 1000) return sign + (a / 1000).toFixed(1) + 'K';
    return sign + String(Math.trunc(a));
  }

  function formatSizeMB(mb) {
    if (mb >= 1024) return Math.round(mb / 1024) + ' GB';
    return mb + ' MB';
  }

  function formatSpeed(v) {
    return typeof v === 'number' ? v.toFixed(1) : '';
  }

  function formatGrouped(v) {
    return typeof v === 'number' ? v.toLocaleString() : '';
  }

  function isSet(v) {
    return v !== undefined && v !== null && v !== '' && v !== 0;
  }

  function isIdle(mode) {
    return !mode || mode === 'idle';
  }

  // Replaces el's content with text followed by a bold part.
  function setTextWithBold(el, text, bold, boldClass) {
    el.textContent = text;
    const b = document.createElement('strong');
    b.textContent = bold;
    if (boldClass) b.className = boldClass;
    el.appendChild(b);
  }

  // ---- terms ----

  function termsAccepted(mode) {
    if (state.privacyAccepted) return true;
    switch (mode) {
      case 'connect': return state.useAccepted;
      case 'serve': return state.giveAccepted;
      case 'both': return state.useAccepted && state.giveAccepted;
      default: return false;
    }
  }

  function updateBanner() {
    const anyAccepted = state.privacyAccepted || state.useAccepted || state.giveAccepted;
    const idle = state.status === null || isIdle(state.status.mode);
    const welcome = !anyAccepted && idle;
    show($('welcome'), welcome);
    show($('mode-card'), !welcome);
  }

  function renderPrivacy(d) {
    if (!d) return;
    state.privacyAccepted = d.accepted === true;
    state.useAccepted = d.terms_accepted_use === true;
    state.giveAccepted = d.terms_accepted_give === true;
    updateBanner();
  }

  function loadPrivacy() {
    return poll('/api/privacy', renderPrivacy);
  }

  async function openTermsDialog(mode) {
    const body = $('terms-body');
    try {
      const r = await request('GET', '/api/privacy?mode=' + encodeURIComponent(mode));
      if (r.ok && r.data) {
        if (r.data.notice_html) {
          // The program's own fixed terms text, never user or network data.
          body.innerHTML = r.data.notice_html;
        } else {
          body.textContent = r.data.notice || '';
        }
      }
    } catch (e) {
      // Shown anyway, with the body it had.
    }
    show($('terms-overlay'), true);
  }

  function hideTermsDialog() {
    show($('terms-overlay'), false);
    state.pendingMode = null;
  }

  async function acceptTerms() {
    const mode = state.pendingMode || '';
    let r;
    try {
      r = await request('POST', '/api/privacy', { accept: true, mode });
    } catch (e) {
      alert('Failed to accept terms');
      return;
    }
    if (!r.ok) return;
    if (mode === 'connect' || mode === 'both') state.useAccepted = true;
    if (mode === 'serve' || mode === 'both') state.giveAccepted = true;
    if (mode === '') state.privacyAccepted = true;
    hideTermsDialog();
    updateBanner();
    if (mode) await switchMode(mode);
  }

  // ---- mode ----

  async function switchMode(mode) {
    let r;
    try {
      r = await request('POST', '/api/mode', { mode });
    } catch (e) {
      alert('Failed to change mode');
      refreshStatus();
      return;
    }
    if (!r.ok) {
      if (r.data === undefined || r.data === null || typeof r.data !== 'object') {
        alert('Failed to change mode');
      } else if (r.data.code === 'privacy_required') {
        state.pendingMode = mode;
        loadPrivacy();
        return;
      } else {
        alert(r.data.error || 'Failed to change mode');
      }
    }
    refreshStatus();
  }

  function chooseModeTile(mode) {
    if (mode === 'idle') {
      switchMode('idle');
      return;
    }
    if (termsAccepted(mode)) {
      switchMode(mode);
    } else {
      state.pendingMode = mode;
      openTermsDialog(mode);
    }
  }

  function chooseWelcome(mode) {
    if ((mode === 'serve' || mode === 'both') && !state.ollamaReachable) return;
    if (termsAccepted(mode)) {
      switchMode(mode);
      updateBanner();
    } else {
      state.pendingMode = mode;
      openTermsDialog(mode);
    }
  }

  // ---- status ----

  const BADGES = {
    connected: ['dot-green', 'Connected'],
    serving: ['dot-green', 'Serving'],
    starting: ['dot-amber', 'Starting...'],
    error: ['dot-red', 'Error'],
  };

  function renderStatus(s) {
    if (!s || typeof s !== 'object') return;
    state.status = s;
    const cfg = s.config || {};

    $('version').textContent = s.version || '';

    const [dotClass, label] = BADGES[s.status] || ['dot-grey', 'Idle'];
    $('status-dot').className = 'dot ' + dotClass;
    $('status-text').textContent = label;

    const idle = isIdle(s.mode);
    for (const tile of document.querySelectorAll('.mode-tile')) {
      const m = tile.dataset.mode;
      tile.classList.toggle('active', m === s.mode);
      let enabled = idle ? m !== 'idle' : m === 'idle';
      if (idle && !state.ollamaReachable && (m === 'serve' || m === 'both')) enabled = false;
      tile.disabled = !enabled;
    }

    const err = $('mode-error');
    err.textContent = s.error || '';
    show(err, Boolean(s.error));

    if (!pageFieldFocused()) {
      const port = cfg.listen_port;
      $('cfg-port').value = port ? String(port) : String(DEFAULT_LISTEN_PORT);
      $('cfg-ollama').value = cfg.ollama_url || '';
      $('cfg-coordinator').value = cfg.coordinator_url || '';
      $('cfg-token').value = cfg.token || '';
    }

    if (s.update) {
      const t = $('update-text');
      // A known update stays shown when a later check fails.
      if (s.update.available === true) {
        setTextWithBold(t, 'Update available: ', s.update.latest || '');
      } else if (s.update.error) {
        t.textContent = 'Check failed';
      } else if (s.update.checked_at) {
        t.textContent = 'Up to date (' + (s.version || '') + ')';
      } else {
        t.textContent = 'Checking...';
      }
    }

    if (cfg.privacy_accepted === true) state.privacyAccepted = true;

    renderBattery(s, cfg);
    updateBanner();
  }

  function pageFieldFocused() {
    const a = document.activeElement;
    return Boolean(a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA' || a.tagName === 'SELECT'));
  }

  function renderBattery(s, cfg) {
    const card = $('battery-card');
    const b = s.battery;
    if (!b || typeof b.percent !== 'number' || b.percent < 0) {
      show(card, false);
      return;
    }
    show(card, true);
    const line = $('battery-status');
    line.textContent = (b.on_battery ? 'On battery (' : 'On AC power (') + b.percent + '%)';
    if (s.battery_paused === true) {
      line.appendChild(document.createTextNode(' — '));
      const w = document.createElement('strong');
      w.className = 'warn-text';
      w.textContent = 'Serve paused';
      line.appendChild(w);
    }
    const mode = cfg.battery_mode || 'pause_serve';
    for (const tile of document.querySelectorAll('.battery-tile')) {
      tile.classList.toggle('active', tile.dataset.battery === mode);
    }
  }

  function refreshStatus() {
    return poll('/api/status', renderStatus);
  }

  async function setBatteryMode(value) {
    try {
      const r = await request('POST', '/api/config', { battery_mode: value });
      if (r.ok) refreshStatus();
    } catch (e) {
      // The next status poll shows the setting as it is.
    }
  }

  // ---- Ollama, network, balance ----

  function renderOllama(d) {
    if (!d) return;
    state.ollamaReachable = d.reachable === true;
    const give = document.querySelectorAll(
      '.mode-tile[data-mode="serve"], .mode-tile[data-mode="both"], ' +
      '.welcome-tile[data-mode="serve"], .welcome-tile[data-mode="both"]');
    if (!state.ollamaReachable) {
      $('ollama-url').textContent = d.url || DEFAULT_OLLAMA_URL;
      show($('ollama-warning'), true);
      for (const el of give) el.disabled = true;
    } else {
      show($('ollama-warning'), false);
      for (const el of document.querySelectorAll('.welcome-tile')) el.disabled = false;
    }
  }

  function checkOllama() {
    return poll('/api/ollama-status', renderOllama);
  }

  function renderNetwork(d) {
    if (!d) return;
    let text = '';
    const n = d.nodes_online;
    if (typeof n === 'number' && n >= 0) {
      text = n + ' node' + (n === 1 ? '' : 's');
      if (d.total_tps_capacity > 0) text += ' · ' + Math.round(d.total_tps_capacity) + ' tok/s';
      if (d.total_concurrent_slots > 0) text += ' · ' + d.total_concurrent_slots + ' threads';
    }
    $('network-summary').textContent = text;
    show($('network-sep'), text !== '');
  }

  function renderBalance(d) {
    if (!d) return;
    const card = $('balance-card');
    const note = $('balance-note');
    if (d.error === 'no_token') {
      show(card, false);
      return;
    }
    show(card, true);
    if (d.error === 'fetch_failed') {
      for (const id of ['balance-current', 'balance-served', 'balance-consumed', 'balance-active']) {
        $(id).textContent = '—';
      }
      note.textContent = 'Unable to reach coordinator';
      show(note, true);
      return;
    }
    note.textContent = '';
    show(note, false);
    $('balance-current').textContent = formatTokens(d.balance);
    $('balance-served').textContent = formatTokens(d.tokens_served);
    $('balance-consumed').textContent = formatTokens(d.tokens_consumed);
    $('balance-active').textContent =
      typeof d.active_requests === 'number' ? String(d.active_requests) : '—';
  }

  function loadBalance() {
    return poll('/api/balance', renderBalance);
  }

  // ---- benchmark ----

  function benchView(name) {
    show($('bench-prompt'), name === 'prompt');
    show($('bench-result'), name === 'result');
    show($('bench-running'), name === 'running');
  }

  function hardwareItems(hw) {
    const items = [];
    if (!hw) return items;
    if (isSet(hw.gpu_name)) items.push(['GPU', hw.gpu_name]);
    if (isSet(hw.total_vram_mb)) {
      let v = '';
      if (isSet(hw.gpu_vram_mb)) v = formatSizeMB(hw.gpu_vram_mb) + ' used / ';
      items.push(['VRAM', v + formatSizeMB(hw.total_vram_mb) + ' total']);
    } else if (isSet(hw.gpu_vram_mb)) {
      items.push(['VRAM', formatSizeMB(hw.gpu_vram_mb)]);
    }
    if (isSet(hw.system_ram_mb)) items.push(['RAM', formatSizeMB(hw.system_ram_mb)]);
    const model = [hw.model_family, hw.param_size, hw.quantization].filter(isSet);
    if (model.length) items.push(['Model', model.join(' ')]);
    return items;
  }

  function renderBenchmark(d) {
    if (!d) return;
    if (d.running === true) {
      benchView('running');
      return;
    }
    const res = d.result;
    if (!res) {
      benchView('prompt');
      return;
    }
    benchView('result');

    const grid = $('hw-grid');
    grid.replaceChildren();
    for (const [label, value] of hardwareItems(res.hardware)) {
      const item = document.createElement('div');
      item.className = 'hw-item';
      const l = document.createElement('div');
      l.className = 'box-label';
      l.textContent = label;
      const v = document.createElement('div');
      v.className = 'hw-value';
      v.textContent = value;
      item.append(l, v);
      grid.appendChild(item);
    }
    show(grid, grid.childElementCount > 0);

    const sum = res.summary || {};
    $('stat-gen').textContent = formatSpeed(sum.peak_generation_tps);
    $('stat-prompt').textContent = formatSpeed(sum.peak_prompt_eval_tps);
    $('stat-ctx').textContent = formatGrouped(sum.max_context_length);
    $('stat-conc').textContent = sum.recommended_max_conc === undefined ? '' : String(sum.recommended_max_conc);
    if (isSet(sum.peak_ollama_rss_mb)) {
      $('stat-rss').textContent = formatSizeMB(sum.peak_ollama_rss_mb);
      show($('stat-rss-box'), true);
    } else {
      show($('stat-rss-box'), false);
    }

    const warnings = $('bench-warnings');
    warnings.replaceChildren();
    for (const w of Array.isArray(sum.warnings) ? sum.warnings : []) {
      const box = document.createElement('div');
      box.className = 'bench-warning';
      box.textContent = '⚠ ' + w;
      warnings.appendChild(box);
    }

    const at = typeof res.benchmarked_at === 'string' ? res.benchmarked_at.split('T')[0] : '';
    $('bench-date').textContent = 'Last run: ' + at;
  }

  async function startBenchmark() {
    let r;
    try {
      r = await request('POST', '/api/benchmark');
    } catch (e) {
      alert('Failed to start benchmark');
      return;
    }
    if (r.ok) {
      benchView('running');
    } else {
      alert((r.data && r.data.error) || 'Failed to start benchmark');
    }
  }

  // ---- GitHub account ----

  async function loadAuthStatus() {
    try {
      const r = await request('GET', '/api/auth/status');
      if (!r.ok || !r.data) return;
      if (r.data.authenticated === true) {
        show($('gh-unlinked'), false);
        show($('gh-login-block'), false);
        $('gh-login').textContent = r.data.github_login || '';
        show($('gh-linked'), true);
      } else {
        show($('gh-unlinked'), true);
        show($('gh-linked'), false);
      }
    } catch (e) {
      console.error('Auth status error:', e);
    }
  }

  function stopAuthPolling() {
    if (state.authPoll !== null) clearInterval(state.authPoll);
    if (state.authExpiry !== null) clearTimeout(state.authExpiry);
    state.authPoll = null;
    state.authExpiry = null;
  }

  async function startAuth() {
    let r;
    try {
      r = await request('POST', '/api/auth/start');
    } catch (e) {
      alert('Failed to start GitHub auth: ' + e.message);
      return;
    }
    const d = r.data || {};
    if (d.error || !r.ok) {
      alert('Failed to start auth: ' + (d.error || 'HTTP ' + r.status));
      return;
    }
    show($('gh-unlinked'), false);
    const link = $('gh-verify');
    const uri = typeof d.verification_uri === 'string' ? d.verification_uri : '';
    // Only web addresses become link targets; anything else stays text.
    link.href = /^https?:\/\//i.test(uri) ? uri : '#';
    link.textContent = uri;
    $('gh-code').textContent = d.user_code || '';
    show($('gh-login-block'), true);

    stopAuthPolling();
    const interval = d.interval > 0 ? d.interval : 5;
    const expires = d.expires_in > 0 ? d.expires_in : 900;
    const deviceCode = d.device_code;
    state.authPoll = setInterval(async () => {
      try {
        const p = await request('POST', '/api/auth/poll', { device_code: deviceCode });
        if (p.data && p.data.status === 'completed') {
          stopAuthPolling();
          show($('gh-login-block'), false);
          await loadAuthStatus();
          loadBalance();
        }
      } catch (e) {
        console.error('Auth poll error:', e);
      }
    }, interval * 1000);
    state.authExpiry = setTimeout(() => {
      stopAuthPolling();
      if (isShown($('gh-login-block'))) {
        show($('gh-login-block'), false);
        show($('gh-unlinked'), true);
      }
    }, expires * 1000);
  }

  // ---- settings form ----

  function setConfigOpen(open) {
    state.configOpen = open;
    show($('config-body'), open);
    $('config-toggle').textContent = open ? 'Hide' : 'Show';
  }

  function readPort(text) {
    const t = text.trim();
    return /^[+-]?\d+$/.test(t) ? parseInt(t, 10) : null;
  }

  async function saveConfig(ev) {
    ev.preventDefault();
    const status = $('config-status');
    status.textContent = 'Saving...';
    const body = {
      listen_port: readPort($('cfg-port').value),
      ollama_url: $('cfg-ollama').value,
      coordinator_url: $('cfg-coordinator').value,
      token: $('cfg-token').value,
    };
    try {
      const r = await request('POST', '/api/config', body);
      if (r.ok) {
        status.textContent = 'Saved!';
        setTimeout(() => {
          status.textContent = '';
          refreshStatus();
          checkOllama();
        }, 2000);
      } else {
        status.textContent = 'Error saving';
      }
    } catch (e) {
      status.textContent = 'Connection error';
    }
  }

  // ---- logs ----

  // The first line of a log record still starts with the logger's own date
  // and time; the time column already shows when it was written.
  const LOGGER_PREFIX = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /;

  function renderLogs(entries) {
    const box = $('log-box');
    const atBottom = box.scrollHeight - box.scrollTop - box.clientHeight <= 30;
    if (!Array.isArray(entries) || entries.length === 0) {
      const empty = document.createElement('div');
      empty.className = 'log-empty';
      empty.textContent = 'No log entries yet.';
      box.replaceChildren(empty);
      return;
    }
    const lines = entries.map((e) => {
      const line = document.createElement('div');
      line.className = 'log-line';
      const t = document.createElement('span');
      t.className = 'log-time';
      t.textContent = e && e.time ? e.time : '';
      const m = document.createElement('span');
      m.className = 'log-msg';
      m.textContent = e && e.message ? String(e.message).replace(LOGGER_PREFIX, '') : '';
      line.append(t, m);
      return line;
    });
    box.replaceChildren(...lines);
    if (atBottom) box.scrollTop = box.scrollHeight;
  }

  // ---- updates ----

  async function checkUpdate() {
    const t = $('update-text');
    t.textContent = 'Checking...';
    try {
      const r = await request('POST', '/api/check-update');
      if (!r.ok) return;
      const d = r.data || {};
      if (d.available === true) {
        setTextWithBold(t, 'Update available: ', d.latest || '');
      } else if (d.error) {
        t.textContent = 'Check failed';
      } else {
        t.textContent = 'Up to date';
      }
    } catch (e) {
      t.textContent = 'Check failed';
    }
  }

  // ---- wiring ----

  function wire() {
    for (const tile of document.querySelectorAll('.mode-tile')) {
      tile.addEventListener('click', () => chooseModeTile(tile.dataset.mode));
    }
    for (const tile of document.querySelectorAll('.welcome-tile')) {
      tile.addEventListener('click', () => chooseWelcome(tile.dataset.mode));
    }
    for (const tile of document.querySelectorAll('.battery-tile')) {
      tile.addEventListener('click', () => setBatteryMode(tile.dataset.battery));
    }
    $('terms-accept').addEventListener('click', acceptTerms);
    $('terms-decline').addEventListener('click', hideTermsDialog);
    $('bench-run').addEventListener('click', startBenchmark);
    $('bench-rerun').addEventListener('click', startBenchmark);
    $('gh-link').addEventListener('click', startAuth);
    $('config-header').addEventListener('click', () => setConfigOpen(!state.configOpen));
    $('config-form').addEventListener('focusin', () => { if (!state.configOpen) setConfigOpen(true); });
    $('config-form').addEventListener('submit', saveConfig);
    $('check-update').addEventListener('click', checkUpdate);
  }

  function start() {
    wire();
    loadPrivacy();
    refreshStatus();
    poll('/api/logs', renderLogs);
    poll('/api/benchmark', renderBenchmark);
    checkOllama();
    poll('/api/network-status', renderNetwork);
    loadBalance();
    loadAuthStatus();

    setInterval(refreshStatus, 2000);
    setInterval(() => poll('/api/logs', renderLogs), 3000);
    setInterval(() => poll('/api/benchmark', renderBenchmark), 5000);
    setInterval(checkOllama, 10000);
    setInterval(() => poll('/api/network-status', renderNetwork), 30000);
    setInterval(loadBalance, 30000);
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
