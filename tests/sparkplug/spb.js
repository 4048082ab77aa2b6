// Sparkplug B payloads through npm's sparkplug-payload, an outside codec.
//
//   node spb.js            reads lines "TOPIC HEXPAYLOAD" (as
//                          `mosquitto_sub -F '%t %x'` prints them), prints one
//                          JSON line per message:
//                          {"topic": "spBv1.0/plant/DBIRTH/gw/press1", "payload": {...}}
//   node spb.js --encode   reads JSON lines {"topic": ..., "payload": {...}}
//                          (metrics as {"name", "alias", "type", "value"}),
//                          prints "TOPIC HEXPAYLOAD" lines
//
// 64-bit numbers (Long) print as numbers; bytes as hex. A payload that does
// not decode prints {"topic": ..., "error": "..."}; STATE and other topics
// print {"topic": ..., "text": ...}.
'use strict';
const readline = require('readline');
const sparkplug = require('sparkplug-payload').get('spBv1.0');

function plain(v) {
    if (v === null || v === undefined) return v;
    if (typeof v === 'object' && typeof v.toNumber === 'function' && 'low' in v) {
        return v.toNumber();
    }
    if (Buffer.isBuffer(v) || v instanceof Uint8Array) return Buffer.from(v).toString('hex');
    if (Array.isArray(v)) return v.map(plain);
    if (typeof v === 'object') {
        const out = {};
        for (const [k, x] of Object.entries(v)) out[k] = plain(x);
        return out;
    }
    return v;
}

const lines = readline.createInterface({ input: process.stdin });
const encode = process.argv.includes('--encode');
lines.on('line', (line) => {
    if (encode) {
        if (line.trim() === '') return;
        const m = JSON.parse(line);
        const bytes = sparkplug.encodePayload(m.payload);
        console.log(m.topic + ' ' + Buffer.from(bytes).toString('hex'));
        return;
    }
    const space = line.indexOf(' ');
    const topic = space < 0 ? line : line.slice(0, space);
    const hex = space < 0 ? '' : line.slice(space + 1).trim();
    if (!topic.startsWith('spBv1.0/') || topic.startsWith('spBv1.0/STATE/')) {
        console.log(JSON.stringify({ topic, text: Buffer.from(hex, 'hex').toString() }));
        return;
    }
    try {
        const payload = sparkplug.decodePayload(Buffer.from(hex, 'hex'));
        console.log(JSON.stringify({ topic, payload: plain(payload) }));
    } catch (e) {
        console.log(JSON.stringify({ topic, error: String(e.message || e) }));
    }
});
