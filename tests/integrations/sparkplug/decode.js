// Reads "TOPIC HEX" lines and prints each message decoded by the independent
// implementation, one JSON object per line: {"topic":..., "payload":...},
// 64-bit numbers as plain numbers.
'use strict';
const sparkplug = require('sparkplug-payload').get('spBv1.0');
const lines = require('fs').readFileSync(0, 'utf8').trim().split('\n');
const plain = (key, v) => (v !== null && typeof v === 'object' && 'low' in v && 'high' in v ? v.toNumber() : v);
for (const line of lines) {
    const [topic, hex] = line.split(' ');
    const payload = sparkplug.decodePayload(Buffer.from(hex, 'hex'));
    process.stdout.write(JSON.stringify({topic, payload}, plain) + '\n');
}
