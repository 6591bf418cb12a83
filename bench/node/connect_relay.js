// The reference of bench/bench_connect.sh: a relay written with the "ws" package that does what
// the cloud connection service does for the benchmark's calls. It dials the cloud server's
// WebSocket URL and serves the server's requests over that link: "ping" answered here, "status"
// forwarded to core over BNRY on a unix socket (one JSON-RPC text per frame, own request ids) and
// core's result or error relayed back under the server's id.
//
//   node connect_relay.js <ws url> <core unix socket>
'use strict';
const net = require('net');
const WebSocket = require('ws');

const [url, corePath] = process.argv.slice(2);
const pending = new Map();
let nextId = 1;
let coreBuf = Buffer.alloc(0);

function bnry(text) {
  const body = Buffer.from(text);
  const head = Buffer.alloc(8);
  head.write('BNRY', 0, 'latin1');
  head.writeUInt32BE(body.length, 4);
  return Buffer.concat([head, body]);
}

const ws = new WebSocket(url, { perMessageDeflate: false });
const core = net.createConnection(corePath);

function fromCore(text) {
  const msg = JSON.parse(text);
  const back = pending.get(msg.id);
  if (back === undefined) return;
  pending.delete(msg.id);
  const out = { jsonrpc: '2.0', id: back };
  if (msg.error !== undefined) out.error = msg.error;
  else out.result = msg.result;
  ws.send(JSON.stringify(out));
}

core.on('data', (data) => {
  coreBuf = coreBuf.length ? Buffer.concat([coreBuf, data]) : data;
  let pos = 0;
  while (coreBuf.length - pos >= 8) {
    const word = coreBuf.readUInt32BE(pos + 4);
    if (word === 0 || word & 0x80000000) {
      pos += 8;  // ping or service command
      continue;
    }
    if (coreBuf.length - pos - 8 < word) break;
    fromCore(coreBuf.toString('utf8', pos + 8, pos + 8 + word));
    pos += 8 + word;
  }
  coreBuf = coreBuf.subarray(pos);
});

ws.on('message', (data) => {
  let msg;
  try {
    msg = JSON.parse(data);
  } catch (e) {
    return;
  }
  if (!msg || msg.jsonrpc !== '2.0' || msg.method === undefined || msg.id === undefined || msg.id === null) return;
  const id = String(msg.id);
  if (msg.method === 'ping') {
    ws.send(JSON.stringify({ jsonrpc: '2.0', id, result: true }));
  } else if (msg.method === 'status') {
    const rid = String(nextId++);
    pending.set(rid, id);
    const req = { jsonrpc: '2.0', id: rid, method: 'status' };
    if (msg.params !== undefined) req.params = msg.params;
    core.write(bnry(JSON.stringify(req)));
  } else {
    ws.send(JSON.stringify({ jsonrpc: '2.0', id, error: { code: 2455, message: 'NS_RPC_ERROR_METHOD', data: msg.method } }));
  }
});

ws.on('close', () => process.exit(0));
core.on('close', () => process.exit(0));
process.on('SIGTERM', () => process.exit(0));
