'use strict';

// A stand-in for the dashboard server on 127.0.0.1: the page files from
// the source tree and the JSON routes with answers a test can change while
// the page runs. Every request is recorded.

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const ASSETS_DIR = process.env.QUORVEX_ASSETS_DIR || path.join(__dirname, '..', '..', 'src', 'app', 'assets');

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

const TERMS = {
  connect: '<p style="margin-bottom:12px"><strong>Terms for Using the Network</strong></p>',
  serve: '<p style="margin-bottom:12px"><strong>Terms for Contributing Compute</strong></p>',
  both: '<p style="margin-bottom:12px"><strong>Terms for Using the Network</strong></p>' +
        '<p style="margin-bottom:12px"><strong>Terms for Contributing Compute</strong></p>',
  generic: '<p style="margin-bottom:12px">Here\'s what this means for you:</p>',
};

function defaultState() {
  return {
    status: {
      version: '1.4.2',
      mode: 'idle',
      status: 'idle',
      config: {
        coordinator_url: 'http://127.0.0.1:1',
        token: 'qvx_abc',
        ollama_url: 'http://127.0.0.1:2',
        listen_port: 11435,
        privacy_accepted: false,
        battery_mode: '',
      },
      update: { available: false, current: '1.4.2', checked_at: '2024-05-01T10:00:00Z' },
      battery_paused: false,
      battery: { on_battery: false, percent: -1 },
    },
    privacy: { accepted: false, terms_accepted_use: false, terms_accepted_give: false },
    logs: null,
    checkUpdate: { available: true, latest: '9.9.9', current: '1.4.2' },
    benchmark: { result: null, running: false },
    ollama: { reachable: true, url: 'http://127.0.0.1:2' },
    network: { nodes_online: 3, total_concurrent_slots: 8, total_tps_capacity: 123.4 },
    balance: { tokens_served: 2500000, tokens_consumed: 999, balance: 1234, active_requests: 2 },
    auth: { authenticated: false, github_login: '', user_id: '' },
    authStart: { device_code: 'dev-1', user_code: 'ABCD-1234', verification_uri: 'https://example.invalid/device', expires_in: 60, interval: 5 },
    pollStatus: 'pending',
    // Routes whose answers never come (the page then shows its load state).
    hold: new Set(),
  };
}

function termsAccepted(p, mode) {
  if (p.accepted) return true;
  if (mode === 'connect') return p.terms_accepted_use;
  if (mode === 'serve') return p.terms_accepted_give;
  if (mode === 'both') return p.terms_accepted_use && p.terms_accepted_give;
  return mode === 'idle' || mode === '';
}

// Starts the fake; resolves to {url, state, requests, posts(path), close()}.
async function startFakeDashboard(tweak) {
  const state = defaultState();
  if (tweak) tweak(state);
  const requests = [];
  const held = [];

  const json = (res, code, value) => {
    res.writeHead(code, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(value) + '\n');
  };

  const server = http.createServer((req, res) => {
    let raw = '';
    req.on('data', (c) => { raw += c; });
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      let body;
      try { body = raw ? JSON.parse(raw) : undefined; } catch (e) { body = raw; }
      requests.push({ method: req.method, path: url.pathname, query: url.search, body });
      if (state.hold.has(url.pathname)) {
        held.push(res);
        return;
      }
      route(req.method, url, body, res);
    });
  });

  function route(method, url, body, res) {
    const key = method + ' ' + url.pathname;
    switch (key) {
      case 'GET /api/status': return json(res, 200, state.status);
      case 'GET /api/logs': return json(res, 200, state.logs);
      case 'GET /api/benchmark': return json(res, 200, state.benchmark);
      case 'POST /api/benchmark':
        state.benchmark.running = true;
        return json(res, 200, { model: 'm', status: 'started' });
      case 'GET /api/ollama-status': return json(res, 200, state.ollama);
      case 'GET /api/network-status': return json(res, 200, state.network);
      case 'GET /api/balance': return json(res, 200, state.balance);
      case 'GET /api/auth/status': return json(res, 200, state.auth);
      case 'POST /api/auth/start': return json(res, 200, state.authStart);
      case 'POST /api/auth/poll': return json(res, 200, { status: state.pollStatus });
      case 'POST /api/check-update':
        // As the real one: the status record carries the updater's state too.
        state.status.update = state.checkUpdate;
        return json(res, 200, state.checkUpdate);
      case 'GET /api/privacy': {
        const mode = url.searchParams.get('mode') || '';
        return json(res, 200, {
          accepted: state.privacy.accepted,
          notice: 'plain notice',
          notice_html: TERMS[mode] || TERMS.generic,
          terms_accepted_give: state.privacy.terms_accepted_give,
          terms_accepted_use: state.privacy.terms_accepted_use,
        });
      }
      case 'POST /api/privacy': {
        if (!body || body.accept !== true) return json(res, 400, { error: 'must accept terms' });
        const m = body.mode;
        if (m === 'connect' || m === 'both') state.privacy.terms_accepted_use = true;
        if (m === 'serve' || m === 'both') state.privacy.terms_accepted_give = true;
        if (m !== 'connect' && m !== 'serve' && m !== 'both') state.privacy.accepted = true;
        return json(res, 200, { status: 'ok' });
      }
      case 'POST /api/mode': {
        const m = body && body.mode;
        if (!termsAccepted(state.privacy, m)) {
          return json(res, 403, { code: 'privacy_required', error: 'privacy notice not accepted' });
        }
        state.status.mode = m;
        state.status.status = { connect: 'connected', serve: 'serving', both: 'serving' }[m] || 'idle';
        return json(res, 200, { status: 'ok' });
      }
      case 'POST /api/config': {
        for (const [k, v] of Object.entries(body || {})) state.status.config[k] = v;
        return json(res, 200, { status: 'ok' });
      }
      default:
        break;
    }
    if (url.pathname.startsWith('/api/')) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      return res.end('404 page not found\n');
    }
    const name = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    const file = path.join(ASSETS_DIR, path.basename(name));
    if (name.includes('/') || !TYPES[path.extname(name)] || !fs.existsSync(file)) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      return res.end('404 page not found\n');
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(name)] });
    res.end(fs.readFileSync(file));
  }

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    state,
    requests,
    posts: (p) => requests.filter((r) => r.method === 'POST' && r.path === p),
    close: () => new Promise((resolve) => {
      for (const res of held) res.destroy();
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

module.exports = { startFakeDashboard };
