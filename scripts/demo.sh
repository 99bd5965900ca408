#!/usr/bin/env bash
# The library's main job on its embedded defaults, from a fresh machine: set-up, build the
# Linux and the Windows targets, and run the sample host on both (the Windows one under Wine).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

bash "$here/scripts/setup.sh"
cmake -S "$here" -B "$here/build/release" -DCMAKE_BUILD_TYPE=Release -DNIMBRA_BUILD_TESTS=OFF \
    -DNIMBRA_BUILD_BENCH=OFF >/dev/null
cmake --build "$here/build/release" -j"$jobs"
cmake -S "$here" -B "$here/build/win-release" -DCMAKE_BUILD_TYPE=Release -DNIMBRA_BUILD_TESTS=OFF \
    -DNIMBRA_BUILD_BENCH=OFF -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-i686.cmake" >/dev/null
cmake --build "$here/build/win-release" -j"$jobs"

echo "---- Linux sample host ----"
"$here/build/release/bin/sample_host"
echo "---- Windows sample host (Wine) ----"
WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml=" wine "$here/build/win-release/bin/sample_host.exe"
