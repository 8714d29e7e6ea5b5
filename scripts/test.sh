#!/usr/bin/env bash
# Installs what is missing, builds the development preset and runs every test: the unit and
# component tests under CTest, then the black-box tests of the built binaries under pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh dev
status=0
ctest --preset dev || status=1
if compgen -G "tests/e2e/test_*.py" >/dev/null; then
  SAROVEL_BUILD_DIR="$PWD/build/dev" /usr/bin/python3 -m pytest -q tests/e2e || status=1
fi
exit $status
