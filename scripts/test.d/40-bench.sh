# Benchmarks as a smoke run: every benchmark runs once, briefly, on the
# native build, so that they keep building and working. Figures from runs
# this short mean little; docs/benchmarks.md gives the full runs and their
# results. No timing is asserted.
set -eu
BUILD=${ZELFX_BENCH_BUILD:-build}
JOBS=$(nproc 2>/dev/null || echo 2)
[ -f "$BUILD/CMakeCache.txt" ] || cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j "$JOBS" --target zelfx_cpu_bench zelfx_pty_bench
"$BUILD/bench/zelfx_cpu_bench" --benchmark_min_time=0.01
"$BUILD/bench/zelfx_pty_bench" --seconds 0.2 --rounds 1 --paced-singles 5 --paced-blocks 1
# Reads of one register from Python and from C++ over TCP fxsim: about 1 s.
cmake --build "$BUILD" -j "$JOBS" --target fxclient_shared fxclient_read_bench fxsim
/usr/bin/python3 bench/python_read_bench.py --build "$BUILD" --smoke
# 300 tags over MC protocol 1E, fxclient only: well under 1 s.
cmake --build "$BUILD" -j "$JOBS" --target fxclient_mc1e_bench fxsim
/usr/bin/python3 bench/mc1e_bench.py --build "$BUILD" --smoke
# 300 FX5U tags over SLMP, grouped and tag by tag: well under 1 s.
cmake --build "$BUILD" -j "$JOBS" --target fxclient_slmp_bench fxsim
"$BUILD/bench/fxclient_slmp_bench" --smoke
# fxgate with 4 fxsim PLCs, a real mosquitto and a subscriber, as a Sparkplug
# edge node too: about 12 s.
cmake --build "$BUILD" -j "$JOBS" --target zelfx_gateway_bench
"$BUILD/bench/zelfx_gateway_bench" --smoke --sparkplug
# fxgate's cost curve, two points (1 and 4 PLCs from one fxsim): about 10 s.
cmake --build "$BUILD" -j "$JOBS" --target zelfx_scale_bench
"$BUILD/bench/zelfx_scale_bench" --smoke
# The tag history's memory at its worst (1,000 tags x 1,800 points): about 1 s.
cmake --build "$BUILD" -j "$JOBS" --target zelfx_history_bench
"$BUILD/bench/zelfx_history_bench"
# The clean-line rule's cost per protocol and wire: about 5 s.
cmake --build "$BUILD" -j "$JOBS" --target zelfx_late_reply_bench
"$BUILD/bench/zelfx_late_reply_bench" --smoke
# The store room: outbox and history write rates, a week's range: about 4 s.
cmake --build "$BUILD" -j "$JOBS" --target zelfx_store_bench
"$BUILD/bench/zelfx_store_bench"
# fxgate's outbox end to end at 4 PLCs: a broker outage of 3 s, a broker
# throttled to a tenth for 3 s, CPU with the store on a file and in memory:
# about 40 s.
cmake --build "$BUILD" -j "$JOBS" --target zelfx_outbox_bench
"$BUILD/bench/zelfx_outbox_bench" --smoke
# The page's chart over a day of lasting history, in headless Chromium:
# about 10 s.
cmake --build "$BUILD" -j "$JOBS" --target zelfx_page_chart_bench
"$BUILD/bench/zelfx_page_chart_bench" --smoke
# A 3 x 1,000-tag plant from CSV: fxgate --check and start-up once, about 1 s.
cmake --build "$BUILD" -j "$JOBS" --target fxgate fxsim
/usr/bin/python3 bench/config_bench.py "$BUILD" --runs 1
