// Command-line helpers shared by the HTTPS test peers.
'use strict';
const fs = require('fs');

// The value after "--name" on the command line, or `fallback`.
function arg(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

// The server certificate and key named by --cert and --key, for https.createServer.
function tlsOptions() {
  return { cert: fs.readFileSync(arg('cert')), key: fs.readFileSync(arg('key')) };
}

module.exports = { arg, tlsOptions };
