#!/usr/bin/env node
// Photoshop stand-in for the PSD template tests: a plug-in that keeps open documents
// and answers the document commands (open-psd, list-layers, set-text-layer,
// replace-smart-object, save-psd-as, close-document) the way the plug-in contract
// describes, through the shipped plug-in's transport (uxp-connector/transport.js: register,
// ack every pushed command, one command-result each, files through /bridge/file). What it
// saves is a JSON description of the document (its source and every text and image put
// into it), written into its own folder.
//
// Usage: node psd_photoshop_sim.js --http-port P --ws-port W --save-dir DIR
//                                  [--script FILE] [--plugin-version V] [--command-log FILE]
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
// every command it receives; with --command-log the same line is also appended to FILE
// before the command runs, so a reader that holds the command's result finds its line there
// (a pipe reader may not have caught up yet).
'use strict';

const fs = require('fs');
const path = require('path');
const WebSocket = require('ws');
const { createTransport } = require('../../uxp-connector/transport.js');

const opts = {
  httpPort: 8787, wsPort: 8788, script: null, saveDir: null, pluginVersion: '', commandLog: null,
};
for (let i = 2; i < process.argv.length; i++) {
  const next = () => process.argv[++i];
  switch (process.argv[i]) {
    case '--http-port': opts.httpPort = Number(next()); break;
    case '--ws-port': opts.wsPort = Number(next()); break;
    case '--script': opts.script = next(); break;
    case '--save-dir': opts.saveDir = next(); break;
    case '--plugin-version': opts.pluginVersion = next(); break;
    case '--command-log': opts.commandLog = next(); break;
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

const fail = (error, details) => (details ? { ok: false, error, details } : { ok: false, error });

async function execute(command, ctx) {
  const p = command.payload || {};
  const doc = documents.get(Number(p.document_id));
  switch (command.type) {
    case 'open-psd': {
      try {
        if (!p.file_path) throw new Error('no path');
        await ctx.fetchFile(p.file_path);  // the plug-in reads the template through the bridge
      } catch (e) {
        return fail('文件不存在：' + p.file_path);
      }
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
      let got;
      try {
        got = await ctx.fetchFile(p.file_path);
      } catch (e) {
        return fail('无法读取图片', { file_path: p.file_path, stage: 'fetch' });
      }
      doc.images[p.layer_id] = { file_path: p.file_path, size: got.bytes.length };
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

// Runs a command as its rule says; "silent" never gets here (acknowledged only).
async function run(command, ctx) {
  const rule = ruleFor(command);
  if (rule && rule.action === 'fail') return fail(rule.error || '模拟插件失败');
  if (rule && rule.action === 'delay') await new Promise((r) => setTimeout(r, rule.ms || 0));
  const result = await execute(command, ctx);
  if (rule && rule.action === 'fallback' && result.ok) result.fallback = true;
  return result;
}

createTransport({
  httpBase: `http://127.0.0.1:${opts.httpPort}`,
  wsUrl: `ws://127.0.0.1:${opts.wsPort}`,
  WebSocket,
  fetch,
  deviceId: 'psd-sim',
  pluginVersion: opts.pluginVersion,
  pollMs: 100,
  idlePollMs: 1000,
  reconnectMs: 200,
  execute: run,
  accept: (command) => {
    const rule = ruleFor(command);
    return rule && rule.action === 'silent' ? 'ack-only' : 'run';
  },
  on: {
    registered: () => console.log('SIM READY'),
    command: (c) => {
      const line = `SIM command ${c.type} ${JSON.stringify(c.payload || {})}`;
      if (opts.commandLog) fs.appendFileSync(opts.commandLog, line + '\n');
      console.log(line);
    },
    error: (text) => console.error('SIM error ' + text),
  },
}).start();
