#!/usr/bin/env bash
# Installs what is missing, builds the Release binary and starts the server (default port 8080).
#   scripts/run.sh [--port N]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target orvanel_web_sim
exec build/release/orvanel_web_sim "$@"
