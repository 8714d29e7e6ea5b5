#!/usr/bin/env bash
# Builds the manager and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh dev
build/dev/sarovel-cluster-manager --version
