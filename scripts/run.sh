#!/usr/bin/env bash
# Installs what is missing, builds the Release binary and starts the server (default port 8080).
#   scripts/run.sh [--port N]
# Needs only the run-time packages: the test suites are not configured here.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh || { echo "run: installing the build packages failed" >&2; exit 1; }
echo "run: configuring and building build/release/orvanel_web_sim"
cmake --preset release >/dev/null || { echo "run: cmake configure failed" >&2; exit 1; }
cmake --build --preset release --target orvanel_web_sim || { echo "run: build failed" >&2; exit 1; }
exec build/release/orvanel_web_sim "$@"
