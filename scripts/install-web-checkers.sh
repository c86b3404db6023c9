#!/usr/bin/env bash
# Installs the checkers of the ranking website from npm into BUILD_DIR/web-checkers (default
# build/): the Nu HTML Checker (vnu-jar, run with Debian's Java), axe-core and playwright-core
# (which drives Debian's Chromium: it downloads no browser), and the OpenAPI validators. Only
# what is missing; scripts/install-deps.sh --tests brings Java, Chromium and npm.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix="${1:-build}/web-checkers"
packages=(
    vnu-jar@26.10.12
    axe-core@4.14.1
    playwright-core@1.66.1
    @seriousme/openapi-schema-validator@2.11.0
    ajv@8.21.0
    ajv-formats@3.0.1
)
wanted=""
for p in "${packages[@]}"; do
    name="${p%@*}"
    version="${p##*@}"
    have=$(node -p "try { require('./$prefix/node_modules/$name/package.json').version } catch (e) { '' }" 2>/dev/null || true)
    [ "$have" = "$version" ] || wanted=yes
done
[ -z "$wanted" ] && exit 0
mkdir -p "$prefix"
[ -f "$prefix/package.json" ] || echo '{"private": true}' > "$prefix/package.json"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --prefix "$prefix" --no-audit --no-fund \
    --save-exact "${packages[@]}"
