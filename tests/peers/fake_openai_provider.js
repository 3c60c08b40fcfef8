// A fake OpenAI-compatible chat-completions provider over HTTPS, for the provider tests.
// Usage: node fake_openai_provider.js --port N --cert server.pem --key server.key
// Prints "[fake-provider] READY port=N" once listening. Behaviour by the request's model:
//   "fail-json"    401 with an OpenAI-style JSON error that echoes the bearer key
//   "fail-string"  400 {"error": "unknown model"}
//   "fail-message" 429 {"message": "rate limited", "code": 429}
//   "fail-array"   500 with a JSON array body
//   "fail-text"    502 with an HTML page
//   "no-choices"   200 {"choices": []}
//   "null-content" 200 with content null
//   "not-json"     200 with a plain-text body
//   "slow"         answers after 3 seconds
//   "huge"         200 with a 64 MiB answer, written in 1 MiB pieces as the client reads
//   "agent-answer" 200; the content is the user message's text after "ANSWER:" (up to a
//                  blank line followed by "【", where the layer list starts), else "[]"
//   "mimo-v2.5-asr" speech recognition: the audio part must be a WAV file (RIFF/WAVE); the
//                  content is "  把主标题改成金色  "; the bearer "asr-fail" gets 503 with a
//                  text body, "asr-empty" a 200 without choices; a non-WAV upload gets 400
//   "reader"       a vision reader: for each image part of the user message it takes the
//                  next scripted answer and replies with prose around a JSON array
//                  [{"i", "text", "kind"}]; 503 when the script runs out
//   "locator"      the instruction question: each request takes the next scripted reply,
//                  a text sent as the content as it is, or {status, message} answered as
//                  an error; a reply with "width" ({width, content} or {width, status,
//                  message}) is kept for the request whose PNG image is that wide (questions
//                  about several images may come in any order); 503 when none is left
//   anything else  200; the content echoes {path, authorization, body} as JSON text
// Script of the reader: POST /script {"answers": [text or {text, kind}, ...]} replaces the
// answers (and "replies" those of the locator) and forgets earlier requests; GET /requests lists the bodies of the chat
// requests received since.
// With --record FILE every POST body is appended to FILE as one JSON line.
// GET paths for the plain HTTPS client:
//   /status/N      answers status N with the body "status N" and the header X-Fake: yes
//   /redirect      302 to /status/200
//   /big           1 MiB of "a"
//   /headers       the request headers as JSON
'use strict';
const fs = require('fs');
const https = require('https');

const { arg, tlsOptions } = require('./peer_args');

const port = Number(arg('port', '0'));
const options = tlsOptions();

function send(res, status, body, type) {
  res.writeHead(status, { 'Content-Type': type || 'application/json' });
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
}

function serveGet(req, res) {
  const status = /^\/status\/(\d+)$/.exec(req.url);
  if (status) {
    res.writeHead(Number(status[1]), { 'Content-Type': 'text/plain', 'X-Fake': 'yes' });
    return res.end('status ' + status[1]);
  }
  if (req.url === '/redirect') {
    res.writeHead(302, { Location: '/status/200' });
    return res.end();
  }
  if (req.url === '/headers') return send(res, 200, req.headers);
  if (req.url === '/big') {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
    return res.end(Buffer.alloc(1 << 20, 'a'));
  }
  res.writeHead(404);
  res.end();
}

function answerSpeech(res, body, auth) {
  if (auth === 'Bearer asr-fail') return send(res, 503, 'speech service overloaded: ' + 'x'.repeat(400), 'text/plain');
  if (auth === 'Bearer asr-empty') return send(res, 200, { id: 'no-choices' });
  const part = body && body.messages && body.messages[0] && Array.isArray(body.messages[0].content) &&
    body.messages[0].content[0];
  const audio = part && part.type === 'input_audio' && part.input_audio &&
    Buffer.from(String(part.input_audio.data || ''), 'base64');
  if (!audio || audio.length < 44 || audio.toString('latin1', 0, 4) !== 'RIFF' ||
      audio.toString('latin1', 8, 12) !== 'WAVE' || part.input_audio.format !== 'wav') {
    return send(res, 400, { error: { message: 'audio is not a wav file' } });
  }
  return send(res, 200, { choices: [{ message: { role: 'assistant', content: '  把主标题改成金色  ' } }] });
}

let script = [];
let replies = [];
let requests = [];

function countImages(body) {
  const msgs = (body && body.messages) || [];
  const last = msgs[msgs.length - 1];
  if (!last || !Array.isArray(last.content)) return 0;
  return last.content.filter((p) => p && p.type === 'image_url').length;
}

// Width of the first PNG data URL of the last message, or undefined.
function imageWidth(body) {
  const msgs = (body && body.messages) || [];
  const last = msgs[msgs.length - 1];
  const part = last && Array.isArray(last.content) &&
    last.content.find((p) => p && p.type === 'image_url');
  const url = part && part.image_url && part.image_url.url;
  const m = /^data:image\/png;base64,(.*)$/.exec(url || '');
  if (!m) return undefined;
  const png = Buffer.from(m[1], 'base64');
  return png.length >= 24 ? png.readUInt32BE(16) : undefined;
}

function answerReader(res, body) {
  const n = countImages(body);
  if (script.length < n) {
    return send(res, 503, { error: { message: 'reader overloaded' } });
  }
  const items = script.splice(0, n).map((a, k) => {
    const o = typeof a === 'string' ? { text: a, kind: 'other' } : a;
    return { i: k + 1, text: o.text, kind: o.kind };
  });
  const content = '识别结果如下：\n' + JSON.stringify(items) + '\n以上。';
  return send(res, 200, { choices: [{ message: { role: 'assistant', content } }] });
}

const server = https.createServer(options, (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    if (req.method === 'GET' && req.url === '/requests') return send(res, 200, requests);
    if (req.method === 'GET') return serveGet(req, res);
    const raw = Buffer.concat(chunks).toString('utf8');
    let body = null;
    try { body = JSON.parse(raw); } catch (e) { body = null; }
    if (req.url === '/script') {
      script = (body && body.answers) || [];
      replies = Array.isArray(body && body.replies) ? body.replies : [];
      requests = [];
      return send(res, 200, { ok: true });
    }
    requests.push(body);
    const model = body && body.model;
    const auth = req.headers['authorization'] || null;
    const record = arg('record', '');
    if (record) fs.appendFileSync(record, JSON.stringify({ path: req.url, authorization: auth, body }) + '\n');
    switch (model) {
      case 'agent-answer': {
        const users = ((body && body.messages) || []).filter((m) => m.role === 'user');
        const text = users.length ? String(users[users.length - 1].content) : '';
        const m = /ANSWER:([\s\S]*?)(?:\n\n【|$)/.exec(text);
        return send(res, 200, { choices: [{ message: { role: 'assistant', content: m ? m[1] : '[]' } }] });
      }
      case 'mimo-v2.5-asr':
        return answerSpeech(res, body, auth);
      case 'fail-json':
        return send(res, 401, { error: { message: 'Incorrect API key provided: ' +
          String(auth || '').replace(/^Bearer /, ''), type: 'invalid_request_error' } });
      case 'fail-string':
        return send(res, 400, { error: 'unknown model' });
      case 'fail-message':
        return send(res, 429, { message: 'rate limited', code: 429 });
      case 'fail-array':
        return send(res, 500, ['x', 1]);
      case 'fail-text':
        return send(res, 502, '<html><body>' + 'Bad gateway '.repeat(40) + '</body></html>',
          'text/html');
      case 'no-choices':
        return send(res, 200, { id: 'x', choices: [] });
      case 'null-content':
        return send(res, 200, { choices: [{ message: { role: 'assistant', content: null } }] });
      case 'not-json':
        return send(res, 200, 'hello, not json', 'text/plain');
      case 'huge': {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.write('{"choices":[{"message":{"content":"');
        const piece = Buffer.alloc(1 << 20, 'a');
        let left = 64;
        const more = () => {
          while (left > 0) {
            left -= 1;
            if (!res.write(piece)) return res.once('drain', more);
          }
          res.end('"}}]}');
        };
        res.on('error', () => {});
        return more();
      }
      case 'reader':
        return answerReader(res, body);
      case 'locator': {
        const width = imageWidth(body);
        const k = replies.findIndex((r) => typeof r === 'string' || r.width === undefined ||
          r.width === width);
        if (k < 0) return send(res, 503, { error: { message: 'locator overloaded' } });
        const r = replies.splice(k, 1)[0];
        const content = typeof r === 'string' ? r : r.content;
        if (content === undefined) return send(res, r.status, { error: { message: r.message } });
        return send(res, 200, { choices: [{ message: { role: 'assistant', content } }] });
      }
      case 'slow':
        return setTimeout(() => send(res, 200,
          { choices: [{ message: { content: 'late' } }] }), 3000);
      default: {
        const echo = JSON.stringify({ path: req.url, method: req.method,
          authorization: auth, content_type: req.headers['content-type'] || null, body });
        return send(res, 200, { choices: [{ message: { role: 'assistant',
          content: '  ' + echo + '\n' } }] });
      }
    }
  });
});

server.listen(port, '127.0.0.1', () => {
  console.log('[fake-provider] READY port=' + server.address().port);
});
process.on('SIGTERM', () => process.exit(0));
