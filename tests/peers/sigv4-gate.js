#!/usr/bin/env node
// A strict front for s3rver, which checks no signature and no payload hash at all.
// Every request must carry a valid SigV4 signature (header or presigned form, see
// sigv4.js); what passes goes to s3rver in path style. The gate also gives the answers
// s3rver gets wrong or lacks: multipart abort, unknown uploads and parts, part order and
// size, suffix ranges, response-header overrides on presigned GETs.
//
//   node sigv4-gate.js --listen PORT --backend PORT --data DIR
//       [--key AK --secret SK] [--region R] [--prefix /pfx] [--vhost-domain s3.localhost]
//       [--allow-anonymous] [--allow-unsigned-payload]
//
// --data is s3rver's data folder (multipart checks read it). A request target in absolute
// form ("GET http://host/bucket/key", as a client sends it to a forward proxy) is served
// like its path: tests use that to reach the gate under any host name and port, and the
// signed host is still checked against the Host header that came.
'use strict';
const http = require('http');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { S3Failure, verify, parseQuery, uriDecode } = require('./sigv4');

function readArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i].replace(/^--/, '');
    const next = argv[i + 1];
    if (next === undefined || next.startsWith('--')) out[name] = true;
    else out[name] = argv[++i];
  }
  return out;
}

const args = readArgs(process.argv.slice(2));
const opt = {
  listen: +args.listen,
  backend: +args.backend,
  data: args.data || null,
  key: args.key || 'S3RVER',
  secret: args.secret || 'S3RVER',
  region: args.region || null,
  prefix: String(args.prefix || '').replace(/\/+$/, ''),
  vhost: args['vhost-domain'] || null,
  allowAnonymous: !!args['allow-anonymous'],
  allowUnsigned: !!args['allow-unsigned-payload'],
};

const MIN_PART = 5 * 1024 * 1024;
const OVERRIDES = {
  'response-content-type': 'Content-Type',
  'response-content-disposition': 'Content-Disposition',
  'response-content-language': 'Content-Language',
  'response-content-encoding': 'Content-Encoding',
  'response-cache-control': 'Cache-Control',
  'response-expires': 'Expires',
};

const xmlText = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

function answerFailure(req, res, failure, requestId) {
  const f = failure instanceof S3Failure ? failure : new S3Failure(500, 'InternalError', String(failure?.stack || failure));
  if (res.headersSent) return res.destroy();
  const extra = Object.entries(f.extra).map(([k, v]) => `<${k}>${xmlText(v)}</${k}>`).join('');
  const xml = '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>' + f.code + '</Code><Message>' +
    xmlText(f.message) + '</Message>' + extra + '<RequestId>' + requestId + '</RequestId></Error>';
  res.writeHead(f.status, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(xml),
    'x-amz-request-id': requestId });
  res.end(req.method === 'HEAD' ? undefined : xml);
}

// Splits the request target into raw path and raw query; absolute form loses its origin.
function splitTarget(url) {
  const target = url.replace(/^[a-z][a-z0-9+.-]*:\/\/[^/?#]*/i, '') || '/';
  const q = target.indexOf('?');
  return q < 0 ? [target, ''] : [target.slice(0, q), target.slice(q + 1)];
}

// Bucket name and the object path below it ("" or "/key...", still encoded).
function locate(req, rawPath) {
  if (opt.prefix) {
    if (rawPath !== opt.prefix && !rawPath.startsWith(opt.prefix + '/'))
      throw new S3Failure(404, 'NoSuchBucket', 'The specified bucket does not exist');
    rawPath = rawPath.slice(opt.prefix.length) || '/';
  }
  const host = String(req.headers.host || '').toLowerCase().replace(/:\d+$/, '');
  if (opt.vhost && host.endsWith('.' + opt.vhost))
    return { bucket: host.slice(0, -opt.vhost.length - 1), rest: rawPath === '/' ? '' : rawPath };
  const slash = rawPath.indexOf('/', 1);
  const bucket = uriDecode(slash < 0 ? rawPath.slice(1) : rawPath.slice(1, slash));
  return { bucket, rest: slash < 0 ? '' : rawPath.slice(slash) };
}

function uploadDir(bucket, uploadId) {
  if (!opt.data || !/^[0-9a-f]{32}$/.test(uploadId)) return null;
  const dir = path.join(opt.data, bucket, '._S3rver_uploads', uploadId);
  return fs.existsSync(dir) ? dir : null;
}

function partTag(file) {
  try {
    return fs.readFileSync(file + '.md5', 'utf8').trim();
  } catch {
    return crypto.createHash('md5').update(fs.readFileSync(file)).digest('hex');
  }
}

// The completion's parts in the order written: [{number, etag}].
function completionParts(body) {
  const parts = [];
  for (const m of body.toString('utf8').matchAll(/<Part>([\s\S]*?)<\/Part>/g)) {
    const number = /<PartNumber>\s*(\d+)\s*<\/PartNumber>/.exec(m[1]);
    const etag = /<ETag>([\s\S]*?)<\/ETag>/.exec(m[1]);
    parts.push({ number: number ? +number[1] : NaN,
      etag: (etag ? etag[1] : '').replace(/&quot;|&#34;|&#x22;|"/gi, '').trim() });
  }
  return parts;
}

// Multipart requests s3rver mishandles. Returns a status to answer with no body, or 0
// to forward the request.
function multipart(req, bucket, query, body) {
  const uploadId = query.get('uploadId');
  if (uploadId === undefined || !bucket) return 0;
  const dir = uploadDir(bucket, uploadId);
  if (!dir) throw new S3Failure(404, 'NoSuchUpload', 'The specified upload does not exist.', { UploadId: uploadId });
  if (req.method === 'DELETE') {
    fs.rmSync(dir, { recursive: true, force: true });
    return 204;
  }
  if (req.method === 'PUT') {
    const n = query.get('partNumber');
    if (!/^\d+$/.test(n || '') || +n < 1 || +n > 10000)
      throw new S3Failure(400, 'InvalidArgument', 'Part number must be an integer between 1 and 10000, inclusive');
  }
  if (req.method === 'POST') {
    const parts = completionParts(body);
    if (!parts.length || parts.some((p) => Number.isNaN(p.number)))
      throw new S3Failure(400, 'MalformedXML', 'The XML you provided was not well-formed or did not validate against our published schema.');
    parts.forEach((p, i) => {
      if (i > 0 && p.number <= parts[i - 1].number)
        throw new S3Failure(400, 'InvalidPartOrder', 'The list of parts was not in ascending order.');
      const file = path.join(dir, String(p.number));
      if (!fs.existsSync(file) || partTag(file) !== p.etag)
        throw new S3Failure(400, 'InvalidPart',
          'One or more of the specified parts could not be found or its entity tag did not match.',
          { PartNumber: p.number, ETag: p.etag });
      if (i < parts.length - 1 && fs.statSync(file).size < MIN_PART)
        throw new S3Failure(400, 'EntityTooSmall', 'Your proposed upload is smaller than the minimum allowed size',
          { PartNumber: p.number });
    });
  }
  return 0;
}

// The query s3rver gets: without the signature pairs and the response overrides.
function backendQuery(rawQuery) {
  return rawQuery.split('&').filter((piece) => {
    if (!piece) return false;
    const name = uriDecode(piece.split('=')[0]);
    return !/^X-Amz-(Algorithm|Credential|Date|Expires|SignedHeaders|Signature|Content-Sha256|Security-Token)$/i
      .test(name) && !(name.toLowerCase() in OVERRIDES);
  }).join('&');
}

function forward(req, res, target, body, requestId, extra) {
  const headers = { ...req.headers, ...extra.headers, host: `127.0.0.1:${opt.backend}` };
  for (const name of ['authorization', 'expect', 'proxy-connection', 'proxy-authorization']) delete headers[name];
  const up = http.request({ host: '127.0.0.1', port: opt.backend, method: req.method, path: target, headers }, (ans) => {
    const out = { ...ans.headers, 'x-amz-request-id': requestId };
    if (ans.statusCode >= 200 && ans.statusCode < 300) Object.assign(out, extra.answerHeaders);
    res.writeHead(ans.statusCode, out);
    ans.pipe(res);
  });
  up.on('error', (e) => answerFailure(req, res, new S3Failure(500, 'InternalError', 'backend: ' + e.message), requestId));
  up.end(body);
}

// s3rver answers "bytes=-N" with the wrong bytes: ask it for the length, then send an
// absolute range instead.
function forwardSuffixRange(req, res, target, body, requestId, extra, count) {
  const head = http.request({ host: '127.0.0.1', port: opt.backend, method: 'HEAD', path: target.split('?')[0],
    headers: { host: `127.0.0.1:${opt.backend}` } }, (ans) => {
    ans.resume();
    const length = +ans.headers['content-length'];
    if (ans.statusCode !== 200 || !length) return forward(req, res, target, body, requestId, extra);
    const range = `bytes=${Math.max(0, length - count)}-${length - 1}`;
    forward(req, res, target, body, requestId, { ...extra, headers: { range } });
  });
  head.on('error', (e) => answerFailure(req, res, new S3Failure(500, 'InternalError', 'backend: ' + e.message), requestId));
  head.end();
}

function handle(req, res, body) {
  const requestId = crypto.randomBytes(8).toString('hex').toUpperCase();
  try {
    const [rawPath, rawQuery] = splitTarget(req.url);
    verify(req.method, req.headers, rawPath, rawQuery, body, opt);
    const query = new Map(parseQuery(rawQuery));
    const { bucket, rest } = locate(req, rawPath);
    const status = multipart(req, bucket, query, body);
    if (status) {
      res.writeHead(status, { 'x-amz-request-id': requestId });
      return res.end();
    }
    const answerHeaders = {};
    if (req.method === 'GET' || req.method === 'HEAD')
      for (const [name, header] of Object.entries(OVERRIDES))
        if (query.has(name)) answerHeaders[header] = query.get(name);
    const kept = backendQuery(rawQuery);
    const target = (bucket ? '/' + encodeURIComponent(bucket) + rest : '/') + (kept ? '?' + kept : '');
    const extra = { headers: {}, answerHeaders };
    const suffix = /^bytes=-(\d+)$/.exec(req.headers.range || '');
    if (suffix && req.method === 'GET') return forwardSuffixRange(req, res, target, body, requestId, extra, +suffix[1]);
    forward(req, res, target, body, requestId, extra);
  } catch (e) {
    answerFailure(req, res, e, requestId);
  }
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => handle(req, res, Buffer.concat(chunks)));
});
server.listen(opt.listen, '127.0.0.1', () =>
  console.log(`sigv4-gate on 127.0.0.1:${opt.listen} -> 127.0.0.1:${opt.backend}`));
process.on('SIGTERM', () => process.exit(0));
