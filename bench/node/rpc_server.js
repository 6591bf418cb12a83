// JSON-RPC 2.0 over WebSocket with the "ws" package: the reference server of bench/bench_rpc.sh.
// The same method as the library's benchmark server: "add" with params [a, b] answers a + b.
//
//   node rpc_server.js <port>
'use strict';
const { WebSocketServer } = require('ws');

const port = Number(process.argv[2] || 18090);
const wss = new WebSocketServer({ host: '127.0.0.1', port, perMessageDeflate: false });

function answer(msg) {
  if (!msg || typeof msg !== 'object' || msg.jsonrpc !== '2.0' || msg.id === undefined || msg.id === null) return null;
  if (msg.method === 'add' && Array.isArray(msg.params)) {
    return JSON.stringify({ jsonrpc: '2.0', id: String(msg.id), result: msg.params[0] + msg.params[1] });
  }
  return JSON.stringify({ jsonrpc: '2.0', id: String(msg.id), error: { code: -32601, message: 'Method not found', data: String(msg.method) } });
}

wss.on('connection', (ws) => {
  ws.on('message', (data) => {
    let msg;
    try {
      msg = JSON.parse(data);
    } catch (e) {
      ws.terminate();
      return;
    }
    const list = Array.isArray(msg) ? msg : [msg];
    for (const m of list) {
      const text = answer(m);
      if (text) ws.send(text);
    }
  });
});
wss.on('listening', () => console.log(`listening on ${port}`));
process.on('SIGTERM', () => process.exit(0));
