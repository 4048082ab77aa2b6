// Scans of a tag set through npm's mcprotocol (an outside 1E client, used as
// a black box): one readAllItems per scan, back to back, for
// bench/mc1e_bench.py. mcprotocol comes from tests/mc1e/npm (NODE_PATH).
// Usage: node mc1e_scan.cjs HOST PORT binary|ascii SCANS '{"NAME": "D0", ...}'
// One scan before the timing. Prints one line of JSON:
// {"scans": N, "seconds": S, "cpu_seconds": C, "values": {...}}.
'use strict';
const MC = require('mcprotocol');

const [host, port, code, scansText, itemsJson] = process.argv.slice(2);
const items = JSON.parse(itemsJson);
const scans = Number(scansText);
const out = console.log;
console.log = () => {};  // the library logs to stdout

const conn = new MC();
// Values it could not read come back as "BAD nnn" (quality); the caller
// counts them.
const readAll = () => new Promise((resolve) => {
    conn.readAllItems((bad, values) => resolve(values));
});

conn.initiateConnection({port: Number(port), host, ascii: code === 'ascii'}, async (err) => {
    if (typeof err !== 'undefined') {
        process.stderr.write('mc1e_scan: cannot connect: ' + err + '\n');
        process.exit(2);
    }
    conn.setTranslationCB((tag) => items[tag]);
    conn.addItems(Object.keys(items));
    try {
        await readAll();
        const cpuStart = process.cpuUsage();
        const start = performance.now();
        for (let i = 0; i < scans; ++i) {
            await readAll();
        }
        const seconds = (performance.now() - start) / 1000;
        const cpu = process.cpuUsage(cpuStart);
        const values = await readAll();
        out(JSON.stringify({scans, seconds, cpu_seconds: (cpu.user + cpu.system) / 1e6, values}));
        process.exit(0);
    } catch (e) {
        process.stderr.write('mc1e_scan: ' + e.message + '\n');
        process.exit(1);
    }
});
setTimeout(() => {
    process.stderr.write('mc1e_scan: not done within 120 s\n');
    process.exit(3);
}, 120000);
