#!/usr/bin/env bash
# The library's main job, from a fresh machine: set-up, build the Linux and the Windows targets,
# start the fleet simulator on loopback and run the sample host and the C99 host of the flat C
# interface against it, natively and then as the Windows programs under Wine. Ends with one line
# saying whether all four worked.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6

bash "$here/scripts/setup.sh"

step() { printf '\n==== %s ====\n' "$*"; }
# The fleet simulator is built with the test support, so the tests stay configured; only the
# library, the sample host and the simulator are built.
build() {
    local dir=$1; shift
    cmake -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DNIMBRA_BUILD_BENCH=OFF "$@" >/dev/null
    cmake --build "$dir" -j"$jobs" --target nimbra sample_host nimbra-fleet nimbra_c nimbra_c_host
}
step "building for Linux"
build "$here/build/release"
step "building for Windows (i686-w64-mingw32)"
build "$here/build/win-release" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-i686.cmake"

# The fleet simulator on loopback, any free ports: one LBS, two APs pushing 200 pushes a second,
# one push of each kind every half second, and sending packets of unknown uri back. Its first
# line names the ports.
work=$(mktemp -d)
fleet_pid=""
cleanup() {
    [ -n "$fleet_pid" ] && kill "$fleet_pid" 2>/dev/null && wait "$fleet_pid" 2>/dev/null
    [ -n "${WINEPREFIX:-}" ] && timeout --kill-after=10 30 wineserver -k 2>/dev/null
    rm -rf "$work"
}
trap 'cleanup || true' EXIT
step "starting the fleet simulator"
"$here/build/release/bin/nimbra-fleet" --lbs 0 --ap 0 --ap 0 --push-rate 200 --push-each 500 --echo-unknown --quiet-pushes \
    --duration 600 >"$work/fleet.jsonl" 2>&1 &
fleet_pid=$!
for _ in $(seq 100); do
    grep -q '"event":"ready"' "$work/fleet.jsonl" 2>/dev/null && break
    kill -0 "$fleet_pid" 2>/dev/null || break
    sleep 0.1
done
ready=$(grep -m1 '"event":"ready"' "$work/fleet.jsonl" || true)
if [ -z "$ready" ]; then
    cat "$work/fleet.jsonl" >&2
    echo "demo: FAILED: the fleet simulator did not start" >&2
    exit 1
fi
echo "$ready"
lbs_port=$(printf '%s\n' "$ready" | sed -n 's/.*"lbs":\[\([0-9]*\).*/\1/p')
lbs="127.0.0.1:$lbs_port"

native=0
windows=0
c_native=0
c_windows=0
step "Linux sample host against the LBS at $lbs"
"$here/build/release/bin/sample_host" --lbs "$lbs" --expect-pushes --trace || native=$?

step "Linux C host (flat C interface) against the LBS at $lbs"
"$here/build/release/bin/nimbra_c_host" --lbs "$lbs" || c_native=$?

step "Windows sample host (Wine) against the LBS at $lbs"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml=" WINEPREFIX="$here/build/wine"
mkdir -p "$WINEPREFIX"
# Boot the private prefix once, detached from our output (its services would hold it open).
timeout --kill-after=10 300 wine cmd.exe /c exit >/dev/null 2>&1 </dev/null || true
timeout --kill-after=10 300 wine "$here/build/win-release/bin/sample_host.exe" --lbs "$lbs" --expect-pushes \
    --timeout 40 || windows=$?

step "Windows C host (Wine) against the LBS at $lbs"
timeout --kill-after=10 300 wine "$here/build/win-release/bin/nimbra_c_host.exe" --lbs "$lbs" --timeout 40 \
    || c_windows=$?

echo
if [ "$native" -eq 0 ] && [ "$windows" -eq 0 ] && [ "$c_native" -eq 0 ] && [ "$c_windows" -eq 0 ]; then
    echo "demo: the sample host and the C host worked natively and under Wine"
else
    echo "demo: FAILED (sample host: Linux exit $native, Windows exit $windows; C host: Linux exit $c_native, Windows exit $c_windows)"
    exit 1
fi
