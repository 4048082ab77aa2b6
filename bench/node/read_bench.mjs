// Reads of one D register through node-fxplc (an outside implementation, used
// as a black box), back to back, for bench/python_read_bench.py.
// Usage: node read_bench.mjs HOST:PORT SECONDS
// Prints one line of JSON: {"reads": N, "seconds": S}.
import { FXPLCClient, TransportTCP } from 'node-fxplc';

const [host, port] = process.argv[2].split(':');
const seconds = Number(process.argv[3] ?? 2);
const transport = new TransportTCP({ host, port: Number(port), timeout: 3000 });
await transport.connect();
const plc = new FXPLCClient(transport, { timeoutMs: 2000 });
await plc.batchRead(['D100']);  // the first exchange, outside the timing
let reads = 0;
const start = performance.now();
const end = start + seconds * 1000;
while (performance.now() < end) {
    await plc.batchRead(['D100']);
    ++reads;
}
console.log(JSON.stringify({ reads, seconds: (performance.now() - start) / 1000 }));
plc.close();
