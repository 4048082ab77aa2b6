// npm mcprotocol as an outside 1E client, run as a black box:
//   node peer.js HOST PORT ascii|binary read  '{"NAME": "D0,5", ...}'
//   node peer.js HOST PORT ascii|binary write '{"NAME": ["D10,2", [666, 777]], ...}'
// read prints {"NAME": value, ...} as JSON; write sends every item and exits
// after a pause without trusting the callback (mcprotocol 0.1.2 throws on a
// correct write reply, its issues #12 and #14): a test reads the values back.
'use strict';
const MC = require('mcprotocol');

const [host, port, code, mode, itemsJson] = process.argv.slice(2);
const items = JSON.parse(itemsJson);
const conn = new MC();
const quiet = console.log;
console.log = () => {};  // the library logs to stdout
process.on('uncaughtException', (e) => {
    if (mode !== 'write') {
        process.stderr.write('peer: ' + e.stack + '\n');
        process.exit(2);
    }
});

conn.initiateConnection({port: Number(port), host, ascii: code === 'ascii'}, (err) => {
    if (typeof err !== 'undefined') {
        process.stderr.write('peer: cannot connect: ' + err + '\n');
        process.exit(2);
    }
    if (mode === 'read') {
        conn.setTranslationCB((tag) => items[tag]);
        conn.addItems(Object.keys(items));
        conn.readAllItems((bad, values) => {
            quiet(JSON.stringify({bad, values}));
            process.exit(0);
        });
        return;
    }
    conn.setTranslationCB((tag) => items[tag][0]);
    const names = Object.keys(items);
    let i = 0;
    const next = () => {
        if (i === names.length) {
            setTimeout(() => process.exit(0), 300);
            return;
        }
        const name = names[i++];
        try {
            conn.writeItems(name, items[name][1], () => {});
        } catch (e) {
            // see above: proven by reading back
        }
        setTimeout(next, 300);
    };
    next();
});
setTimeout(() => {
    process.stderr.write('peer: no answer within 10 s\n');
    process.exit(3);
}, 10000);
