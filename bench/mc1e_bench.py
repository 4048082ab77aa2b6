#!/usr/bin/env python3
"""One scan of 300 FX3U tags over MC protocol 1E (TCP, loopback), from two
clients against the same fxsim (--profile fx3u --mc1e-tcp), one after the
other, each with an fxsim of its own:

  fxclient    one read plan (fxclient_mc1e_bench)
  mcprotocol  npm's mcprotocol 0.1.2, one readAllItems (bench/node/mc1e_scan.cjs,
              the library from tests/mc1e/npm, run as a black box)

For each: requests per scan (counted by fxsim), scan time (mean over
--scans back-to-back scans after one untimed scan) and CPU per scan (the
client process's user and system time). Both clients' values of the last
scan are compared with the image fxsim was loaded with; a wrong value of
fxclient fails the run, mcprotocol's are counted and named.
Targets (not asserted): fxclient sends no more requests than mcprotocol and
scans faster. The figures go to docs/benchmarks.md.

The tags: D0-D198 every second register (100), R2000-R2158 every second
(80), M0-M316 every fourth (80), X0-X23 and Y0-Y23 (20 each, octal).

Usage (from the project root, after building fxsim and fxclient_mc1e_bench,
and `npm ci` in tests/mc1e/npm):

  bench/mc1e_bench.py [--build build] [--scans 200] [--ascii]
  bench/mc1e_bench.py --smoke      # 5 scans, fxclient only
"""

from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
NPM_DIR = os.path.join(ROOT, "tests", "mc1e", "npm")


def octal_numbers(count: int) -> list[int]:
    return [int(oct(i)[2:]) for i in range(count)]  # 0..7, 10..17, 20..


def tag_set() -> list[tuple[str, str, int]]:
    """(fxclient name, mcprotocol name, value in the image)."""
    tags = []
    for i in range(100):
        tags.append((f"D{2 * i}", f"D{2 * i}", 1000 + i))
    for i in range(80):
        tags.append((f"R{2000 + 2 * i}", f"R{2000 + 2 * i}", 5000 + i))
    for i in range(80):
        tags.append((f"M{4 * i}", f"M{4 * i}", i % 3 == 0))
    for kind in ("X", "Y"):
        for i, n in enumerate(octal_numbers(20)):
            # mcprotocol names X and Y with three octal digits.
            tags.append((f"{kind}{n}", f"{kind}{n:03d}", i % 2 == 1))
    return tags


def run_fxsim(build: str, image: str, ascii_code: bool) -> tuple[subprocess.Popen, int]:
    args = [os.path.join(build, "sim", "fxsim"), "--profile", "fx3u", "--mc1e-tcp", "0",
            "--image", image, "--stats"]
    if ascii_code:
        args.append("--mc1e-ascii")
    sim = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    sim.stdout.readline()  # the pseudo-terminal
    line = sim.stdout.readline()  # "mc1e tcp://127.0.0.1:PORT"
    match = re.search(r":(\d+)$", line.strip())
    if not match:
        sim.kill()
        sys.exit(f"mc1e_bench: fxsim did not say its port: {line!r}")
    return sim, int(match.group(1))


def stop_fxsim(sim: subprocess.Popen) -> int:
    sim.terminate()
    _, err = sim.communicate(timeout=10)
    match = re.search(r"requests=(\d+)", err)
    if not match:
        sys.exit(f"mc1e_bench: fxsim printed no request count: {err!r}")
    return int(match.group(1))


def run_client(name: str, build: str, port: int, scans: int, ascii_code: bool,
               tags: list[tuple[str, str, int]]) -> dict:
    if name == "fxclient":
        cmd = [os.path.join(build, "bench", "fxclient_mc1e_bench"), f"tcp://127.0.0.1:{port}",
               str(scans)] + (["--ascii"] if ascii_code else []) + [t[0] for t in tags]
        env = None
    else:
        items = {t[0]: t[1] for t in tags}
        cmd = ["node", os.path.join(HERE, "node", "mc1e_scan.cjs"), "127.0.0.1", str(port),
               "ascii" if ascii_code else "binary", str(scans), json.dumps(items)]
        env = dict(os.environ, NODE_PATH=os.path.join(NPM_DIR, "node_modules"))
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=300, env=env)
    if out.returncode != 0:
        sys.exit(f"mc1e_bench: {name} failed: {out.stderr.strip()}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def same(got, want) -> bool:
    """A value as a client printed it against the image's value."""
    if isinstance(got, str):  # mcprotocol marks what it could not read "BAD nnn"
        try:
            got = int(got)
        except ValueError:
            return False
    return got is not None and int(got) == int(want)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--scans", type=int, default=200)
    ap.add_argument("--ascii", action="store_true")
    ap.add_argument("--smoke", action="store_true")
    a = ap.parse_args()
    clients = ["fxclient"] if a.smoke else ["fxclient", "mcprotocol"]
    scans = 5 if a.smoke else a.scans
    tags = tag_set()
    rows = {}
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, "image.json")
        with open(image, "w") as f:
            json.dump({t[0]: int(t[2]) for t in tags}, f)
        for name in clients:
            sim, port = run_fxsim(a.build, image, a.ascii)
            try:
                got = run_client(name, a.build, port, scans, a.ascii, tags)
            finally:
                requests = stop_fxsim(sim)
            wrong = [t[0] for t in tags if not same(got["values"].get(t[0]), t[2])]
            if wrong and name == "fxclient":
                sys.exit(f"mc1e_bench: {name} read wrong values: {', '.join(wrong[:10])}")
            # One scan before the timing and one after it.
            rows[name] = {
                "requests_per_scan": requests / (scans + 2),
                "scan_ms": 1000 * got["seconds"] / scans,
                "cpu_us_per_scan": 1e6 * got["cpu_seconds"] / scans,
                "wrong": wrong,
            }
    code = "ascii" if a.ascii else "binary"
    print(f"{len(tags)} FX3U tags, MC protocol 1E over TCP on loopback, {code}, {scans} scans")
    print(f"{'client':<12}{'requests/scan':>15}{'scan ms':>10}{'CPU us/scan':>13}"
          f"{'values wrong':>14}")
    for name, r in rows.items():
        print(f"{name:<12}{r['requests_per_scan']:>15.2f}{r['scan_ms']:>10.3f}"
              f"{r['cpu_us_per_scan']:>13.1f}{len(r['wrong']):>14}")
    for name, r in rows.items():
        if r["wrong"]:
            print(f"{name} read {len(r['wrong'])} tags wrong: {', '.join(r['wrong'][:8])}"
                  f"{', ...' if len(r['wrong']) > 8 else ''}")
    if len(rows) == 2:
        fx, mcp = rows["fxclient"], rows["mcprotocol"]
        print(f"targets: requests {fx['requests_per_scan']:.0f} <= "
              f"{mcp['requests_per_scan']:.0f}: "
              f"{'met' if fx['requests_per_scan'] <= mcp['requests_per_scan'] else 'missed'}; "
              f"scan {fx['scan_ms']:.3f} < {mcp['scan_ms']:.3f} ms: "
              f"{'met' if fx['scan_ms'] < mcp['scan_ms'] else 'missed'}")


if __name__ == "__main__":
    main()
