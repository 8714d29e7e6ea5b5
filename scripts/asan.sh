#!/usr/bin/env bash
# Builds the unit tests with AddressSanitizer and UndefinedBehaviorSanitizer in build/asan and runs them
# under CTest, keeping every report: each test's output goes to build/asan/Testing/Temporary/LastTest.log,
# and the reports themselves to files, build/asan/asan-reports/asan.<pid> and ubsan.<pid>, so that a test
# that captures a child's or its own standard error never hides one. Not part of scripts/test.sh or CI:
# the build takes a while and the instrumented tests run a few times slower.
#
#   scripts/asan.sh [ctest arguments...]     e.g. scripts/asan.sh -R 'ShutdownJobs|AsyncMutex'
#
# Asio recycles the memory of coroutine frames, handlers and cancellation handlers per thread, and a
# recycled block is live memory to AddressSanitizer: a use after free of one goes unseen. The build
# turns the recycling off (Boost 1.81 offers a switch for the frames and for the handlers' small blocks;
# the other recycled blocks, cancellation handlers among them, get a cache of no size).
#
# Processes that the manager launches (the stand-in server) get the exact environment the manager
# gives them and their standard error goes to /dev/null: their reports, if any, are not kept. The
# process-group backend limits each process's data (RLIMIT_DATA), which leaves an instrumented stand-in
# no room for AddressSanitizer's shadow memory: it stops at start-up, and the tests of that backend that
# launch it fail here (one of them only at CTest's time limit). Leave them out of a whole run with
#   scripts/asan.sh -E '/ProcessGroup|/process_group'
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_NOHASHDIR=1 CCACHE_BASEDIR="$PWD"
jobs="${SAROVEL_ASAN_JOBS:-3}"

sanitize='-fsanitize=address,undefined'
no_recycling='-DBOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING -DBOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING'
no_recycling+=' -DBOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=0'
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSAROVEL_BUILD_TESTS=ON \
  -DSAROVEL_DEV_PLATFORM=ON -DCMAKE_CXX_FLAGS="$sanitize -fno-omit-frame-pointer -g -O1 $no_recycling" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitize" >/dev/null

reports="$PWD/build/asan/asan-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Set before the build too: it lists each test binary's tests, and a report there belongs with the rest.
export ASAN_OPTIONS="detect_leaks=1 detect_stack_use_after_return=1 check_initialization_order=1 \
strict_init_order=1 log_path=$reports/asan ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=0 log_path=$reports/ubsan ${UBSAN_OPTIONS:-}"
cmake --build build/asan -j "$((jobs + 1))"

. scripts/sanitized_tests.sh
run_sanitized_tests "Sanitizer" build/asan "$jobs" "$reports/*" \
  "^SUMMARY: [A-Za-z]+Sanitizer|runtime error:" "$@"
