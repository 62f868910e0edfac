// Writes sigv4_vectors.json: signatures of fixed requests made by an independent signer
// (@aws-sdk/signature-v4 from npm), which the server's signer must reproduce exactly.
// Run from the repository root after scripts/setup installed the test peers:
//   NODE_PATH=build/npm/node_modules node \
//     services/server/internal/service/assetstorage/testdata/make_sigv4_vectors.js
'use strict';
const fs = require('fs');
const path = require('path');
const { SignatureV4 } = require('@aws-sdk/signature-v4');
const { Sha256 } = require('@aws-crypto/sha256-js');

const suiteCredentials = {
  accessKeyId: 'AKIDEXAMPLE',
  secretAccessKey: 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY',
};
const suiteTime = new Date('2015-08-30T12:36:00Z');
const storeCredentials = { accessKeyId: 'S3RVER', secretAccessKey: 'S3RVER' };
const storeTime = new Date('2024-03-09T07:05:04Z');

// Inputs of the published SigV4 test-suite cases (service "service", us-east-1).
const suite = [
  { name: 'get-vanilla', method: 'GET', path: '/', query: [], headers: [] },
  {
    name: 'get-vanilla-query-order-key',
    method: 'GET', path: '/', query: [['Param2', 'value2'], ['Param1', 'value1']], headers: [],
  },
  {
    name: 'get-vanilla-query-order-value',
    method: 'GET', path: '/', query: [['Param1', 'value2'], ['Param1', 'value1']], headers: [],
  },
  {
    name: 'get-vanilla-query-unreserved',
    method: 'GET', path: '/',
    query: [[
      '-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz',
      '-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz',
    ]],
    headers: [],
  },
  { name: 'post-vanilla', method: 'POST', path: '/', query: [], headers: [] },
  {
    name: 'post-header-key-sort',
    method: 'POST', path: '/', query: [], headers: [['My-Header1', 'value1']],
  },
  {
    name: 'post-header-value-case',
    method: 'POST', path: '/', query: [], headers: [['My-Header1', 'VALUE1']],
  },
  {
    name: 'get-header-value-trim',
    method: 'GET', path: '/', query: [],
    headers: [['My-Header1', ' value1'], ['My-Header2', ' "a   b   c"']],
  },
  {
    name: 'post-x-www-form-urlencoded',
    method: 'POST', path: '/', query: [],
    headers: [['Content-Type', 'application/x-www-form-urlencoded']], body: 'Param1=value1',
  },
];

function queryObject(pairs) {
  const out = {};
  for (const [k, v] of pairs) {
    if (k in out) out[k] = [].concat(out[k], v);
    else out[k] = v;
  }
  return out;
}

async function signHeaderCase(c, signer, hostHeader, time, dateHeaders) {
  const headers = { host: hostHeader };
  for (const [k, v] of c.headers) headers[k] = v;
  if (dateHeaders) headers['x-amz-date'] = c.amzDate;
  const signed = await signer.sign(
    { method: c.method, protocol: 'http:', hostname: hostHeader, path: c.path,
      query: queryObject(c.query), headers, body: c.body },
    { signingDate: time });
  return signed.headers.authorization;
}

async function main() {
  const vectors = { suite: [], s3: [], presign: [] };
  const suiteSigner = new SignatureV4({
    credentials: suiteCredentials, region: 'us-east-1', service: 'service', sha256: Sha256,
    applyChecksum: false,
  });
  for (const c of suite) {
    c.amzDate = '20150830T123600Z';
    const authorization = await signHeaderCase(c, suiteSigner, 'example.amazonaws.com',
                                               suiteTime, true);
    vectors.suite.push({
      name: c.name, method: c.method, path: c.path, query: c.query,
      headers: [['Host', 'example.amazonaws.com'], ...c.headers,
                ['X-Amz-Date', '20150830T123600Z']],
      body: c.body || '', authorization,
    });
  }

  // Requests as the S3 store sends them: path style, the path encoded once and signed as
  // it is, the payload hash in x-amz-content-sha256.
  const s3Signer = new SignatureV4({
    credentials: storeCredentials, region: 'us-east-1', service: 's3', sha256: Sha256,
    uriEscapePath: false, applyChecksum: false,
  });
  const host = '127.0.0.1:4569';
  const body = 'hello, object store';
  const bodyHash = require('crypto').createHash('sha256').update(body).digest('hex');
  const emptyHash = require('crypto').createHash('sha256').update('').digest('hex');
  const s3Cases = [
    {
      name: 'put-if-none-match', method: 'PUT', path: '/pluvo/assets/ab/a%20b%2Bc.png',
      headers: [['Content-Length', String(body.length)], ['Content-Type', 'image/png'],
                ['If-None-Match', '*'], ['X-Amz-Content-Sha256', bodyHash]],
    },
    {
      name: 'get-object', method: 'GET', path: '/pluvo/assets/library/%E7%B4%A0%E6%9D%90.mp4',
      headers: [['X-Amz-Content-Sha256', emptyHash]],
    },
    {
      name: 'delete-object', method: 'DELETE', path: '/pluvo/assets/x/y.bin',
      headers: [['X-Amz-Content-Sha256', emptyHash]],
    },
  ];
  for (const c of s3Cases) {
    c.query = [];
    c.amzDate = '20240309T070504Z';
    const authorization = await signHeaderCase(c, s3Signer, host, storeTime, true);
    vectors.s3.push({
      name: c.name, method: c.method, path: c.path,
      headers: [['Host', host], ...c.headers, ['X-Amz-Date', '20240309T070504Z']],
      authorization,
    });
  }

  const presignCases = [
    {
      name: 'presign-overrides', path: '/pluvo/assets/ab/a%20b.png',
      query: [['response-content-disposition', 'inline; filename="a b.png"'],
              ['response-content-type', 'image/png']],
    },
    {
      name: 'presign-account', path: '/pluvo/assets/ab/%E7%B4%A0%E6%9D%90.png',
      query: [['response-cache-control', 'private, no-store'],
              ['response-content-disposition',
               "attachment; filename*=UTF-8''%E7%B4%A0%E6%9D%90.png"],
              ['response-content-type', 'image/png']],
    },
  ];
  for (const c of presignCases) {
    const signed = await s3Signer.presign(
      { method: 'GET', protocol: 'http:', hostname: '127.0.0.1', port: 4569, path: c.path,
        query: queryObject(c.query),
        headers: { host, 'x-amz-content-sha256': 'UNSIGNED-PAYLOAD' } },
      { signingDate: storeTime, expiresIn: 300,
        unsignableHeaders: new Set(['x-amz-content-sha256']),
        unhoistableHeaders: new Set(['x-amz-content-sha256']) });
    vectors.presign.push({ name: c.name, path: c.path, host, query: c.query,
                           presigned: signed.query });
  }
  const out = path.join(__dirname, 'sigv4_vectors.json');
  fs.writeFileSync(out, JSON.stringify(vectors, null, 2) + '\n');
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
