#!/usr/bin/env node
// An HTTP proxy in front of the S3 peer that can fail on purpose, for tests.
//
//   node fault-proxy.js --listen PORT --upstream PORT
//
// Requests pass through unchanged (the Host header too, so signatures still verify).
// Control routes on the same port:
//   POST /__proxy/rule   {match, method, status, times}: answer requests whose path
//                        contains `match` (and whose method is `method`, when given)
//                        with `status` and an S3 error body, `times` times (default all)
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

function s3error(res, status) {
  const code = status === 403 ? 'AccessDenied' : status === 404 ? 'NoSuchKey' : 'InternalError';
  const msg = status === 403 ? 'Access Denied' : 'injected failure ' + status;
  const body = `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${msg}</Message></Error>`;
  res.writeHead(status, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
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
  const path = decodeURIComponent(req.url.split('?')[0]);
  for (let i = 0; i < rules.length; i++) {
    const r = rules[i];
    if (r.method && r.method !== req.method) continue;
    if (!path.includes(r.match)) continue;
    if (r.times !== undefined && --r.times <= 0) rules.splice(i, 1);
    req.resume();
    req.on('end', () => s3error(res, r.status));
    return;
  }
  const up = http.request({ host: '127.0.0.1', port: UP, method: req.method, path: req.url, headers: req.headers },
    (ures) => {
      res.writeHead(ures.statusCode, ures.headers);
      ures.pipe(res);
    });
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
