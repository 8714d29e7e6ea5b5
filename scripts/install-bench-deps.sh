#!/usr/bin/env bash
# Installs the peers and load tools of the forwarder's side-by-side benchmark (bench/forwarder/compare.py)
# from Debian's packages: HAProxy, nginx with its stream module, wrk, hyperfine, perf and valgrind for
# profiling, and the optimised build's own needs (Google Benchmark). Safe to run again: the package
# lists are refreshed only when something is missing.
#
# The packages' service scripts are not wanted here (the benchmark starts each peer itself, pinned to
# one core, with a configuration of its own); on hosts whose policy lets services start at install
# time, the script stops the ones that the install started.
set -euo pipefail

packages=(
  haproxy
  nginx libnginx-mod-stream
  wrk hyperfine
  linux-perf valgrind
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
"$(dirname "$0")/install-deps.sh" "${packages[@]}"

# Where the host let the install start the packaged services, stop them again: they would hold port 80
# and compete for the cores under measurement.
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
for service in haproxy nginx; do
  if [[ " ${missing[*]} " == *" $service "* ]] && command -v systemctl >/dev/null 2>&1 &&
    systemctl is-active --quiet "$service" 2>/dev/null; then
    $sudo systemctl stop "$service" || true
    $sudo systemctl disable "$service" >/dev/null 2>&1 || true
  fi
done
