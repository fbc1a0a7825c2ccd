#!/usr/bin/env node
// An HTTP proxy in front of the S3 peer that can fail on purpose, for tests.
//
//   node fault-proxy.js --listen PORT --upstream PORT
//
// Requests pass through unchanged (the Host header too, so signatures still verify).
// Control routes on the same port:
//   POST /__proxy/rule   {match, method, query, status, body, truncate, times}: for
//                        requests whose path contains `match` (and whose method is
//                        `method` and whose raw query contains `query`, when given):
//                        - without `truncate`: answer at once with `status` and `body`
//                          (default: an S3 error document for the status); the request
//                          never reaches the bucket
//                        - with `truncate`: N: pass the request on, then send the
//                          bucket's status, headers and first N bytes of the answer's
//                          body and drop the connection, as a server that dies mid-answer
//                        `times` times (default: every time)
//   POST /__proxy/cut    {after}: the request number `after` (counting from 1, control
//                        routes not counted) is cut in the middle of its body, and from
//                        then on the proxy is gone (connections refused), as if the
//                        bucket's server had stopped
// The process ends on SIGTERM (the test stops it).
'use strict';
const http = require('http');

const a = {};
for (let i = 2; i < process.argv.length; i += 2) a[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const UP = +a.upstream;

let rules = [];
let cutAfter = 0;
let seen = 0;
let down = false;
const sockets = new Set();

function goDown(server) {
  down = true;
  server.close();
  for (const s of sockets) s.destroy();
}

function errorBody(status) {
  const code = status === 403 ? 'AccessDenied' : status === 404 ? 'NoSuchKey' : 'InternalError';
  const msg = status === 403 ? 'Access Denied' : 'injected failure ' + status;
  return `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${msg}</Message></Error>`;
}

function answer(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

// The first rule that applies to the request (used up when its `times` run out).
function ruleFor(req) {
  const [rawPath, rawQuery = ''] = req.url.split('?');
  const path = decodeURIComponent(rawPath);
  for (let i = 0; i < rules.length; i++) {
    const r = rules[i];
    if (r.method && r.method !== req.method) continue;
    if (r.query !== undefined && !rawQuery.includes(r.query)) continue;
    if (!path.includes(r.match)) continue;
    if (r.times !== undefined && --r.times <= 0) rules.splice(i, 1);
    return r;
  }
  return null;
}

// Relays the upstream answer; with `truncate` only that many body bytes, then a reset.
function relay(res, truncate) {
  return (ures) => {
    res.writeHead(ures.statusCode, ures.headers);
    if (truncate === undefined) return ures.pipe(res);
    res.flushHeaders();  // the status line and headers go out even when no byte follows
    let left = truncate;
    ures.on('data', (c) => {
      if (left <= 0) return;
      const piece = c.length > left ? c.subarray(0, left) : c;
      left -= piece.length;
      res.write(piece);
      if (left <= 0) {
        ures.destroy();
        // Give the bytes written a moment to leave before the connection goes.
        setTimeout(() => res.socket && res.socket.destroy(), 50);
      }
    });
    ures.on('end', () => res.socket && res.socket.destroy());
  };
}

const server = http.createServer((req, res) => {
  const chunks = [];
  if (req.url.startsWith('/__proxy/')) {
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : {};
      if (req.url === '/__proxy/rule') rules.push(body);
      else if (req.url === '/__proxy/cut') cutAfter = body.after;
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{"ok":true}');
    });
    return;
  }
  if (down) return req.socket.destroy();
  seen += 1;
  const rule = ruleFor(req);
  if (rule && rule.truncate === undefined) {
    req.resume();
    req.on('end', () => answer(res, rule.status, rule.body !== undefined ? rule.body : errorBody(rule.status)));
    return;
  }
  const up = http.request({ host: '127.0.0.1', port: UP, method: req.method, path: req.url, headers: req.headers },
    relay(res, rule ? rule.truncate : undefined));
  up.on('error', () => req.socket.destroy());
  if (cutAfter && seen === cutAfter) {
    // Let part of the body through, then drop everything.
    let passed = 0;
    req.on('data', (c) => {
      passed += c.length;
      if (passed > 65536 && !down) goDown(server);
      else up.write(c);
    });
    req.on('end', () => { if (!down) goDown(server); });
    return;
  }
  req.pipe(up);
});
server.on('connection', (s) => {
  sockets.add(s);
  s.on('close', () => sockets.delete(s));
});
server.listen(+a.listen, '127.0.0.1');
process.on('SIGTERM', () => process.exit(0));
