#!/usr/bin/env bash
# Builds the unit tests with ThreadSanitizer in build/tsan and runs them under CTest, keeping every
# report: each test's output goes to build/tsan/Testing/Temporary/LastTest.log, and the reports
# themselves to build/tsan/tsan-reports/report.<pid>. Not part of scripts/test.sh or CI: the build
# takes a while and the instrumented tests run several times slower.
#
#   scripts/tsan.sh [ctest arguments...]     e.g. scripts/tsan.sh -R 'DataSwitch|Start'
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_NOHASHDIR=1 CCACHE_BASEDIR="$PWD"
jobs="${SAROVEL_TSAN_JOBS:-3}"

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSAROVEL_BUILD_TESTS=ON \
  -DSAROVEL_DEV_PLATFORM=ON -DCMAKE_CXX_FLAGS='-fsanitize=thread -g -O1' \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build build/tsan -j "$((jobs + 1))"

reports="$PWD/build/tsan/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp log_path=$reports/report ${TSAN_OPTIONS:-}"

. scripts/sanitized_tests.sh
run_sanitized_tests ThreadSanitizer build/tsan "$jobs" "$reports/report.*" "^WARNING: ThreadSanitizer" "$@"
