#!/usr/bin/env python3
"""npm mcprotocol (an outside 1E client) reads and writes fxsim's memory.

Reads: values put into fxsim through a JSON image come back through
mcprotocol. Writes: mcprotocol writes, and the values are proven by reading
them back (through mcprotocol and through the image fxsim saves at exit),
never by mcprotocol's write callback. Binary and ASCII (mcprotocol sends
lower-case hex digits in ASCII).

usage: mcprotocol_peer_test.py FXSIM NPM_DIR
"""
import json
import os
import subprocess
import sys
import tempfile

FXSIM, NPM_DIR = sys.argv[1], sys.argv[2]
PEER = os.path.join(NPM_DIR, "peer.js")

IMAGE = {"D0": 1, "D1": 2, "D2": 3, "D3": 4, "D4": 5, "R2000": 777, "M100": 1, "M102": 1,
         "X34": 1, "CN220": 12345678, "TN5": 300, "S4": 1}
READS = {"A": "D0,5", "B": "R2000", "C": "M100,3", "E": "X034", "F": "CN220", "G": "TN5",
         "H": "S4,2"}
WANT = {"A": [1, 2, 3, 4, 5], "B": 777, "C": [True, False, True], "E": True, "F": 12345678,
        "G": 300, "H": [True, False]}
WRITES = {"W1": ["D10,2", [666, 777]], "W2": ["R100", 4242], "W3": ["M200", True]}
BACK = {"W1": "D10,2", "W2": "R100", "W3": "M200"}
BACK_WANT = {"W1": [666, 777], "W2": 4242, "W3": True}
SAVED_WANT = {"D10": 666, "D11": 777, "R100": 4242, "M200": 1}

failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def peer(port, code, mode, items):
    out = subprocess.run(["node", PEER, "127.0.0.1", str(port), code, mode, json.dumps(items)],
                         capture_output=True, text=True, timeout=30)
    if mode == "read":
        if out.returncode != 0:
            failures.append(f"{code} {mode}: peer failed: {out.stderr.strip()}")
            return {}
        return json.loads(out.stdout.strip().splitlines()[-1])["values"]
    return {}


with tempfile.TemporaryDirectory() as tmp:
    image = os.path.join(tmp, "image.json")
    with open(image, "w") as f:
        json.dump(IMAGE, f)
    for code in ("binary", "ascii"):
        saved = os.path.join(tmp, f"saved-{code}.json")
        args = [FXSIM, "--profile", "fx3u", "--mc1e-tcp", "0", "--image", image, "--save", saved]
        if code == "ascii":
            args.append("--mc1e-ascii")
        sim = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            sim.stdout.readline()  # the pty
            port = int(sim.stdout.readline().strip().rsplit(":", 1)[1])
            values = peer(port, code, "read", READS)
            for k, want in WANT.items():
                check(f"{code} read {READS[k]}", values.get(k), want)
            for name, item in WRITES.items():  # one write a connection (see peer.js)
                peer(port, code, "write", {name: item})
            back = peer(port, code, "read", BACK)
            for k, want in BACK_WANT.items():
                check(f"{code} write {WRITES[k][0]} read back", back.get(k), want)
        finally:
            sim.terminate()
            sim.communicate(timeout=10)
        with open(saved) as f:
            memory = json.load(f)
        for k, want in SAVED_WANT.items():
            check(f"{code} fxsim's memory {k}", memory.get(k), want)

for f in failures:
    print("FAIL", f)
print("ok" if not failures else f"{len(failures)} failures")
sys.exit(1 if failures else 0)
