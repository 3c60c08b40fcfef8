#!/usr/bin/env node
// Photoshop plug-in simulator: registers with the bridge (over WebSocket or HTTP),
// takes commands by push or by polling, acknowledges them, fetches the files their
// payloads name through /bridge/file and answers with a configurable result.
//
// Usage: node plugin_sim.js --http-port P [--ws-port W] [options]
//   --mode ws|poll        ws: connect to the WebSocket endpoint (default); poll: HTTP only
//   --answer ok|fail|silent|noack|never
//                         ok: ack, answer {"ok": true, ...}; fail: ack, answer "ok": false;
//                         silent: ack, never answer; noack: never ack pushed commands,
//                         answer only what arrives by poll; never: take frames, do nothing
//   --error TEXT          error text of a failed result (default 模拟插件失败)
//   --details JSON        details object of a failed result (default: none)
//   --device-id ID, --plugin-version V
//   --poll-ms N           poll interval (default 100)
//   --register-ms N       re-registration interval (default 20000)
//   --quiet               print only the ready line and errors (benchmarks)
// Prints "SIM READY" once registered, and "SIM command <id> <type> via=<ws|poll>"
// for every command it receives.
'use strict';

const http = require('http');
const WebSocket = require('ws');

function parseArgs(argv) {
  const opts = {
    httpPort: 8787, wsPort: 8788, mode: 'ws', answer: 'ok', error: '模拟插件失败',
    details: undefined, deviceId: 'sim-device', pluginVersion: '', pollMs: 100,
    registerMs: 20000, quiet: false,
  };
  for (let i = 2; i < argv.length; i++) {
    const a = argv[i];
    const next = () => argv[++i];
    switch (a) {
      case '--http-port': opts.httpPort = Number(next()); break;
      case '--ws-port': opts.wsPort = Number(next()); break;
      case '--mode': opts.mode = next(); break;
      case '--answer': opts.answer = next(); break;
      case '--error': opts.error = next(); break;
      case '--details': opts.details = JSON.parse(next()); break;
      case '--device-id': opts.deviceId = next(); break;
      case '--plugin-version': opts.pluginVersion = next(); break;
      case '--poll-ms': opts.pollMs = Number(next()); break;
      case '--register-ms': opts.registerMs = Number(next()); break;
      case '--quiet': opts.quiet = true; break;
      default: throw new Error('unknown option ' + a);
    }
  }
  return opts;
}

const opts = parseArgs(process.argv);
const log = (line) => { if (!opts.quiet) console.log(line); };

function request(method, path, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
    const req = http.request({
      host: '127.0.0.1', port: opts.httpPort, method, path, agent: false,
      headers: data ? { 'Content-Type': 'application/json', 'Content-Length': data.length } : {},
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({
        status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks),
      }));
    });
    req.on('error', reject);
    if (data) req.write(data);
    req.end();
  });
}

function payloadPaths(payload) {
  const out = [];
  if (!payload || typeof payload !== 'object') return out;
  if (Array.isArray(payload.file_paths)) for (const p of payload.file_paths) if (p) out.push(String(p));
  if (payload.file_path) out.push(String(payload.file_path));
  if (Array.isArray(payload.layers)) {
    for (const l of payload.layers) if (l && typeof l === 'object' && l.file_path) out.push(String(l.file_path));
  }
  return out;
}

// Fetches every file the payload names, as the plug-in does before placing layers.
async function fetchFiles(payload) {
  const files = {};
  for (const p of payloadPaths(payload)) {
    const res = await request('GET', '/bridge/file?path=' + encodeURIComponent(p));
    if (res.status !== 200) {
      let error = 'HTTP ' + res.status;
      try { error = JSON.parse(res.body.toString('utf8')).error; } catch (e) { /* keep */ }
      return { failed: { ok: false, error, details: { file_path: p, stage: 'fetch' } } };
    }
    files[p] = { size: res.body.length, content_type: res.headers['content-type'] };
  }
  return { files };
}

async function resultFor(command, via) {
  if (opts.answer === 'fail') {
    const r = { ok: false, error: opts.error };
    if (opts.details !== undefined) r.details = opts.details;
    return r;
  }
  const fetched = await fetchFiles(command.payload);
  if (fetched.failed) return fetched.failed;
  return { ok: true, type: command.type, received_via: via, payload: command.payload, files: fetched.files };
}

const answersBy = (via) => {
  if (opts.answer === 'never' || opts.answer === 'silent') return false;
  if (opts.answer === 'noack') return via === 'poll';
  return true;
};

async function handleCommand(command, via, ws) {
  log(`SIM command ${command.id} ${command.type} via=${via}`);
  if (via === 'ws' && ['ok', 'fail', 'silent'].includes(opts.answer)) {
    ws.send(JSON.stringify({ type: 'command-ack', id: command.id }));
  }
  if (!answersBy(via)) return;
  const result = await resultFor(command, via);
  if (via === 'ws' && ws.readyState === WebSocket.OPEN) {
    ws.send(JSON.stringify({ type: 'command-result', id: command.id, result }));
  } else {
    await request('POST', '/bridge/command-result', { id: command.id, result });
  }
}

const registration = () => ({ device_id: opts.deviceId, plugin_version: opts.pluginVersion });

async function pollLoop(ws) {
  for (;;) {
    try {
      const res = await request('GET', '/bridge/commands/next');
      const body = JSON.parse(res.body.toString('utf8'));
      if (body.command) {
        handleCommand(body.command, 'poll', ws).catch((e) => console.error('SIM error ' + e.message));
        continue;  // drain the queue before sleeping
      }
    } catch (e) {
      console.error('SIM poll error ' + e.message);
    }
    await new Promise((r) => setTimeout(r, opts.pollMs));
  }
}

function startWebSocket() {
  const ws = new WebSocket(`ws://127.0.0.1:${opts.wsPort}`);
  let ready = false;
  ws.on('open', () => {
    ws.send(JSON.stringify({ type: 'register', payload: registration() }));
    setInterval(() => ws.send(JSON.stringify({ type: 'register', payload: registration() })),
      opts.registerMs).unref();
  });
  ws.on('message', (data) => {
    let msg;
    try { msg = JSON.parse(data.toString('utf8')); } catch (e) { return; }
    if (msg.type === 'registered' && !ready) {
      ready = true;
      console.log('SIM READY');
      // A plug-in that misses pushes still finds commands by polling.
      if (opts.answer === 'noack') pollLoop(ws);
    } else if (msg.type === 'command') {
      handleCommand(msg.command, 'ws', ws).catch((e) => console.error('SIM error ' + e.message));
    } else {
      log('SIM message ' + JSON.stringify(msg));
    }
  });
  ws.on('close', (code) => { log('SIM closed ' + code); process.exit(0); });
  ws.on('error', (e) => { console.error('SIM ws error ' + e.message); process.exit(2); });
}

async function startPolling() {
  await request('POST', '/bridge/register', registration());
  setInterval(() => request('POST', '/bridge/register', registration()).catch(() => {}),
    opts.registerMs).unref();
  console.log('SIM READY');
  pollLoop(null);
}

if (opts.mode === 'poll') startPolling().catch((e) => { console.error('SIM ' + e.message); process.exit(2); });
else startWebSocket();
