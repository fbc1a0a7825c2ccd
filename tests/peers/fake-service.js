#!/usr/bin/env node
// A stand-in for the Marrowick service, for tests. Node core modules only.
//
//   node fake-service.js [--tls DIR] [--host ADDR]
//
// Listens on two free loopback ports and prints one line when ready:
//   LISTEN <service-port> <control-port>
// The service port speaks HTTPS with DIR/server.pem and DIR/server.key when --tls is
// given, else plain HTTP. The control port is always plain HTTP and serves only the
// control routes below (they work on the service port too). The service port listens on
// ADDR (default 127.0.0.1), the control port always on 127.0.0.1. The process ends when its
// standard input closes, so a crashed test leaves nothing behind.
//
// Every request to the service routes is recorded: {at (arrival, milliseconds since the
// epoch), method, path (raw, still percent-encoded), query (decoded object), headers
// (lower-case names), body (UTF-8 text), json (parsed body or null)}.
//
// Control routes:
//   GET  /__requests        the records, oldest first
//   POST /__reset           forget records, rules, tasks and stored state
//   POST /__script          add a rule (JSON object, below); rules are tried in order
//   GET  /__state           accounts (without passwords), tokens, devices, providers,
//                           stitches, logs, tasks, syncs, cloud states
//   POST /__tasks           append tasks (a list of task objects) for GET /api/agent/tasks
//
// A rule answers the first requests that match it instead of the built-in service:
//   method, path     match (both optional; path is the raw path, without the query;
//                    "prefix": true matches paths starting with it)
//   times            how many requests it answers (default: all)
//   status           HTTP status (default 200)
//   json             a value sent as JSON, or
//   body             a text sent as is (content_type default "text/plain"), or
//   body_b64         bytes given in Base64 (for bodies that are not valid UTF-8)
//   content_type     Content-Type of the answer
//   delay_ms         wait before answering
//   hang             never answer (the connection stays open until the client goes)
//   stall            send the status line and headers, part of the body, then nothing
//   huge             send this many bytes of body (streamed, no Content-Length)
//   close            drop the connection without an answer
//
// Built-in service (the reply envelope: ok true plus the payload, or ok false and
// error): accounts are created by register (any code equal to "135790" works) or
// on first login; a known e-mail with another password gets 401. Routes other than
// /api/auth/* need "Authorization: Bearer <token>" of a live login, else 401.
'use strict';
const http = require('http');
const https = require('https');
const fs = require('fs');
const crypto = require('crypto');
const path = require('path');

const REGISTER_CODE = '135790';

let records = [];
let rules = [];
let state;
function resetState() {
  state = {
    accounts: {},   // email -> {password, name, id}
    tokens: {},     // token -> email
    devices: {},    // device id -> device record
    providers: {},
    stitches: {},
    logs: [],
    tasks: [],
    done: [],
    syncs: {},      // sync_id -> {device_id, entries: [], finished, roots}
    cloud: [],
    codes: [],
  };
}
resetState();

function send(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(text),
  });
  res.end(text);
}
const ok = (res, payload) => send(res, 200, Object.assign({ ok: true }, payload || {}));
const fail = (res, status, error) => send(res, status, { ok: false, error });

function hex(n) { return crypto.randomBytes(n).toString('hex'); }

// ---- control routes -------------------------------------------------------

function control(req, res, url, body) {
  const p = url.pathname;
  if (req.method === 'GET' && p === '/__requests') return send(res, 200, records), true;
  if (req.method === 'POST' && p === '/__reset') {
    records = []; rules = []; resetState();
    return send(res, 200, { ok: true }), true;
  }
  if (req.method === 'POST' && p === '/__script') {
    let rule;
    try { rule = JSON.parse(body.toString('utf8')); } catch (e) { return fail(res, 400, 'bad rule'), true; }
    if (!rule || typeof rule !== 'object' || Array.isArray(rule)) return fail(res, 400, 'bad rule'), true;
    rules.push(rule);
    return send(res, 200, { ok: true }), true;
  }
  if (req.method === 'GET' && p === '/__state') {
    const accounts = {};
    for (const [k, v] of Object.entries(state.accounts)) accounts[k] = { name: v.name, id: v.id };
    return send(res, 200, Object.assign({}, state, { accounts })), true;
  }
  if (req.method === 'POST' && p === '/__tasks') {
    let list;
    try { list = JSON.parse(body.toString('utf8')); } catch (e) { return fail(res, 400, 'bad tasks'), true; }
    if (!Array.isArray(list)) list = [list];
    state.tasks.push(...list);
    return send(res, 200, { ok: true, tasks: state.tasks.length }), true;
  }
  return false;
}

// ---- scripted answers -----------------------------------------------------

function matchRule(req, rawPath) {
  for (let i = 0; i < rules.length; i++) {
    const r = rules[i];
    if (r.method && r.method.toUpperCase() !== req.method) continue;
    if (r.path && !(r.prefix ? rawPath.startsWith(r.path) : rawPath === r.path)) continue;
    if (r.times !== undefined) {
      r.times -= 1;
      if (r.times <= 0) rules.splice(i, 1);
    }
    return r;
  }
  return null;
}

function answerRule(req, res, rule) {
  const go = () => {
    if (rule.close) { req.socket.destroy(); return; }
    if (rule.hang) return;  // the client's time-out ends it
    const status = rule.status || 200;
    if (rule.huge) {
      res.writeHead(status, { 'Content-Type': rule.content_type || 'application/json' });
      let left = rule.huge;
      const chunk = Buffer.alloc(64 * 1024, 'x');
      const pump = () => {
        while (left > 0 && !res.destroyed) {
          const n = Math.min(left, chunk.length);
          left -= n;
          if (!res.write(n === chunk.length ? chunk : chunk.subarray(0, n))) {
            res.once('drain', pump);
            return;
          }
        }
        if (!res.destroyed) res.end();
      };
      res.on('close', () => { left = 0; });
      return pump();
    }
    let text, type;
    if (rule.json !== undefined) { text = JSON.stringify(rule.json); type = 'application/json; charset=utf-8'; }
    else if (rule.body_b64 !== undefined) { text = Buffer.from(rule.body_b64, 'base64'); type = 'application/octet-stream'; }
    else { text = rule.body !== undefined ? String(rule.body) : ''; type = 'text/plain; charset=utf-8'; }
    if (rule.content_type) type = rule.content_type;
    if (rule.stall) {
      // Headers promise more than is sent; the rest never comes.
      const buf = Buffer.from(text);
      res.writeHead(status, { 'Content-Type': type, 'Content-Length': buf.length + 100 });
      res.write(buf);
      return;
    }
    res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
  };
  if (rule.delay_ms) setTimeout(go, rule.delay_ms); else go();
}

// ---- the built-in service -------------------------------------------------

function authEmail(req) {
  const h = req.headers['authorization'] || '';
  const m = /^Bearer (.+)$/.exec(h);
  return m ? state.tokens[m[1]] : undefined;
}

function login(res, email, device) {
  const token = 'tok' + hex(16);
  state.tokens[token] = email;
  if (device && typeof device === 'object' && device.id) state.devices[device.id] = Object.assign({}, device, { email });
  const a = state.accounts[email];
  ok(res, { token, user: { id: a.id, email, name: a.name } });
}

function service(req, res, url, json) {
  const p = req.url.split('?')[0];  // raw: URL() would resolve %2E segments
  const m = req.method;
  const b = json && typeof json === 'object' && !Array.isArray(json) ? json : {};

  if (m === 'POST' && p === '/api/auth/register/code') {
    if (!b.email) return fail(res, 400, '请填写邮箱');
    state.codes.push(b.email);
    return ok(res, { sent: true });
  }
  if (m === 'POST' && p === '/api/auth/register') {
    if (!b.email || !b.password) return fail(res, 400, '请填写邮箱和密码');
    if (b.code !== REGISTER_CODE) return fail(res, 400, '验证码错误');
    if (state.accounts[b.email]) return fail(res, 409, '邮箱已注册');
    state.accounts[b.email] = { password: b.password, name: b.name || '', id: 'u' + hex(6) };
    return login(res, b.email, b.device);
  }
  if (m === 'POST' && p === '/api/auth/login') {
    if (!b.email || !b.password) return fail(res, 400, '请填写邮箱和密码');
    const a = state.accounts[b.email];
    if (a && a.password !== b.password) return fail(res, 401, '邮箱或密码错误');
    if (!a) state.accounts[b.email] = { password: b.password, name: '', id: 'u' + hex(6) };
    return login(res, b.email, b.device);
  }

  const email = authEmail(req);
  if (!email) return fail(res, 401, '登录已失效');

  if (m === 'POST' && p === '/api/auth/logout') {
    const token = req.headers['authorization'].slice(7);
    delete state.tokens[token];
    return ok(res);
  }
  if (m === 'POST' && p === '/api/device/ping') return ok(res);
  if (m === 'GET' && p === '/api/agent/tasks') return ok(res, { tasks: state.tasks });
  let r = /^\/api\/tasks\/([^/]+)\/done$/.exec(p);
  if (m === 'POST' && r) {
    const id = decodeURIComponent(r[1]);
    state.tasks = state.tasks.filter((t) => String(t.id) !== id);
    state.done.push(Object.assign({ id }, b));
    return ok(res);
  }
  if (m === 'POST' && p === '/api/sync/begin') {
    const sync_id = 'sy' + hex(8);
    state.syncs[sync_id] = { device_id: b.device_id, entries: [], finished: false, roots: [] };
    return ok(res, { sync_id });
  }
  if (m === 'POST' && p === '/api/sync/entries') {
    const s = state.syncs[b.sync_id] || (state.syncs[b.sync_id] = { device_id: b.device_id, entries: [], finished: false, roots: [] });
    const entries = Array.isArray(b.entries) ? b.entries : [];
    s.entries.push(...entries);
    return ok(res, { accepted: entries.length });
  }
  if (m === 'POST' && p === '/api/sync/finish') {
    const s = state.syncs[b.sync_id];
    if (s) { s.finished = true; s.roots = b.roots || []; }
    return ok(res);
  }
  if (m === 'POST' && p === '/api/files/cloud') { state.cloud.push(b); return ok(res); }
  if (m === 'POST' && p === '/api/providers') { state.providers[b.id] = b; return ok(res); }
  if (m === 'POST' && p === '/api/stitches') { state.stitches[b.id] = b; return ok(res); }
  r = /^\/api\/(providers|stitches)\/([^/]+)$/.exec(p);
  if (m === 'DELETE' && r) {
    delete state[r[1]][decodeURIComponent(r[2])];
    return ok(res);
  }
  if (m === 'POST' && p === '/api/logs') { state.logs.push(b); return ok(res); }
  if (m === 'GET' && p === '/api/logs') {
    const limit = parseInt(url.searchParams.get('limit') || '50', 10) || 50;
    return ok(res, { logs: state.logs.slice().reverse().slice(0, limit) });
  }
  if (m === 'GET' && p === '/api/devices') {
    return ok(res, { devices: Object.values(state.devices).filter((d) => d.email === email) });
  }
  if (m === 'GET' && p === '/api/summary') {
    return ok(res, {
      providers: Object.keys(state.providers).length,
      stitches: Object.keys(state.stitches).length,
      logs: state.logs.length,
      devices: Object.keys(state.devices).length,
    });
  }
  return fail(res, 404, '没有这个接口');
}

// ---- plumbing -------------------------------------------------------------

function handler(controlOnly) {
  return (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const url = new URL(req.url, 'http://fake');
      try {
        if (control(req, res, url, body)) return;
        if (controlOnly) return fail(res, 404, 'control port');
        const rawPath = req.url.split('?')[0];
        const text = body.toString('utf8');
        let json = null;
        try { json = text.length ? JSON.parse(text) : null; } catch (e) { json = null; }
        records.push({
          at: Date.now(),  // arrival, milliseconds since the epoch
          method: req.method,
          path: rawPath,
          query: Object.fromEntries(url.searchParams),
          headers: req.headers,
          body: text,
          json,
        });
        const rule = matchRule(req, rawPath);
        if (rule) return answerRule(req, res, rule);
        service(req, res, url, json);
      } catch (e) {
        if (!res.headersSent) fail(res, 500, String(e && e.message));
      }
    });
  };
}

function main() {
  const args = process.argv.slice(2);
  let tlsDir = null;
  let host = '127.0.0.1';
  for (let i = 0; i < args.length; i++) {
    if (args[i] === '--tls') tlsDir = args[++i];
    else if (args[i] === '--host') host = args[++i];
  }
  const main = tlsDir
    ? https.createServer({
        cert: fs.readFileSync(path.join(tlsDir, 'server.pem')),
        key: fs.readFileSync(path.join(tlsDir, 'server.key')),
      }, handler(false))
    : http.createServer(handler(false));
  const ctl = http.createServer(handler(true));
  for (const s of [main, ctl]) {
    s.keepAliveTimeout = 1000;
    s.requestTimeout = 0;  // hang rules must be able to hang
  }
  main.listen(0, host, () => {
    ctl.listen(0, '127.0.0.1', () => {
      process.stdout.write(`LISTEN ${main.address().port} ${ctl.address().port}\n`);
    });
  });
  process.stdin.on('end', () => process.exit(0));
  process.stdin.on('error', () => process.exit(0));
  process.stdin.resume();
  process.on('SIGTERM', () => process.exit(0));
}

main();
