# Shared set-up of the benchmark scripts (sourced, not run).
# Installs what the benchmarks need and builds the gateway in build/release.
bench_setup() {
  bash scripts/setup.sh run
  local missing=() p
  for p in wrk nginx-light sqlite3; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  build=build/release
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target orvane-standalone >/dev/null
}
