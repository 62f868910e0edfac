#!/usr/bin/env node
// Follows an agent session's event stream with the npm EventSource client, as the web
// client does, and prints each event as one JSON line the moment it arrives.
//
//   agent_events_client.cjs --npm DIR --url URL --types a,b,c [--last-event-id N]
//       [--completions K] [--ping] [--timeout-ms N]
//
// Reconnects are the client's own (it resends the last id it saw). It ends after the K-th
// end of a replay (1 by default); with --ping the first replay's end must be followed by a
// ping before the count goes on.
'use strict';

const path = require('path');

function argValue(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 ? process.argv[at + 1] : fallback;
}

const npm = argValue('--npm');
const url = argValue('--url');
const types = (argValue('--types', '') || '').split(',').filter(Boolean);
const lastEventId = argValue('--last-event-id', '');
const completions = Number(argValue('--completions', '1'));
const wantPing = process.argv.includes('--ping');
const timeoutMs = Number(argValue('--timeout-ms', '40000'));

const { EventSource } = require(path.join(npm, 'node_modules', 'eventsource'));

const started = Date.now();
function emit(record) {
  process.stdout.write(JSON.stringify({ ...record, atMs: Date.now() - started }) + '\n');
}

// The first request names an id as a reconnect would; later ones are the client's own.
const options = {};
if (lastEventId) {
  let first = true;
  options.fetch = (input, init) => {
    const headers = { ...(init && init.headers) };
    if (first && !headers['Last-Event-ID']) headers['Last-Event-ID'] = lastEventId;
    first = false;
    return fetch(input, { ...init, headers });
  };
}

const source = new EventSource(url, options);
let completed = 0;
let pinged = !wantPing;
function finish(code) {
  source.close();
  process.exit(code);
}
const names = new Set(['agent.session.connected', 'agent.session.replay.completed', 'stream.ping',
                       ...types]);
for (const name of names) {
  source.addEventListener(name, (event) => {
    emit({ type: event.type, lastEventId: event.lastEventId, data: event.data });
    if (name === 'stream.ping' && completed >= 1) pinged = true;
    if (name === 'agent.session.replay.completed') completed += 1;
    if (completed >= completions && pinged) finish(0);
  });
}
source.addEventListener('open', () => emit({ type: 'open' }));
// A failed or ended connection is retried by the client; only the time limit ends the run.
source.onerror = (err) => emit({ type: 'error', message: String((err && err.message) || '') });
setTimeout(() => {
  emit({ type: 'timeout' });
  finish(1);
}, timeoutMs);
