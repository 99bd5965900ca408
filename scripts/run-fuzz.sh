#!/usr/bin/env bash
# Builds every fuzz target with clang, AddressSanitizer and UndefinedBehaviorSanitizer, and runs
# each for a bounded time. Usage: scripts/run-fuzz.sh [seconds-per-target]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
secs="${1:-25}"
build="$here/build/fuzz"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DNIMBRA_BUILD_FUZZ=ON -DNIMBRA_ASAN=ON -DNIMBRA_BUILD_TESTS=OFF \
    -DNIMBRA_BUILD_BENCH=OFF -DNIMBRA_BUILD_TOOLS=OFF -DNIMBRA_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
shopt -s nullglob
for src in "$here"/fuzz/*.cpp; do
    name=$(basename "$src" .cpp)
    corpus="$build/corpus/$name"
    mkdir -p "$corpus"
    seeds=()
    [ -d "$here/fuzz/corpus/$name" ] && seeds=("$here/fuzz/corpus/$name")
    echo "[fuzz] $name for ${secs}s"
    "$build/bin/$name" -max_total_time="$secs" -print_final_stats=0 -artifact_prefix="$build/$name-" \
        "$corpus" "${seeds[@]}" 2>"$build/$name.log" || { tail -n 40 "$build/$name.log"; exit 1; }
done
echo "[fuzz] all targets clean"
