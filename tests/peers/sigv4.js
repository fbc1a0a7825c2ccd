// AWS Signature Version 4 checks for the S3 gate: both the header form (Authorization)
// and the query form (presigned URLs), the scope, the clock, and the payload against the
// body that really arrived. Every refusal is an S3Failure that the gate answers as S3 XML.
'use strict';
const crypto = require('crypto');

class S3Failure extends Error {
  // extra: more elements of the <Error> document (name -> text)
  constructor(status, code, message, extra = {}) {
    super(message);
    this.status = status;
    this.code = code;
    this.extra = extra;
  }
}

const FIFTEEN_MINUTES = 15 * 60 * 1000;
const WEEK_SECONDS = 7 * 24 * 3600;
const QUERY_AUTH = ['X-Amz-Algorithm', 'X-Amz-Credential', 'X-Amz-Date', 'X-Amz-Expires',
  'X-Amz-SignedHeaders', 'X-Amz-Signature'];

const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');
const hmac = (key, text) => crypto.createHmac('sha256', key).update(text, 'utf8').digest();

// RFC 3986 encoding as S3 wants it: only A-Z a-z 0-9 - _ . ~ stay as they are.
function uriEncode(text) {
  return encodeURIComponent(text).replace(/[!'()*]/g,
    (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
}

function uriDecode(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

// "a=1&b&c=" -> [['a','1'], ['b',''], ['c','']], names and values decoded.
function parseQuery(raw) {
  const pairs = [];
  for (const piece of raw.split('&')) {
    if (!piece) continue;
    const eq = piece.indexOf('=');
    pairs.push(eq < 0 ? [uriDecode(piece), ''] : [uriDecode(piece.slice(0, eq)), uriDecode(piece.slice(eq + 1))]);
  }
  return pairs;
}

function compareText(a, b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// The path as S3 canonicalises it: each segment decoded once and encoded again, so a
// client that left a reserved character unencoded (or encoded a slash) no longer matches.
function canonicalPath(rawPath) {
  return rawPath.split('/').map((s) => uriEncode(uriDecode(s))).join('/') || '/';
}

function canonicalQuery(pairs, presigned) {
  return pairs
    .filter(([name]) => !(presigned && name === 'X-Amz-Signature'))
    .map(([name, value]) => [uriEncode(name), uriEncode(value)])
    .sort((x, y) => compareText(x[0], y[0]) || compareText(x[1], y[1]))
    .map(([name, value]) => name + '=' + value)
    .join('&');
}

function canonicalHeaders(headers, names) {
  return names.map((n) => n + ':' + String(headers[n] ?? '').trim().replace(/\s+/g, ' ') + '\n').join('');
}

function amzTime(stamp) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(stamp || '');
  if (!m) return NaN;
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
}

// What the request claims: credential, signed names, signature, date, payload hash.
function claims(headers, query, allowAnonymous) {
  const auth = headers.authorization;
  if (auth) {
    const m = /^AWS4-HMAC-SHA256 Credential=([^,\s]+),\s*SignedHeaders=([^,\s]+),\s*Signature=([0-9a-f]{64})$/
      .exec(auth.trim());
    if (!m) throw new S3Failure(400, 'AuthorizationHeaderMalformed', 'The authorization header is malformed.');
    if (!headers['x-amz-content-sha256'])
      throw new S3Failure(400, 'InvalidRequest', 'Missing required header for this request: x-amz-content-sha256');
    if (Number.isNaN(amzTime(headers['x-amz-date'])))
      throw new S3Failure(403, 'AccessDenied', 'AWS authentication requires a valid Date or x-amz-date header');
    return { presigned: false, credential: m[1], signedNames: m[2], signature: m[3],
      date: headers['x-amz-date'], payloadHash: headers['x-amz-content-sha256'] };
  }
  if (query.has('X-Amz-Algorithm') || query.has('X-Amz-Signature')) {
    if (query.get('X-Amz-Algorithm') !== 'AWS4-HMAC-SHA256')
      throw new S3Failure(400, 'AuthorizationQueryParametersError', 'X-Amz-Algorithm only supports "AWS4-HMAC-SHA256"');
    for (const name of QUERY_AUTH)
      if (!query.has(name))
        throw new S3Failure(400, 'AuthorizationQueryParametersError', `Query-string authentication requires ${name}`);
    if (!/^[0-9a-f]{64}$/.test(query.get('X-Amz-Signature')))
      throw new S3Failure(400, 'AuthorizationQueryParametersError', 'X-Amz-Signature must be 64 hexadecimal digits');
    if (Number.isNaN(amzTime(query.get('X-Amz-Date'))))
      throw new S3Failure(400, 'AuthorizationQueryParametersError', 'X-Amz-Date must be in the ISO8601 Long Format');
    return { presigned: true, credential: query.get('X-Amz-Credential'),
      signedNames: query.get('X-Amz-SignedHeaders'), signature: query.get('X-Amz-Signature'),
      date: query.get('X-Amz-Date'), expires: query.get('X-Amz-Expires'),
      payloadHash: query.get('X-Amz-Content-Sha256') || 'UNSIGNED-PAYLOAD' };
  }
  if (allowAnonymous) return null;
  throw new S3Failure(403, 'AccessDenied', 'Access Denied');
}

function checkScope(c, opt) {
  const parts = c.credential.split('/');
  if (parts.length !== 5) throw new S3Failure(400, 'AuthorizationHeaderMalformed', `malformed credential ${c.credential}`);
  const [ak, day, region, service, terminator] = parts;
  if (ak !== opt.key)
    throw new S3Failure(403, 'InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.',
      { AWSAccessKeyId: ak });
  if (day !== c.date.slice(0, 8))
    throw new S3Failure(400, 'AuthorizationHeaderMalformed', `the credential date ${day} is not the request date ${c.date}`);
  if (service !== 's3' || terminator !== 'aws4_request')
    throw new S3Failure(400, 'AuthorizationHeaderMalformed', `the credential scope must end in s3/aws4_request: ${c.credential}`);
  if (opt.region && region !== opt.region)
    throw new S3Failure(400, 'AuthorizationHeaderMalformed',
      `The authorization header is malformed; the region '${region}' is wrong; expecting '${opt.region}'`,
      { Region: opt.region });
  return { ak, day, region };
}

function checkClock(c, now) {
  const t = amzTime(c.date);
  if (!c.presigned) {
    if (Math.abs(now - t) > FIFTEEN_MINUTES)
      throw new S3Failure(403, 'RequestTimeTooSkewed',
        'The difference between the request time and the current time is too large.');
    return;
  }
  if (!/^\d+$/.test(c.expires) || +c.expires < 1 || +c.expires > WEEK_SECONDS)
    throw new S3Failure(400, 'AuthorizationQueryParametersError',
      'X-Amz-Expires must be a whole number of seconds from 1 to 604800');
  if (t - now > FIFTEEN_MINUTES) throw new S3Failure(403, 'AccessDenied', 'Request is not valid yet');
  if (now > t + +c.expires * 1000)
    throw new S3Failure(403, 'AccessDenied', 'Request has expired', { 'X-Amz-Expires': c.expires });
}

function checkPayload(c, headers, body, opt) {
  const hash = c.payloadHash;
  if (/^STREAMING-/.test(hash))
    throw new S3Failure(501, 'NotImplemented', 'aws-chunked (STREAMING-*) payloads are not supported by this gate');
  if (/^[0-9a-fA-F]{64}$/.test(hash)) {
    const real = sha256(body);
    if (real !== hash.toLowerCase())
      throw new S3Failure(400, 'XAmzContentSHA256Mismatch',
        "The provided 'x-amz-content-sha256' header does not match what was computed.",
        { ClientComputedContentSHA256: hash, S3ComputedContentSHA256: real });
  } else if (hash !== 'UNSIGNED-PAYLOAD') {
    throw new S3Failure(400, 'InvalidArgument',
      'x-amz-content-sha256 must be UNSIGNED-PAYLOAD, STREAMING-..., or a valid sha256 value.');
  } else if (!c.presigned && !opt.allowUnsigned) {
    // The agent hashes every payload it sends; only presigned URLs go unsigned.
    throw new S3Failure(400, 'InvalidArgument', 'this gate wants the payload hash on header-signed requests');
  }
  const md5 = headers['content-md5'];
  if (md5 !== undefined && crypto.createHash('md5').update(body).digest('base64') !== md5)
    throw new S3Failure(400, 'BadDigest', 'The Content-MD5 you specified did not match what we received.');
}

// Verifies one request. rawPath and rawQuery are as they arrived (still encoded).
// opt: { key, secret, region (optional), allowAnonymous, allowUnsigned, now (ms) }.
// Returns the access key, or null for an allowed anonymous request.
function verify(method, headers, rawPath, rawQuery, body, opt) {
  const pairs = parseQuery(rawQuery);
  const query = new Map(pairs);
  const c = claims(headers, query, opt.allowAnonymous);
  if (!c) return null;
  const { ak, day, region } = checkScope(c, opt);
  checkClock(c, opt.now ?? Date.now());

  const names = c.signedNames.split(';');
  if (!names.includes('host')) throw new S3Failure(400, 'AuthorizationHeaderMalformed', 'host must be a signed header');
  const sortedNames = [...names].sort(compareText);
  if (names.join(';') !== sortedNames.join(';') || names.some((n) => n !== n.toLowerCase()))
    throw new S3Failure(400, 'AuthorizationHeaderMalformed', 'SignedHeaders must be lower case and sorted');

  const canonical = [method, canonicalPath(rawPath), canonicalQuery(pairs, c.presigned),
    canonicalHeaders(headers, names), c.signedNames, c.payloadHash].join('\n');
  const scope = `${day}/${region}/s3/aws4_request`;
  const toSign = ['AWS4-HMAC-SHA256', c.date, scope, sha256(canonical)].join('\n');
  const key = hmac(hmac(hmac(hmac('AWS4' + opt.secret, day), region), 's3'), 'aws4_request');
  const expected = crypto.createHmac('sha256', key).update(toSign, 'utf8').digest('hex');
  if (expected !== c.signature)
    throw new S3Failure(403, 'SignatureDoesNotMatch',
      'The request signature we calculated does not match the signature you provided. Check your key and signing method.',
      { AWSAccessKeyId: ak, StringToSign: toSign, SignatureProvided: c.signature, CanonicalRequest: canonical });

  checkPayload(c, headers, body, opt);
  return ak;
}

module.exports = { S3Failure, verify, parseQuery, uriDecode };
