#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test Orvane
# (with --fuzz, also what the fuzz targets need).
# Idempotent and non-interactive: packages already present are skipped.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  libboost1.81-dev
  libcurl4-openssl-dev libsqlite3-dev sqlite3 libssl-dev libargon2-dev
  nlohmann-json3-dev libcli11-dev libfmt-dev libexpat1-dev libnghttp2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)

# With --fuzz: clang 16 and its sanitizer runtimes, for the fuzz targets.
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi

missing=()
# Node.js and npm run the black-box test clients; a machine that already has
# them (from any source) keeps its own, since Debian's npm conflicts with
# Node builds that bundle npm.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The black-box suites' JavaScript clients, exactly as locked.
e2e="$(dirname "$0")/../tests/e2e"
if [ ! -d "$e2e/node_modules" ] || [ "$e2e/package-lock.json" -nt "$e2e/node_modules/.package-lock.json" ]; then
  echo "setup: installing the e2e test clients"
  (cd "$e2e" && npm ci --no-audit --no-fund --loglevel=error)
fi
