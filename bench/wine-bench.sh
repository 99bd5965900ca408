#!/usr/bin/env bash
# Runs the Windows build's ServiceBench push table and IdleSoak's idle window under Wine, and
# prints their figures.
#
#   pushes: ServiceBench.exe --benchmark_filter=Pushes (and the round trip with --round-trip);
#           the library's threads, the baseline's reader and both pushers are all threads of the
#           one Wine process.
#   idle:   a native nimbra-fleet on loopback (outside Wine, so that none of its work counts),
#           IdleSoak.exe logged in through it and idle for --idle-seconds. Its own line gives the
#           process's CPU from the system's process times; this script reads each of the Wine
#           process's threads (Wine's threads are Linux threads) from /proc/<pid>/task at the
#           marks IdleSoak prints: before the library's init, at the window's open and close, and
#           after deinit. A thread there before init is the driver's or Wine's own; one that came
#           with init and was gone after deinit is the library's; one that came and stayed is
#           Wine's, started on the library's behalf. The wineserver's CPU time in the window is
#           shown too: under Wine every wait on a kernel object is a request to it.
#
# One Wine prefix of its own under the build folder, one persistent wineserver, WINEDEBUG=-all,
# every step pinned to --cores and bounded in time.
#
# usage: bench/wine-bench.sh [--cores 10-13] [--win-build build/win-rel] [--fleet build/rel/bin/nimbra-fleet]
#                            [--idle-seconds 60] [--round-trip] [pushes|idle|all] [-- ServiceBench args]
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cores=10-13
win_build="$here/build/win-rel"
fleet="$here/build/rel/bin/nimbra-fleet"
idle_seconds=60
round_trip=0
what=all
bench_args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --cores) cores=$2; shift 2 ;;
        --win-build) win_build=$(cd "$2" && pwd); shift 2 ;;
        --fleet) fleet=$2; shift 2 ;;
        --idle-seconds) idle_seconds=$2; shift 2 ;;
        --round-trip) round_trip=1; shift ;;
        pushes|idle|all) what=$1; shift ;;
        --) shift; bench_args=("$@"); break ;;
        *) sed -n '2,/^set -uo/p' "$0" | sed '$d' >&2; exit 2 ;;
    esac
done
bin="$win_build/bin"
for f in "$bin/ServiceBench.exe" "$bin/IdleSoak.exe"; do
    [ -f "$f" ] || { echo "no $f: build the Windows benchmarks first (see bench/README.md)" >&2; exit 2; }
done

export WINEDEBUG=-all
export WINEPREFIX="$win_build/wine-bench"
export WINEDLLOVERRIDES="mscoree=;mshtml="
mkdir -p "$WINEPREFIX"
bounded() { timeout --kill-after=10 "$@"; }
bounded 30 wineserver -k 2>/dev/null || true
bounded 30 wineserver -w 2>/dev/null || true
bounded 30 wineserver -p 2>/dev/null || true
# The first boot creates the prefix; Wine's background services get no output of ours to hold.
bounded 300 wine cmd.exe /c exit >/dev/null 2>&1 </dev/null || true
work=$(mktemp -d); [ -n "${WINE_BENCH_KEEP:-}" ] && echo "# work files in $work"
trap 'timeout --kill-after=10 30 wineserver -k 2>/dev/null || true; [ -n "${WINE_BENCH_KEEP:-}" ] || rm -rf "$work"' EXIT

# This prefix's wineserver: the one whose working folder is the prefix's server folder,
# server-<device>-<inode> of the prefix in hexadecimal, under a temporary folder.
wineserver_pid() {
    local dir p
    dir=$(printf 'server-%x-%x' "$(stat -c %d "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")
    for p in $(pgrep -u "$(id -u)" wineserver); do
        case "$(readlink "/proc/$p/cwd" 2>/dev/null)" in */"$dir") echo "$p"; return ;; esac
    done
}

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), cores $cores, $(uptime | sed 's/.*load average/load average/')"
echo "# $(wine --version), $(basename "$win_build")"
rc=0

if [ "$what" != idle ]; then
    filter=Pushes
    [ "$round_trip" -eq 1 ] && filter='Pushes|RawRoundTrip'
    echo
    echo "## ServiceBench under Wine"
    ( cd "$bin" && bounded 1800 taskset -c "$cores" wine ServiceBench.exe --benchmark_filter="$filter" \
          --benchmark_out="Z:$work/bench.json" --benchmark_out_format=json "${bench_args[@]}" </dev/null ) >"$work/bench.txt" 2>&1
    [ $? -eq 0 ] || { cat "$work/bench.txt"; rc=1; }
    python3 - "$work/bench.json" <<'EOF' || rc=1
import json, re, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
print("| body | level | baseline pushes/s | library pushes/s | ratio | SDK allocations/push | SDK CPU µs/push | library / baseline CPU µs/push |")
print("|---|---|---:|---:|---:|---:|---:|---:|")
def rate(v):
    return f"{v/1e6:.2f} M" if v >= 1e6 else f"{v/1e3:.0f} k"
for r in runs:
    m = re.match(r"BM_PushesToHostListener/body:(\d+)/minLevel:(\d+)", r["name"])
    if not m or r.get("run_type") == "aggregate" and r.get("aggregate_name") != "median":
        continue
    size = int(m.group(1))
    body = f"{size // 1024} KiB" if size >= 1024 else f"{size} B"
    if "ratio" not in r:
        print(f"| {body} | {m.group(2)} | {r.get('error_message', 'no figures')} |")
        continue
    print(f"| {body} | {m.group(2)} | {rate(r['baseline_pps'])} | {rate(r['library_pps'])} | {r['ratio']:.3f} "
          f"| {r['sdk_allocs_per_push']:.4f} | {r['sdk_cpu_us_per_push']:.2f} "
          f"| {r['library_cpu_us_per_push']:.2f} / {r['baseline_cpu_us_per_push']:.2f} |")
for r in runs:
    if r["name"].startswith("BM_RawRoundTrip") and "ratio" in r:
        print(f"\nround trip, 64 B: raw median {r['baseline_median_us']:.1f} µs, library {r['library_median_us']:.1f} µs, "
              f"ratio {r['ratio']:.2f}")
EOF
fi

if [ "$what" != pushes ]; then
    echo
    echo "## IdleSoak --idle-only under Wine, ${idle_seconds} s"
    [ -x "$fleet" ] || { echo "no native $fleet: build nimbra-fleet natively first" >&2; exit 2; }
    # The wineserver's own rate with the prefix's services running and no program of ours, to set
    # the one in the window against.
    server=$(wineserver_pid)
    if [ -n "$server" ]; then
        s0=$(awk '{print $14 + $15}' "/proc/$server/stat")
        c0=$(awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n}' "/proc/$server/status")
        sleep 10
        s1=$(awk '{print $14 + $15}' "/proc/$server/stat")
        c1=$(awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n}' "/proc/$server/status")
        echo "wineserver with no program running, 10 s: $(( (s1 - s0) * 1000 / $(getconf CLK_TCK) )) ms of CPU," \
             "$(( (c1 - c0) / 10 )) wakes/s"
    fi
    limit=$((idle_seconds + 120))
    bounded "$limit" taskset -c "$cores" "$fleet" --lbs 0 --ap 0 --quiet-pushes --until-closed 1 \
        --duration "$limit" >"$work/fleet.out" 2>&1 </dev/null &
    fleet_job=$!
    port=""
    for _ in $(seq 100); do
        port=$(head -n 1 "$work/fleet.out" 2>/dev/null | sed -n 's/.*"lbs":\[\([0-9]*\).*/\1/p')
        [ -n "$port" ] && break
        sleep 0.1
    done
    [ -n "$port" ] || { echo "the fleet did not start" >&2; cat "$work/fleet.out" >&2; exit 1; }
    ( cd "$bin" && exec timeout --kill-after=10 "$limit" taskset -c "$cores" wine IdleSoak.exe --lbs-port "$port" \
          --idle-only --idle-seconds "$idle_seconds" --marks </dev/null ) >"$work/idle.out" 2>&1 &
    idle_job=$!
    # The Wine process is the timeout's child (wine runs the program in its own process).
    pid=""
    for _ in $(seq 100); do
        pid=$(pgrep -P "$idle_job" | head -n 1)
        [ -n "$pid" ] && break
        sleep 0.1
    done
    # One line per thread: tid, run time ns, voluntary + involuntary switches, and where it is
    # blocked (Wine gives its threads no names: each is the program's).
    sample() {
        local t
        for t in /proc/"$pid"/task/*; do
            printf '%s %s %s %s\n' "${t##*/}" "$(cut -d' ' -f1 "$t/schedstat" 2>/dev/null)" \
                "$(awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n}' "$t/status" 2>/dev/null)" \
                "$(cat "$t/wchan" 2>/dev/null || echo -)"
        done >"$work/$1"
        date +%s.%N >"$work/$1.time"
        # The wineserver: utime + stime (ticks) and its switches.
        if [ -n "$server" ]; then
            printf '%s %s\n' "$(awk '{print $14 + $15}' "/proc/$server/stat")" \
                "$(awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n}' "/proc/$server/status")" \
                >"$work/$1.server"
        fi
    }
    declare -A seen=()
    for _ in $(seq $(((idle_seconds + 100) * 50))); do
        for m in "before init" "window open" "window closed" "after deinit"; do
            if [ -z "${seen[$m]:-}" ] && grep -q "^mark: $m" "$work/idle.out" 2>/dev/null; then
                sample "${m// /-}"
                seen[$m]=1
            fi
        done
        kill -0 "$idle_job" 2>/dev/null || break
        sleep 0.02
    done
    wait "$idle_job" || rc=1
    wait "$fleet_job" || true
    grep -v '^mark:' "$work/idle.out"
    if [ "${#seen[@]}" -eq 4 ]; then
        python3 - "$work" "$(getconf CLK_TCK)" <<'EOF' || rc=1
import os, sys
work, hz = sys.argv[1], float(sys.argv[2])
def load(name):
    rows = {}
    for line in open(os.path.join(work, name)):
        f = line.split()
        if len(f) == 4 and f[1].isdigit() and f[2].isdigit():
            rows[f[0]] = (int(f[1]), int(f[2]), f[3])
    return rows
before, w0, w1, after = (load(n) for n in ("before-init", "window-open", "window-closed", "after-deinit"))
span = float(open(os.path.join(work, "window-closed.time")).read()) - float(open(os.path.join(work, "window-open.time")).read())
print(f"\nthreads of the Wine process, read from /proc over {span:.1f} s:")
# Where a thread was blocked at the window's close: a read of the pipe its requests to the
# wineserver are answered on (every wait on a kernel object or a socket), or a futex (Wine's own
# locks and condition variables, which never reach the server).
blocked = {"anon_pipe_read": "wineserver request", "pipe_read": "wineserver request", "__futex_wait": "futex",
           "futex_wait_queue": "futex", "futex_wait_queue_me": "futex"}
print("| thread | whose | blocked in | wakes/s | CPU ms in the window |")
print("|---|---|---|---:|---:|")
sums = {}
for tid in sorted(w1, key=int):
    if tid not in w0:
        continue
    whose = "driver or Wine" if tid in before else ("library" if tid not in after else "Wine, started with init")
    ms = (w1[tid][0] - w0[tid][0]) / 1e6
    wakes = (w1[tid][1] - w0[tid][1]) / span
    s = sums.setdefault(whose, [0.0, 0.0])
    s[0] += wakes
    s[1] += ms
    print(f"| {tid} | {whose} | {blocked.get(w1[tid][2], w1[tid][2])} | {wakes:.1f} | {ms:.1f} |")
for whose, (wakes, ms) in sums.items():
    print(f"| all | {whose} | | {wakes:.1f} | {ms:.1f} |")
total = sum(ms for _, ms in sums.values())
print(f"\nall threads: {total:.1f} ms = {100 * total / 1e3 / span:.3f} % of one core")
if os.path.exists(os.path.join(work, "window-open.server")):
    a = [int(x) for x in open(os.path.join(work, "window-open.server")).read().split()]
    b = [int(x) for x in open(os.path.join(work, "window-closed.server")).read().split()]
    print(f"wineserver in the window: {(b[0] - a[0]) / hz * 1e3:.0f} ms of CPU = {100 * (b[0] - a[0]) / hz / span:.3f} % "
          f"of one core, {(b[1] - a[1]) / span:.1f} wakes/s")
EOF
    else
        echo "the idle run did not print all its marks" >&2
        rc=1
    fi
fi
exit $rc
