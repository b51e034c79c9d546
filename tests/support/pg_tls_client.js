// A node-pg client over TLS that writes the session's secrets to an NSS key
// log from the TLS socket's 'keylog' events.
//
// usage: node pg_tls_client.js PORT KEYLOG TLSVERSION CIPHERS APPNAME
// (NODE_PATH names the node_modules holding pg.) Prints the client port.
const fs = require('fs');
const tls = require('tls');
const [port, keylog, version, ciphers, app] = process.argv.slice(2);

// pg opens its TLS socket with tls.connect: each one logs its secrets.
const connect = tls.connect;
tls.connect = function (...args) {
  const socket = connect.apply(this, args);
  socket.on('keylog', (line) => fs.appendFileSync(keylog, line));
  socket.on('secureConnect', () => console.log(socket.localPort));
  return socket;
};

const { Client } = require('pg');

async function main() {
  const client = new Client({
    host: '127.0.0.1', port: Number(port), user: 'trustuser', database: 'corpus', application_name: app,
    ssl: { rejectUnauthorized: false, minVersion: version, maxVersion: version, ciphers },
  });
  await client.connect();
  await client.query('SELECT 1 AS one');
  await client.query('SELECT $1::text AS greeting, $2::int AS n', ['hello', 7]);
  await client.query("SELECT g FROM generate_series(1, 500) g");
  try {
    await client.query('SELECT * FROM no_such_table');
  } catch (e) {}
  await client.query('SELECT 2 AS after_error');
  await client.end();
}
main().catch((e) => { console.error(e); process.exit(1); });
