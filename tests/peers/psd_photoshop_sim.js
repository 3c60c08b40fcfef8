#!/usr/bin/env node
// Photoshop stand-in for the PSD template tests: a plug-in that keeps open documents
// and answers the document commands (open-psd, list-layers, set-text-layer,
// replace-smart-object, save-psd-as, close-document) the way the plug-in contract
// describes, over the bridge's WebSocket (register, ack every pushed command, one
// command-result each). What it saves is a JSON description of the document (its
// source and every text and image put into it), written into its own folder.
//
// Usage: node psd_photoshop_sim.js --http-port P --ws-port W --save-dir DIR
//                                  [--script FILE] [--plugin-version V]
// The script (JSON) sets the document and scripted faults:
//   {"width": 800, "height": 800,
//    "layers": [{"id": 11, "name": "标题", "kind": "text"}, ...],
//    "rules": [{"type": "set-text-layer", "when": {"text": "坏"}, "action": "fail",
//               "error": "图层已锁定"}, ...]}
// A rule applies to a command of its type ("*": any) whose payload fields equal every
// value of "when" ("when_ends": end with it). Actions: "fail" (ok false with "error"),
// "silent" (ack, never answer), "fallback" (set-text-layer succeeds with
// "fallback": true), "delay" (answer after "ms" milliseconds). The first rule that
// applies wins.
// Prints "SIM READY" once registered and "SIM command <type> <payload JSON>" for
// every command it receives.
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');
const WebSocket = require('ws');

const opts = { httpPort: 8787, wsPort: 8788, script: null, saveDir: null, pluginVersion: '' };
for (let i = 2; i < process.argv.length; i++) {
  const next = () => process.argv[++i];
  switch (process.argv[i]) {
    case '--http-port': opts.httpPort = Number(next()); break;
    case '--ws-port': opts.wsPort = Number(next()); break;
    case '--script': opts.script = next(); break;
    case '--save-dir': opts.saveDir = next(); break;
    case '--plugin-version': opts.pluginVersion = next(); break;
    default: throw new Error('unknown option ' + process.argv[i]);
  }
}
if (!opts.saveDir) throw new Error('--save-dir is required');
const script = Object.assign({ width: 800, height: 800, layers: [], rules: [] },
  opts.script ? JSON.parse(fs.readFileSync(opts.script, 'utf8')) : {});

const documents = new Map();
let nextDocument = 1;
let saves = 0;

function ruleFor(command) {
  const p = command.payload || {};
  return script.rules.find((r) => (r.type === '*' || r.type === command.type) &&
    Object.entries(r.when || {}).every(([k, v]) => String(p[k]) === String(v)) &&
    Object.entries(r.when_ends || {}).every(([k, v]) => String(p[k] ?? '').endsWith(String(v))));
}

function fetchFile(filePath) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: opts.httpPort, agent: false,
      path: '/bridge/file?path=' + encodeURIComponent(filePath) }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
    }).on('error', reject);
  });
}

const fail = (error, details) => (details ? { ok: false, error, details } : { ok: false, error });

async function execute(command) {
  const p = command.payload || {};
  const doc = documents.get(Number(p.document_id));
  switch (command.type) {
    case 'open-psd': {
      if (!p.file_path || !fs.existsSync(p.file_path)) return fail('文件不存在：' + p.file_path);
      const id = nextDocument++;
      documents.set(id, { source: p.file_path, texts: {}, images: {} });
      return { ok: true, document_id: id, document_name: path.basename(p.file_path),
        width: script.width, height: script.height };
    }
    case 'list-layers':
      if (!doc) return fail('文档未打开');
      return { ok: true, layers: script.layers.slice(0, p.max_count || 500) };
    case 'set-text-layer':
      if (!doc) return fail('文档未打开');
      doc.texts[p.layer_id] = p.text;
      return { ok: true };
    case 'replace-smart-object': {
      if (!doc) return fail('文档未打开');
      const got = await fetchFile(p.file_path);
      if (got.status !== 200) return fail('无法读取图片', { file_path: p.file_path, stage: 'fetch' });
      doc.images[p.layer_id] = { file_path: p.file_path, size: got.body.length };
      return { ok: true };
    }
    case 'save-psd-as': {
      if (!doc) return fail('文档未打开');
      const own = path.join(opts.saveDir, `save-${++saves}-${path.basename(String(p.file_path))}`);
      fs.writeFileSync(own, JSON.stringify(doc));
      return { ok: true, plugin_path: own, format: 'psd' };
    }
    case 'close-document':
      if (!doc) return fail('文档未打开');
      documents.delete(Number(p.document_id));
      return { ok: true };
    default:
      return fail('不支持的命令：' + command.type);
  }
}

const ws = new WebSocket(`ws://127.0.0.1:${opts.wsPort}`);
const register = () => ws.send(JSON.stringify({ type: 'register',
  payload: { device_id: 'psd-sim', plugin_version: opts.pluginVersion } }));
ws.on('open', () => { register(); setInterval(register, 20000).unref(); });
ws.on('message', async (data) => {
  let msg;
  try { msg = JSON.parse(data.toString('utf8')); } catch (e) { return; }
  if (msg.type === 'registered') { console.log('SIM READY'); return; }
  if (msg.type !== 'command') return;
  const command = msg.command;
  console.log(`SIM command ${command.type} ${JSON.stringify(command.payload || {})}`);
  ws.send(JSON.stringify({ type: 'command-ack', id: command.id }));
  const rule = ruleFor(command);
  if (rule && rule.action === 'silent') return;
  let result;
  if (rule && rule.action === 'fail') result = fail(rule.error || '模拟插件失败');
  else {
    if (rule && rule.action === 'delay') await new Promise((r) => setTimeout(r, rule.ms || 0));
    result = await execute(command);
    if (rule && rule.action === 'fallback' && result.ok) result.fallback = true;
  }
  if (ws.readyState === WebSocket.OPEN) {
    ws.send(JSON.stringify({ type: 'command-result', id: command.id, result }));
  }
});
ws.on('close', () => process.exit(0));
ws.on('error', (e) => { console.error('SIM ws error ' + e.message); process.exit(2); });
