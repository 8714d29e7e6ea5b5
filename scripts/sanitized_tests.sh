# Sourced by scripts/asan.sh and scripts/tsan.sh: runs the unit tests of a sanitizer build under CTest and
# sums up the reports that the sanitizer wrote to files of their own.
#
#   run_sanitized_tests NAME BUILD_DIR JOBS REPORTS 'REPORT LINES' [ctest arguments...]
#
# NAME names the sanitizer in what is printed, REPORTS is a glob of the report files, and REPORT LINES an
# extended regular expression of the lines that are counted. Fails when a test fails or any report was
# written. On kernels with a wide mmap randomisation the instrumented programs may stop at start-up
# ("unexpected memory mapping"); the tests are then run without address randomisation (setarch -R).
run_sanitized_tests() {
  local name="$1" build="$2" jobs="$3" reports="$4" lines="$5"
  shift 5
  local run=()
  if ! "$build/tests/test_core" --gtest_list_tests >/dev/null 2>&1; then
    run=(setarch "$(uname -m)" -R)
  fi
  local status=0
  "${run[@]}" ctest --test-dir "$build" -j "$jobs" --output-on-failure "$@" || status=1

  # shellcheck disable=SC2086  # REPORTS is a glob
  if compgen -G "$reports" >/dev/null; then
    echo "$name reports:"
    { grep -hE "$lines" $reports || true; } | sort | uniq -c
    echo "(full reports in $(dirname "$reports"))"
    status=1
  else
    echo "No $name report."
  fi
  return $status
}
