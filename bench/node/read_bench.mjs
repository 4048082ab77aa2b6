// Reads of one D register through node-fxplc (an outside implementation, used
// as a black box), back to back, for bench/python_read_bench.py.
// Usage: node read_bench.mjs HOST:PORT SECONDS
// Prints one line of JSON: {"reads": N, "seconds": S, "cpu_seconds": C}.
import { FXPLCClient, TransportTCP } from 'node-fxplc';

const [host, port] = process.argv[2].split(':');
const duration = Number(process.argv[3] ?? 2);
const transport = new TransportTCP({ host, port: Number(port), timeout: 3000 });
await transport.connect();
const plc = new FXPLCClient(transport, { timeoutMs: 2000 });
await plc.batchRead(['D100']);  // the first exchange, outside the timing
let reads = 0;
const cpuStart = process.cpuUsage();
const start = performance.now();
const end = start + duration * 1000;
while (performance.now() < end) {
    await plc.batchRead(['D100']);
    ++reads;
}
const seconds = (performance.now() - start) / 1000;
const cpu = process.cpuUsage(cpuStart);
console.log(JSON.stringify({ reads, seconds, cpu_seconds: (cpu.user + cpu.system) / 1e6 }));
plc.close();
