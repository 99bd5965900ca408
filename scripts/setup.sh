#!/usr/bin/env bash
# Installs everything the native and the Windows (i686-w64-mingw32) builds and their tests need.
# Idempotent: every step checks first and does nothing when it is already done.
set -euo pipefail

PREFIX="${NIMBRA_MINGW_PREFIX:-/opt/nimbra-mingw}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

log() { printf '[setup] %s\n' "$*"; }

# The network test bed (tests/netns) uses ip, nft, dnsmasq and setpriv.
native_pkgs=(build-essential cmake pkg-config g++ clang lld llvm libclang-rt-14-dev liblz4-dev libdeflate-dev libgtest-dev googletest
             libgmock-dev libbenchmark-dev dpkg-dev g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix
             wine wine32:i386 ca-certificates python3 mono-mcs mono-runtime clang-format
             iproute2 nftables dnsmasq-base util-linux)

apt_updated=0
apt_update() {
    if [ "$apt_updated" -eq 0 ]; then
        $SUDO apt-get update -qq
        apt_updated=1
    fi
}

# 32-bit Wine needs the i386 architecture.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    log "adding the i386 architecture"
    $SUDO dpkg --add-architecture i386
    apt_updated=0
    apt_update
fi

# Source packages for the cross-built liblz4 and libdeflate: enable deb-src for the same suites.
if ! grep -Rqs 'deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    log "enabling deb-src"
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        $SUDO sed -i 's/^Types: deb$/Types: deb deb-src/' /etc/apt/sources.list.d/debian.sources
    elif [ -f /etc/apt/sources.list ]; then
        grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $SUDO tee -a /etc/apt/sources.list >/dev/null
    fi
    apt_updated=0
fi

missing=()
for p in "${native_pkgs[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
if [ "${#missing[@]}" -gt 0 ]; then
    log "installing: ${missing[*]}"
    apt_update
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

CROSS=i686-w64-mingw32
CC_X="${CROSS}-gcc-posix"
AR_X="${CROSS}-ar"
$SUDO mkdir -p "$PREFIX/lib" "$PREFIX/include"

# liblz4 for Windows, built from Debian's own lz4 source package.
if [ ! -f "$PREFIX/lib/liblz4.a" ] || [ ! -f "$PREFIX/include/lz4.h" ]; then
    log "cross-building liblz4"
    work=$(mktemp -d)
    ( cd "$work"
      apt_update
      apt-get source -qq lz4 >/dev/null
      src=$(find . -maxdepth 1 -type d -name 'lz4-*' | head -n 1)
      cd "$src/lib"
      for f in lz4.c lz4hc.c lz4frame.c xxhash.c; do
          "$CC_X" -O2 -c "$f" -o "${f%.c}.o"
      done
      "$AR_X" rcs liblz4.a lz4.o lz4hc.o lz4frame.o xxhash.o
      $SUDO cp liblz4.a "$PREFIX/lib/"
      $SUDO cp lz4.h lz4hc.h lz4frame.h "$PREFIX/include/" )
    rm -rf "$work"
fi

# libdeflate for Windows (its CRC-32), built from Debian's own libdeflate source package: the
# library's sources with the x86 CPU detection, as its own Makefile compiles them.
if [ ! -f "$PREFIX/lib/libdeflate.a" ] || [ ! -f "$PREFIX/include/libdeflate.h" ]; then
    log "cross-building libdeflate"
    work=$(mktemp -d)
    ( cd "$work"
      apt_update
      apt-get source -qq libdeflate >/dev/null
      src=$(find . -maxdepth 1 -type d -name 'libdeflate-*' | head -n 1)
      cd "$src"
      objs=()
      for f in lib/*.c lib/x86/*.c; do
          o="${f%.c}.o"
          "$CC_X" -O2 -fomit-frame-pointer -std=c99 -D_ANSI_SOURCE -I. -c "$f" -o "$o"
          objs+=("$o")
      done
      "$AR_X" rcs libdeflate.a "${objs[@]}"
      $SUDO cp libdeflate.a "$PREFIX/lib/"
      $SUDO cp libdeflate.h "$PREFIX/include/" )
    rm -rf "$work"
fi

# GoogleTest for Windows, from the sources Debian ships in /usr/src/googletest.
if [ ! -f "$PREFIX/lib/libgtest.a" ]; then
    log "cross-building GoogleTest"
    here=$(cd "$(dirname "$0")/.." && pwd)
    work=$(mktemp -d)
    cmake -S /usr/src/googletest -B "$work" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-i686.cmake" \
        -DCMAKE_INSTALL_PREFIX="$PREFIX" -Dgtest_disable_pthreads=OFF >/dev/null
    cmake --build "$work" -j"$(nproc)" >/dev/null
    $SUDO cmake --install "$work" >/dev/null
    rm -rf "$work"
fi

# Google Benchmark for Windows, built from Debian's own benchmark source package (the version the
# native build links), static, without its own tests, so that the benchmarks build for Windows too.
# The package takes its version from git, which a source package has not: 0.0.0 makes its
# CMakeLists use the project's own version instead.
if [ ! -f "$PREFIX/lib/libbenchmark.a" ] || [ ! -f "$PREFIX/lib/cmake/benchmark/benchmarkConfig.cmake" ]; then
    log "cross-building Google Benchmark"
    here=$(cd "$(dirname "$0")/.." && pwd)
    work=$(mktemp -d)
    ( cd "$work"
      apt_update
      apt-get source -qq benchmark >/dev/null
      src=$(find . -maxdepth 1 -type d -name 'benchmark-*' | head -n 1)
      cmake -S "$src" -B build -DCMAKE_BUILD_TYPE=Release \
          -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-i686.cmake" -DCMAKE_INSTALL_PREFIX="$PREFIX" \
          -DBUILD_SHARED_LIBS=OFF -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF \
          -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_ENABLE_LTO=OFF -DBENCHMARK_INSTALL_DOCS=OFF \
          -DGIT_VERSION=0.0.0 >/dev/null
      cmake --build build -j"$(nproc)" >/dev/null
      $SUDO cmake --install build >/dev/null )
    rm -rf "$work"
fi

log "done"
