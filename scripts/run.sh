#!/usr/bin/env bash
# Installs what is missing, builds the gateway and runs it on its defaults:
# the database under ~/.local/share/orvane and the listen address 0.0.0.0:8181
# (ORVANE_BIND and ORVANE_DB_PATH change them). Extra arguments go to the gateway.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh run

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_BUILD_TESTS=OFF
cmake --build "$build" --target orvane-standalone

exec "$build/standalone/orvane-standalone" "$@"
