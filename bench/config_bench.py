#!/usr/bin/env python3
"""A 3 x 1,000-tag plant from CSV: how long `fxgate --check` takes, and how
long fxgate takes from its start until its HTTP API answers with every tag.

    bench/config_bench.py BUILD_DIR [--runs N]

Three fxsim FX3U PLCs on TCP (one process), one tags_csv file of 1,000 rows
each (int16, int32, float32, bool, string:4 and scaled tags, with
descriptions), one device-comment export of 200 rows for the first PLC.
Prints the median and the worst of N runs of each.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

TAGS = 1000
PLCS = 3


def tags_csv(path):
    rows = ["name;device;type;scale;unit;writable;description"]
    d = 0
    for i in range(TAGS):
        kind = i % 5
        if kind == 0:
            rows.append(f"t{i};D{d};int16;;;no;Register {i}")
            d += 1
        elif kind == 1:
            rows.append(f"t{i};D{d};int32;;;no;Counter {i}")
            d += 2
        elif kind == 2:
            rows.append(f"t{i};D{d};float32;;degC;yes;\"Zone {i}; temperature\"")
            d += 2
        elif kind == 3:
            rows.append(f"t{i};M{i};bool;;;yes;Lamp {i}")
        else:
            rows.append(f"t{i};D{d};int16;0,1;bar;no;Pressure {i}")
            d += 1
    with open(path, "w", encoding="utf-8") as f:
        f.write("\ufeff" + "\n".join(rows) + "\n")


def comments_csv(path):
    with open(path, "w", encoding="utf-8") as f:
        f.write("Device,Comment\n")
        for i in range(200):
            f.write(f"D{7000 + i},Recipe value {i}\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    fxgate = os.path.join(args.build, "gateway", "fxgate")
    fxsim = os.path.join(args.build, "sim", "fxsim")
    with tempfile.TemporaryDirectory(prefix="zelfx-config-bench-") as tmp:
        sim = subprocess.Popen([fxsim, "--plcs", str(PLCS), "--profile", "fx3u", "--tcp", "0"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            ports = [sim.stdout.readline().strip().split(" - ")[1] for _ in range(PLCS)]
            toml = ["[http]", 'listen = "127.0.0.1:0"', ""]
            for p in range(PLCS):
                tags_csv(os.path.join(tmp, f"plc{p}.csv"))
                toml += ["[[plc]]", f'name = "plc{p}"', f'port = "tcp://{ports[p]}"',
                         'family = "fx3u"', f'tags_csv = "plc{p}.csv"']
                if p == 0:
                    comments_csv(os.path.join(tmp, "comments.csv"))
                    toml.append('device_comments = "comments.csv"')
                toml.append("")
            plant = os.path.join(tmp, "plant.toml")
            with open(plant, "w") as f:
                f.write("\n".join(toml))
            os.chmod(plant, 0o600)

            checks = []
            for _ in range(args.runs):
                t0 = time.perf_counter()
                r = subprocess.run([fxgate, "--check", plant], capture_output=True, text=True)
                checks.append(time.perf_counter() - t0)
                if r.returncode != 0:
                    sys.exit("fxgate --check failed:\n" + r.stderr)
            print(f"check: {r.stdout.strip()}")

            starts = []
            for _ in range(args.runs):
                t0 = time.perf_counter()
                gate = subprocess.Popen([fxgate, plant], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
                try:
                    url = None
                    while url is None:
                        line = gate.stderr.readline()
                        if not line:
                            sys.exit("fxgate ended")
                        if "serving the plant page on " in line:
                            url = line.split("serving the plant page on ")[1].split()[0]
                    total = 0
                    while True:
                        with urllib.request.urlopen(url + "api/plcs/plc2") as resp:
                            total = len(json.load(resp)["tags"])
                        if total == TAGS:
                            break
                    starts.append(time.perf_counter() - t0)
                finally:
                    gate.terminate()
                    gate.wait()
        finally:
            sim.terminate()
            sim.wait()

    def show(name, xs):
        print(f"{name}: median {statistics.median(xs) * 1000:.0f} ms, "
              f"worst {max(xs) * 1000:.0f} ms over {len(xs)} runs (target < 1000 ms)")

    show("fxgate --check, 3 x 1,000 tags from CSV", checks)
    show("fxgate start until the API serves every tag", starts)


if __name__ == "__main__":
    main()
