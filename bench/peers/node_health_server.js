'use strict';
// The Node.js peer: one process answering GET /v1/health with the companion's own health body,
// over HTTP/2 and HTTP/1.1 (ALPN) on TLS 1.3, with the companion's certificate.
//   node node_health_server.js <port> <cert.pem> <key.pem> <body file>
const fs = require('fs');
const http2 = require('http2');

const [port, certPath, keyPath, bodyPath] = process.argv.slice(2);
const body = fs.readFileSync(bodyPath);
const headers = { 'content-type': 'application/json', 'content-length': body.length };

const server = http2.createSecureServer(
  { cert: fs.readFileSync(certPath), key: fs.readFileSync(keyPath), allowHTTP1: true, minVersion: 'TLSv1.3' },
  (req, res) => {
    if (req.url === '/v1/health' && (req.method === 'GET' || req.method === 'HEAD')) {
      res.writeHead(200, headers);
      res.end(req.method === 'HEAD' ? undefined : body);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
server.listen(Number(port), '127.0.0.1', () => console.log('node peer ready'));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
