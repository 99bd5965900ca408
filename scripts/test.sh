#!/usr/bin/env bash
# The whole test suite, from a fresh machine: set-up, then the native suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, the suite under ThreadSanitizer, the Windows
# build's suite under Wine, and every fuzz target for a bounded time. Fails when any test fails.
# The network test bed (tests/netns, ctest label netns) runs once, in the native stage, and its
# Wine cases (label netns-wine) after the Windows stage, which builds their host; it needs root
# and /dev/net/tun, and fails on a machine without them. --no-netns leaves all of it out.
set -euo pipefail
netns_filter=(-LE netns-wine)
netns=1
for arg in "$@"; do
    case "$arg" in
        --no-netns) netns_filter=(-LE netns); netns=0 ;;
        *) echo "usage: $0 [--no-netns]" >&2; exit 2 ;;
    esac
done
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
fuzz_secs="${NIMBRA_FUZZ_SECONDS:-20}"

bash "$here/scripts/setup.sh"

step() { printf '\n==== %s ====\n' "$*"; }

step "native build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S "$here" -B "$here/build/asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBRA_WERROR=ON -DNIMBRA_ASAN=ON >/dev/null
cmake --build "$here/build/asan" -j"$jobs"
( cd "$here/build/asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest -j"$jobs" --output-on-failure "${netns_filter[@]}" )

step "native build with ThreadSanitizer"
cmake -S "$here" -B "$here/build/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBRA_WERROR=ON -DNIMBRA_TSAN=ON \
    -DNIMBRA_BUILD_BENCH=OFF -DNIMBRA_BUILD_TOOLS=OFF >/dev/null
cmake --build "$here/build/tsan" -j"$jobs"
# ThreadSanitizer cannot map its shadow memory with the kernel's full address-space randomisation.
( cd "$here/build/tsan" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    setarch "$(uname -m)" -R ctest -j"$jobs" --output-on-failure -LE netns )

step "Windows build (i686-w64-mingw32) under Wine"
cmake -S "$here" -B "$here/build/win" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBRA_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-i686.cmake" >/dev/null
cmake --build "$here/build/win" -j"$jobs"
export WINEDEBUG=-all
# A prefix of this tree's own: runs in other trees or of other users on the machine never share a
# wineserver with this one, so none ends or waits on another's server.
export WINEPREFIX="$here/build/wine"
mkdir -p "$WINEPREFIX"
# A fresh prefix would otherwise offer to install Mono and Gecko, which nothing here needs.
export WINEDLLOVERRIDES="mscoree=;mshtml="
# Every wait on Wine is bounded: a server that does not end in time is killed.
bounded() { timeout --kill-after=10 "$@"; }
# One persistent wineserver keeps each test process's start-up cheap; a server left over from an
# interrupted run is ended first.
bounded 30 wineserver -k 2>/dev/null || true
bounded 30 wineserver -w 2>/dev/null || true
bounded 30 wineserver -p 2>/dev/null || true
# Boot the prefix once with its output detached: Wine's background services inherit the output
# of the program that starts them, and a test program's pipe held open by them looks to ctest
# like a program that never ends. A first boot creates the prefix and takes longest.
bounded 300 wine cmd.exe /c exit >/dev/null 2>&1 </dev/null || true
trap 'timeout --kill-after=10 30 wineserver -k 2>/dev/null || true' EXIT
# Each test has its own time limit (tests/CMakeLists.txt); the whole stage is bounded as well.
( cd "$here/build/win" && bounded 3600 ctest -j"$jobs" --output-on-failure )

if [ "$netns" -eq 1 ]; then
    step "the Windows sample host under Wine in the network test bed"
    ( cd "$here/build/asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        bounded 900 ctest -j"$jobs" -L netns-wine --output-on-failure )
fi

if compgen -G "$here/fuzz/*.cpp" >/dev/null; then
    step "fuzz targets, ${fuzz_secs}s each"
    bash "$here/scripts/run-fuzz.sh" "$fuzz_secs"
fi

step "all suites passed"
