#!/usr/bin/env bash
# Copies the chart library (uPlot) from its npm package into this folder, unchanged:
# the minified script, its style sheet and its licence. Needs npm; building the server does not.
#   src/console/vendor/update.sh [VERSION]      (default: the version in use, below)
# After a version change, change the library's path in src/console/index.html and
# src/console/page.hpp too (the version is part of the path, so browsers may cache it forever).
set -euo pipefail
version="${1:-1.6.32}"
here="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
# npm checks the tarball against the registry's integrity hash.
npm pack --silent "uplot@$version" >/dev/null
tar xzf "uplot-$version.tgz"
cp package/dist/uPlot.iife.min.js package/dist/uPlot.min.css "$here/"
cp package/LICENSE "$here/LICENSE"
sha256sum "uplot-$version.tgz"
