#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (offscreen, no display needed): first the
# CI build (warnings are errors) in build/, then the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer in build-sanitize/ (the static checks, end-to-end and package tests
# run once, in the first pass); last, every fuzz target over its committed corpus (fuzz/).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests
scripts/install-web-checkers.sh build
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    # Paths relative to the checkout, so a fresh clone in another folder reuses the cache.
    export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi
export QT_QPA_PLATFORM=offscreen
for preset in ci sanitize; do
    cmake --preset "$preset" "${launcher[@]}" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset"
done
# Every fuzz target over its committed corpus, built with clang apart from the game.
cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 "${launcher[@]}" >/dev/null
cmake --build build-fuzz
fuzz/run-corpora.sh build-fuzz
