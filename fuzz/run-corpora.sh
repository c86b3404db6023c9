#!/usr/bin/env bash
# Runs every fuzz target once over each input of its committed corpus (no fuzzing), so that a
# fault found once stays fixed. Usage: fuzz/run-corpora.sh [BUILD_DIR], build-fuzz/ by default.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build-fuzz}" && pwd)"
failed=()
passed=0
for corpus in "$here"/corpus/*/; do
    target="$(basename "$corpus")"
    # A crash leaves its input in the build directory, never among the committed files.
    if "$build/$target" -runs=0 -timeout=5 -rss_limit_mb=2048 -artifact_prefix="$build/$target-" \
        "$corpus" >"$build/$target.corpus.log" 2>&1; then
        echo "$target: $(ls "$corpus" | wc -l) inputs, $(grep -o 'cov: [0-9]*' "$build/$target.corpus.log" | tail -n 1)"
        passed=$((passed + 1))
    else
        echo "$target: FAILED, see $build/$target.corpus.log"
        tail -n 30 "$build/$target.corpus.log"
        failed+=("$target")
    fi
done
echo "fuzz: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ] || { echo "Failed: ${failed[*]}"; exit 1; }
