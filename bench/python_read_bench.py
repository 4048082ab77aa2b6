#!/usr/bin/env python3
"""Reads per second of one D register (D100) over an unpaced TCP fxsim
(--profile fx3u), back to back, from three clients in turn:

  python  the fxclient module (python/), over libfxclient.so.1, in this process
  c++     fxclient's C++ interface (fxclient_read_bench)
  node    npm's node-fxplc (bench/node/, run as a black box)

Each round runs every client for --seconds against the same fxsim, one after
the other; the medians over --rounds are compared against the targets
(python at least 5 times node-fxplc, and at least 70 % of C++). No target is
asserted: the figures go to docs/benchmarks.md.

Usage (from the project root, after building fxsim, fxclient_shared and
fxclient_read_bench, and `npm ci` in bench/node):

  bench/python_read_bench.py [--build build] [--seconds 2] [--rounds 3]
  bench/python_read_bench.py --smoke      # one short round, node left out
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


# Each run gives (reads a second, CPU microseconds a read of the client's
# process: user and system time).
def python_reads(fxclient, address: str, seconds: float) -> tuple[float, float]:
    with fxclient.connect("tcp://" + address, family="fx3u") as plc:
        plc.read("D100")  # opens the line
        reads = 0
        cpu = time.process_time()
        start = time.perf_counter()
        end = start + seconds
        while time.perf_counter() < end:
            plc.read("D100")
            reads += 1
        took = time.perf_counter() - start
        return reads / took, (time.process_time() - cpu) / reads * 1e6


def program_reads(command: list[str], cwd: str | None = None) -> tuple[float, float]:
    out = subprocess.run(command, cwd=cwd, check=True, capture_output=True, text=True,
                         timeout=120).stdout
    result = json.loads(out.strip().splitlines()[-1])
    return (result["reads"] / result["seconds"],
            result["cpu_seconds"] / result["reads"] * 1e6)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="the native build tree")
    ap.add_argument("--seconds", type=float, default=2.0, help="each client's run in a round")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--smoke", action="store_true",
                    help="one round of 0.3 s, without node-fxplc (CI)")
    args = ap.parse_args()
    if args.smoke:
        args.seconds, args.rounds = 0.3, 1

    library = os.path.join(args.build, "client", "libfxclient.so.1")
    os.environ.setdefault("FXCLIENT_LIBRARY", library)
    sys.path.insert(0, os.path.join(ROOT, "python"))
    import fxclient  # noqa: E402  (the module of this tree)

    clients = {
        "python": lambda a: python_reads(fxclient, a, args.seconds),
        "c++": lambda a: program_reads(
            [os.path.join(args.build, "bench", "fxclient_read_bench"), "tcp://" + a,
             str(args.seconds)]),
    }
    node_dir = os.path.join(HERE, "node")
    if not args.smoke:
        if not os.path.isdir(os.path.join(node_dir, "node_modules", "node-fxplc")):
            print(f"python_read_bench: run `npm ci` in {node_dir} first", file=sys.stderr)
            return 1
        clients["node-fxplc"] = lambda a: program_reads(
            ["node", "read_bench.mjs", a, str(args.seconds)], cwd=node_dir)

    fxsim = subprocess.Popen(
        [os.path.join(args.build, "sim", "fxsim"), "--profile", "fx3u", "--tcp", "0"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        fxsim.stdout.readline()  # the pseudo-terminal
        address = fxsim.stdout.readline().strip()
        figures: dict[str, list[float]] = {name: [] for name in clients}
        cpu: dict[str, list[float]] = {name: [] for name in clients}
        for r in range(args.rounds):
            for name, run in clients.items():
                rate, us = run(address)
                figures[name].append(rate)
                cpu[name].append(us)
            print(f"round {r + 1}: " + ", ".join(
                f"{name} {figures[name][-1]:,.0f}/s ({cpu[name][-1]:.1f} us CPU)"
                for name in clients), flush=True)
    finally:
        fxsim.send_signal(signal.SIGTERM)
        fxsim.wait(timeout=10)

    median = {name: statistics.median(v) for name, v in figures.items()}
    print(f"\nreads of D100 a second and CPU a read, medians of {args.rounds} rounds of "
          f"{args.seconds} s:")
    for name, value in median.items():
        print(f"  {name:<11} {value:>9,.0f}/s {statistics.median(cpu[name]):7.1f} us")
    share = median["python"] / median["c++"]
    print(f"  python / c++        {share:6.1%}  (target at least 70 %)")
    if "node-fxplc" in median:
        times = median["python"] / median["node-fxplc"]
        print(f"  python / node-fxplc {times:6.1f} x (target at least 5 x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
