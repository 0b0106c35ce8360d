#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs, and only those that are missing.
#   scripts/install-deps.sh          what building and running the server needs
#   scripts/install-deps.sh --test   plus what the test suites need (GoogleTest, fuzzing, browser
#                                    tests, the benchmark tools, the front-proxy test, promtool)
# Exits non-zero with a message naming the step when apt-get fails (no network, held packages).
set -euo pipefail

mode=run
case "${1:-}" in
  "") ;;
  --test) mode=test ;;
  *) echo "install-deps: unknown argument '$1' (use --test or nothing)" >&2; exit 2 ;;
esac

# Building the server: compiler, CMake with Ninja, Boost (Asio, Beast, JSON), hiredis (the
# record log in Redis, -redis).
pkgs=(g++ cmake ninja-build libboost1.81-dev libboost-json1.81-dev libhiredis-dev)
if [[ $mode == test ]]; then
  # Unit and black-box suites, benchmarks, the clang libFuzzer build, the browser tests' browser;
  # Debian's nginx, openssl (its certificate) and curl (its HTTP/2 client) for the proxy test;
  # prometheus for its promtool, which checks the /metrics text; the redis-server that the
  # record log's tests start.
  pkgs+=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev chromium
         nginx openssl curl prometheus redis-server)
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The browser tests run on any Node.js from 18 on with npm; Debian 12's own nodejs is 18.
if [[ $mode == test ]] && ! { command -v node && command -v npm; } >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]} == 0)); then
  echo "install-deps: every package needed ($mode) is installed"
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "install-deps: run as root (or install sudo) to install: ${missing[*]}" >&2; exit 1; }
  SUDO="sudo"
fi
echo "install-deps: installing (for $mode): ${missing[*]}"
if ! $SUDO apt-get update -q; then
  echo "install-deps: 'apt-get update' failed (no network or a broken package source?); nothing installed" >&2
  exit 1
fi
if ! DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  echo "install-deps: 'apt-get install ${missing[*]}' failed; see apt-get's message above" >&2
  exit 1
fi
echo "install-deps: installed ${missing[*]}"
