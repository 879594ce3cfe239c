#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build Orvane:
#   scripts/setup.sh run    what building and running the gateway needs
#   scripts/setup.sh test   that, plus what the tests need (the default)
#   scripts/setup.sh fuzz   what building and running gives, plus clang 16
#                           and its sanitizer runtimes for the fuzz targets
# Idempotent and non-interactive: packages already present are skipped.
set -euo pipefail

purpose="${1:-test}"
case "$purpose" in
  run|test|fuzz) ;;
  *) echo "usage: scripts/setup.sh [run|test|fuzz]" >&2; exit 2 ;;
esac

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libboost1.81-dev
  libcurl4-openssl-dev libsqlite3-dev libssl-dev libargon2-dev
  nlohmann-json3-dev libfmt-dev libexpat1-dev libnghttp2-dev
  libicu-dev
)
# Node.js and npm build the web console (and run the black-box test
# clients); a machine that already has them (from any source) keeps its own,
# since Debian's npm conflicts with Node builds that bundle npm.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi
if [ "$purpose" = fuzz ]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi
if [ "$purpose" = test ]; then
  # sqlite3: the e2e suites read the database with the shell; python3-yaml:
  # a real YAML reader for the Hermes Agent configuration tests; chromium:
  # the console's browser tests drive it.
  packages+=(git sqlite3 libgtest-dev libgmock-dev python3 python3-yaml chromium)
fi
if [ "$purpose" = run ] || [ "$purpose" = test ]; then
  # The companion's desktop front end: GTK 3, WebKitGTK and the status-bar
  # indicator; its window tests run on a virtual X display with a private
  # D-Bus session.
  packages+=(libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev)
fi
if [ "$purpose" = test ]; then
  packages+=(xvfb xauth dbus)
  # ip: tests that need other hosts put test addresses on the loopback of a
  # private network namespace.
  packages+=(iproute2)
  # openssl: a TLS test server for the redirect guard's https rule.
  packages+=(openssl)
fi

missing=()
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

# npm ci in a folder when its lock file is newer than what is installed.
npm_ci() {
  local dir="$1" what="$2"
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    echo "setup: installing $what"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}

here="$(dirname "$0")/.."
# The web console's build tools and libraries, exactly as locked.
npm_ci "$here/standalone/web" "the web console's packages"

[ "$purpose" = test ] || exit 0

# The black-box suites' JavaScript clients, exactly as locked.
npm_ci "$here/tests/e2e" "the e2e test clients"
# The outside coding agent (OpenCode's executable for this platform) that the
# agent-server suite starts.
npm_ci "$here/tests/e2e/agents" "the coding agent for the e2e tests"
