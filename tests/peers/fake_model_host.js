// A fake model hub over HTTPS, for the cutout model download tests.
// Usage: node fake_model_host.js --port N --cert server.pem --key server.key --file model.onnx
// Prints "[fake-model-host] READY port=N" once listening. Paths:
//   /model.onnx     the file with Content-Length, sent in 64 KiB pieces; "Range: bytes=N-"
//                   answers 206 with the rest (416 when N is past the end)
//   /chunked.onnx   the file without Content-Length (chunked transfer encoding)
//   /slow.onnx      the file with Content-Length, one 64 KiB piece every 40 ms (Range too)
//   /cut.onnx       announces the whole length, sends half and drops the connection
//   /stall.onnx     announces the whole length, then sends nothing
//   /moved.onnx     302 with a body of its own, to /model.onnx
//   /status/N       answers status N
//   /stats          {path: number of requests} as JSON
//   /ranges         [{path, range}] of the requests that carried a Range header
'use strict';
const https = require('https');
const fs = require('fs');

const { arg, tlsOptions } = require('./peer_args');

const port = Number(arg('port', '0'));
const options = tlsOptions();
const file = fs.readFileSync(arg('file'));
const PIECE = 65536;
const stats = {};
const ranges = [];

function sendPieces(res, data, delayMs) {
  let offset = 0;
  const next = () => {
    if (offset >= data.length) return res.end();
    const piece = data.subarray(offset, offset + PIECE);
    offset += piece.length;
    res.write(piece);
    if (delayMs > 0) setTimeout(next, delayMs);
    else setImmediate(next);
  };
  next();
}

const server = https.createServer(options, (req, res) => {
  const path = req.url.split('?')[0];
  stats[path] = (stats[path] || 0) + 1;
  if (req.headers.range) ranges.push({path, range: req.headers.range});
  const status = /^\/status\/(\d+)$/.exec(path);
  if (status) {
    res.writeHead(Number(status[1]), { 'Content-Type': 'text/plain' });
    return res.end('status ' + status[1]);
  }
  if (path === '/stall.onnx') {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': file.length });
    return res.flushHeaders();
  }
  if (path === '/moved.onnx') {
    res.writeHead(302, { Location: '/model.onnx', 'Content-Type': 'text/plain' });
    return res.end('moved to /model.onnx');
  }
  if (path === '/ranges') {
    res.writeHead(200, {'Content-Type': 'application/json'});
    return res.end(JSON.stringify(ranges));
  }
  if (path === '/stats') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    return res.end(JSON.stringify(stats));
  }
  if (path === '/model.onnx' || path === '/slow.onnx') {
    const range = /^bytes=(\d+)-$/.exec(req.headers.range || '');
    if (range) {
      const from = Number(range[1]);
      if (from >= file.length) {
        res.writeHead(416, {'Content-Range': 'bytes */' + file.length});
        return res.end();
      }
      res.writeHead(206, {
        'Content-Type': 'application/octet-stream',
        'Content-Length': file.length - from,
        'Content-Range': 'bytes ' + from + '-' + (file.length - 1) + '/' + file.length,
      });
      return sendPieces(res, file.subarray(from), path === '/slow.onnx' ? 40 : 0);
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': file.length });
    return sendPieces(res, file, path === '/slow.onnx' ? 40 : 0);
  }
  if (path === '/chunked.onnx') {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
    return sendPieces(res, file, 0);
  }
  if (path === '/cut.onnx') {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': file.length });
    res.write(file.subarray(0, file.length >> 1));
    return setTimeout(() => res.socket.destroy(), 50);
  }
  res.writeHead(404, { 'Content-Type': 'text/plain' });
  res.end('not found');
});
server.listen(port, '127.0.0.1', () => {
  console.log('[fake-model-host] READY port=' + server.address().port);
});
