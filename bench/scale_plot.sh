#!/bin/sh
# The curve of zelfx_scale_bench as a PNG: from the JSON lines it appends
# (--json FILE), four panels over the number of PLCs (log scale): values
# published per second, the gateway's CPU per value, p99 latency over the
# poll interval (points with fewer than 20 stamps left out), and its RSS.
# One line per pacing and poll interval.
# Needs gnuplot (Debian: gnuplot-nox, installed by scripts/setup.sh).
# Usage: bench/scale_plot.sh RESULTS.jsonl OUT.png
set -eu
[ $# -eq 2 ] || { echo "usage: $0 RESULTS.jsonl OUT.png" >&2; exit 2; }
DATA=$(mktemp -d "${TMPDIR:-/tmp}/zelfx-scale-plot.XXXXXX")
trap 'rm -rf "$DATA"' EXIT INT TERM

# One data file per series: plcs, values/s, us/value, p99 - poll, RSS MiB.
/usr/bin/python3 - "$1" "$DATA" <<'PY'
import json, sys, os
series = {}
for line in open(sys.argv[1]):
    if line.strip():
        p = json.loads(line)
        key = f"{'paced' if p['paced'] else 'unpaced'}, poll {p['poll_ms']} ms"
        series.setdefault(key, []).append(p)
for i, (key, points) in enumerate(sorted(series.items())):
    with open(os.path.join(sys.argv[2], f"s{i}.dat"), "w") as f:
        f.write(f"# {key}\n")
        for p in sorted(points, key=lambda p: p["plcs"]):
            # A p99 of fewer than 20 stamps says nothing: left out.
            late = (p["latency_ms_p99"] - p["poll_ms"] if p["latency_samples"] >= 20
                    else "NaN")
            f.write(f"{p['plcs']} {p['values_per_s']} {p['cpu_us_per_value']} "
                    f"{late} {p['rss_mib']}\n")
PY

plot() {  # column, title
    first=1
    for f in "$DATA"/s*.dat; do
        title=$(head -n 1 "$f" | cut -c 3-)
        [ $first = 1 ] || printf ', '
        printf "'%s' using 1:%s with linespoints title '%s'" "$f" "$1" "$title"
        first=0
    done
}

gnuplot <<GP
set terminal pngcairo size 1200,900 font ",10"
set output '$2'
set multiplot layout 2,2 title "fxgate: 1 to 256 PLCs x 100 tags, one fxsim, mosquitto on loopback, 2 cores"
set logscale x 2
set xlabel "PLCs"
set grid
set key top left
set title "values published per second"
plot $(plot 2)
set title "gateway CPU per published value (us)"
plot $(plot 3)
set title "p99 latency change -> MQTT, minus the poll interval (ms)"
plot $(plot 4)
set title "gateway RSS (MiB)"
plot $(plot 5)
unset multiplot
GP
echo "wrote $2"
