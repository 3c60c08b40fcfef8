#!/usr/bin/env node
// Photoshop plug-in simulator: the shipped plug-in's transport (uxp-connector/transport.js)
// under Node, with a fake Photoshop adapter in place of the host. It registers with the
// bridge, takes commands by push (polling when no socket is open, and now and then while
// one is), acknowledges them, runs each once, fetches the files their payloads name
// through /bridge/file and answers with a configurable result.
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
//   --poll-ms N           poll interval without an open socket (default 100; never: 0 = none)
//   --idle-poll-ms N      poll interval while the socket is open (default 1000; noack: the
//                         --poll-ms value; never: 0 = no polling)
//   --register-ms N       re-registration interval (default 20000)
//   --reconnect-ms N      wait before a new WebSocket attempt (default 200)
//   --concurrency N       commands run at the same time (default 1, as the plug-in)
//   --script FILE|JSON    per command type behaviour, a JSON object keyed by type ("*" for
//                         any other type), each entry with any of:
//                           "answer": ok|fail|silent|noack|never   (overrides --answer)
//                           "result": {...}     merged over the ok result; with "ok": false
//                                               it is the (failed) result as it stands
//                           "results": [{...}, ...]  one per command of that type, the last
//                                               repeats; an entry "silent" or "never" makes that
//                                               command behave as that answer (e.g. [{}, {},
//                                               "silent"]: the third goes unanswered)
//                           "error", "details"  of a failed result
//                           "delay_ms": N       wait before answering
//                           "fetch": false      do not fetch the payload's files (save-psd-as
//                                               never does: its file_path is the output)
//   --save-dir DIR        where save-psd-as and the exports write (default: a temp folder)
//   --quiet               print only the ready line and errors (benchmarks)
// Prints "SIM READY" once registered, "SIM command <id> <type> via=<ws|poll>" for every
// command that arrives, "SIM run <id> <type>" when one is run (once per command, however
// often it arrives), "SIM duplicate <id> <type> via=<ws|poll>" for a repeated arrival and
// "SIM socket open" / "SIM socket closed" when the WebSocket comes and goes.
//
// The ok result: {"ok": true, "type", "received_via", "payload", "files": {path: {size,
// content_type}}} plus what the fake Photoshop gives per type: open-psd document_id (1, 2,
// ...), document_name, width, height; list-layers layers []; save-psd-as plugin_path (a file
// written in the save folder), format "psd"; export-active-layer and export-document-canvas
// file_path (a PNG written there).
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const WebSocket = require('ws');
const { createTransport, payloadFilePaths } = require('../../uxp-connector/transport.js');

function parseArgs(argv) {
  const opts = {
    httpPort: 8787, wsPort: 8788, mode: 'ws', answer: 'ok', error: '模拟插件失败',
    details: undefined, deviceId: 'sim-device', pluginVersion: '', pollMs: 100,
    idlePollMs: undefined, registerMs: 20000, reconnectMs: 200, concurrency: 1, script: {},
    saveDir: '', quiet: false,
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
      case '--idle-poll-ms': opts.idlePollMs = Number(next()); break;
      case '--register-ms': opts.registerMs = Number(next()); break;
      case '--reconnect-ms': opts.reconnectMs = Number(next()); break;
      case '--concurrency': opts.concurrency = Number(next()); break;
      case '--script': {
        const v = next();
        opts.script = JSON.parse(v.trim().startsWith('{') ? v : fs.readFileSync(v, 'utf8'));
        break;
      }
      case '--save-dir': opts.saveDir = next(); break;
      case '--quiet': opts.quiet = true; break;
      default: throw new Error('unknown option ' + a);
    }
  }
  // A plug-in that ignores everything must not take commands off the poll queue either.
  if (opts.answer === 'never' && opts.mode === 'ws' && !argv.includes('--poll-ms')) opts.pollMs = 0;
  if (opts.idlePollMs === undefined) {
    opts.idlePollMs = opts.answer === 'noack' ? opts.pollMs : opts.answer === 'never' ? 0 : 1000;
  }
  return opts;
}

const opts = parseArgs(process.argv);
const log = (line) => { if (!opts.quiet) console.log(line); };

const entryFor = (type) => opts.script[type] || opts.script['*'] || {};
const answerFor = (type) => entryFor(type).answer || opts.answer;

// ---- the fake Photoshop

const PNG_1X1 = Buffer.from(
  '89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489' +
  '0000000d49444154789c6360f8cfc0f01f0005000201a3e1e3b40000000049454e44ae426082', 'hex');
let saveDir = opts.saveDir;
function savePath(name) {
  if (!saveDir) saveDir = fs.mkdtempSync(path.join(os.tmpdir(), 'plugin-sim-'));
  fs.mkdirSync(saveDir, { recursive: true });
  return path.join(saveDir, name);
}

let nextDocumentId = 1;
const runsByType = new Map();

function photoshopFields(command) {
  const p = command.payload;
  switch (command.type) {
    case 'open-psd':
      return { document_id: nextDocumentId++, document_name: path.basename(String(p.file_path || 'untitled.psd')),
        width: 1000, height: 1000 };
    case 'list-layers':
      return { layers: [] };
    case 'save-psd-as': {
      const target = savePath(path.basename(String(p.file_path || 'document.psd')));
      fs.writeFileSync(target, Buffer.concat([Buffer.from('8BPS'), Buffer.from(JSON.stringify(p))]));
      return { plugin_path: target, format: 'psd' };
    }
    case 'export-active-layer':
    case 'export-document-canvas': {
      const target = savePath(`${command.type}-${command.id.slice(0, 8)}.png`);
      fs.writeFileSync(target, PNG_1X1);
      return { file_path: target };
    }
    default:
      return {};
  }
}

function scriptedResult(entry, command) {
  if (scriptedByCommand.has(command.id)) {
    const r = scriptedByCommand.get(command.id);
    scriptedByCommand.delete(command.id);
    return r;
  }
  return entry.result;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function execute(command, ctx) {
  log(`SIM run ${command.id} ${command.type}`);
  const entry = entryFor(command.type);
  if (answerFor(command.type) === 'fail') {
    const r = { ok: false, error: entry.error !== undefined ? entry.error : opts.error };
    const details = entry.details !== undefined ? entry.details : opts.details;
    if (details !== undefined) r.details = details;
    if (entry.delay_ms) await sleep(entry.delay_ms);
    return r;
  }
  const files = {};
  // save-psd-as names where the back end will copy the saved file: nothing to fetch.
  if (entry.fetch !== false && command.type !== 'save-psd-as') {
    for (const p of payloadFilePaths(command.payload)) {
      const file = await ctx.fetchFile(p);  // a refused file fails the command
      files[p] = { size: file.bytes.length, content_type: file.contentType };
    }
  }
  if (entry.delay_ms) await sleep(entry.delay_ms);
  const scripted = scriptedResult(entry, command);
  if (scripted && scripted.ok === false) return scripted;
  return Object.assign({ ok: true, type: command.type, received_via: ctx.via, payload: command.payload, files },
    photoshopFields(command), scripted || {});
}

// The next scripted entry of a type that lists "results": consumed once per new command.
function nextScripted(type) {
  const entry = entryFor(type);
  if (!Array.isArray(entry.results) || entry.results.length === 0) return undefined;
  const n = runsByType.get(type) || 0;
  runsByType.set(type, n + 1);
  return entry.results[Math.min(n, entry.results.length - 1)];
}

const scriptedByCommand = new Map();

// Which arrivals are run, only acknowledged, or ignored altogether.
function accept(command, via) {
  const answer = answerFor(command.type);
  if (answer === 'never' || (answer === 'noack' && via === 'ws')) return 'drop';
  const scripted = nextScripted(command.type);
  if (scripted === 'never') return 'drop';
  if (scripted === 'silent' || answer === 'silent') return 'ack-only';
  if (scripted !== undefined) scriptedByCommand.set(command.id, scripted);
  return 'run';
}

let socketOpen = false;
const transport = createTransport({
  httpBase: `http://127.0.0.1:${opts.httpPort}`,
  wsUrl: `ws://127.0.0.1:${opts.wsPort}`,
  WebSocket,
  fetch,
  mode: opts.mode,
  deviceId: opts.deviceId,
  pluginVersion: opts.pluginVersion,
  registerMs: opts.registerMs,
  pollMs: opts.pollMs,
  idlePollMs: opts.idlePollMs,
  reconnectMs: opts.reconnectMs,
  concurrency: opts.concurrency,
  execute,
  accept,
  on: {
    registered: () => console.log('SIM READY'),
    command: (c, via) => log(`SIM command ${c.id} ${c.type} via=${via}`),
    duplicate: (c, via) => log(`SIM duplicate ${c.id} ${c.type} via=${via}`),
    message: (msg) => log('SIM message ' + JSON.stringify(msg)),
    state: (s) => {
      if (s.ws_open !== socketOpen) {
        socketOpen = s.ws_open;
        log(socketOpen ? 'SIM socket open' : 'SIM socket closed');
      }
    },
    error: (text) => console.error('SIM error ' + text),
  },
});
transport.start();
