#!/usr/bin/env node
// A stand-in for the Volcengine billing endpoint (QueryBalanceAcct) over TLS.
// It verifies the HMAC-SHA256 request signature with --secret, then answers by the
// access key, so one server plays every case a test needs:
//   ok, nocredit, err200, denied, denied-plain, fail500, fail502-empty, html,
//   notjson, noresult, emptyresult, reset (connection dropped without an answer).
// usage: node fake-volc.js --port P --cert server.pem --key server.key --secret SK
'use strict';
const https = require('https'), crypto = require('crypto'), fs = require('fs');
const a = {};
for (let i = 2; i < process.argv.length; i += 2) a[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const SECRET = a.secret || 'fake-secret';
const sha = s => crypto.createHash('sha256').update(s).digest('hex');
const hmac = (k, s) => crypto.createHmac('sha256', k).update(s).digest();

const result = {
  AccountID: 2100123456, AvailableBalance: '1024.50', CashBalance: '1000.00',
  CreditLimit: '50.00', FreezeAmount: '0.00', ArrearsBalance: '0.00', Extra: 'ignored',
};
const meta = { RequestId: 'req-1', Action: 'QueryBalanceAcct', Version: '2022-01-01', Service: 'billing', Region: 'cn-beijing' };
const errBody = (code, message) => JSON.stringify({ ResponseMetadata: { ...meta, Error: { Code: code, Message: message } } });

function verify(req) {
  const h = req.headers;
  const m = /^HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/cn-beijing\/billing\/request, SignedHeaders=host;x-date, Signature=([0-9a-f]{64})$/
    .exec(h.authorization || '');
  if (!m) return [null, 'malformed Authorization'];
  const [, ak, day, sig] = m;
  const date = h['x-date'] || '';
  if (!/^\d{8}T\d{6}Z$/.test(date) || date.slice(0, 8) !== day) return [ak, 'bad X-Date'];
  const t = Date.UTC(+date.slice(0, 4), +date.slice(4, 6) - 1, +date.slice(6, 8), +date.slice(9, 11), +date.slice(11, 13), +date.slice(13, 15));
  if (Math.abs(Date.now() - t) > 900e3) return [ak, 'X-Date too far from now'];
  const [path, query = ''] = req.url.split('?');
  if (query !== 'Action=QueryBalanceAcct&Version=2022-01-01') return [ak, 'unexpected query ' + query];
  if (h.accept !== 'application/json') return [ak, 'Accept must be application/json'];
  if (!/^Marrowick-Agent\/\d+\.\d+\.\d+/.test(h['user-agent'] || '')) return [ak, 'unexpected User-Agent'];
  const creq = ['GET', path, query, 'host:' + h.host, 'x-date:' + date, '', 'host;x-date', sha('')].join('\n');
  const sts = ['HMAC-SHA256', date, `${day}/cn-beijing/billing/request`, sha(creq)].join('\n');
  const k = hmac(hmac(hmac(hmac(SECRET, day), 'cn-beijing'), 'billing'), 'request');
  if (crypto.createHmac('sha256', k).update(sts).digest('hex') !== sig) return [ak, 'signature mismatch; expected canonical request:\n' + creq];
  return [ak, null];
}

const server = https.createServer({ cert: fs.readFileSync(a.cert), key: fs.readFileSync(a.key) }, (req, res) => {
  const [ak, problem] = verify(req);
  const send = (status, body, type = 'application/json') => {
    res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  };
  if (problem) return send(401, errBody('SignatureDoesNotMatch', problem));
  switch (ak) {
    case 'ok': return send(200, JSON.stringify({ ResponseMetadata: meta, Result: result }));
    case 'nocredit': { const r = { ...result }; delete r.CreditLimit;
      return send(200, JSON.stringify({ ResponseMetadata: meta, Result: r })); }
    case 'err200': return send(200, errBody('InvalidAccount', '账号状态异常'));
    case 'denied': return send(403, errBody('NoPermission', 'User is not authorized to perform QueryBalanceAcct'));
    case 'denied-plain': return send(403, 'Forbidden', 'text/plain');
    case 'fail500': return send(500, errBody('InternalError', 'internal oops'));
    case 'fail502-empty': return send(502, '', 'text/plain');
    case 'html': return send(500, '<html><body>' + '网关错误'.repeat(100) + '</body></html>', 'text/html');
    case 'notjson': return send(200, '<html>surprise</html>', 'text/html');
    case 'noresult': return send(200, JSON.stringify({ ResponseMetadata: meta }));
    case 'emptyresult': return send(200, JSON.stringify({ ResponseMetadata: meta, Result: {} }));
    case 'reset': return req.socket.destroy();
    default: return send(404, errBody('UnknownCase', 'no case for ' + ak));
  }
});
server.listen(+a.port, '127.0.0.1', () => console.log(`fake-volc on 127.0.0.1:${server.address().port}`));
