// Starts the S3-compatible test server on a loopback port chosen by the system, with one
// bucket and the server's default credentials (S3RVER:S3RVER), prints {"port": N} once it
// listens, and ends when its standard input closes.
//   node run_s3rver.js <data directory> <bucket>
'use strict';
const S3rver = require('s3rver');

const [directory, bucket] = process.argv.slice(2);
const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory,
  configureBuckets: [{ name: bucket }],
});
server.run().then(
  ({ port }) => process.stdout.write(JSON.stringify({ port }) + '\n'),
  (err) => {
    console.error(err);
    process.exit(1);
  });
process.stdin.resume();
process.stdin.on('end', () => server.close().finally(() => process.exit(0)));
