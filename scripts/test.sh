#!/usr/bin/env bash
# Installs what is missing, builds, runs every test, then runs the unit tests
# again in an AddressSanitizer + UndefinedBehaviorSanitizer build, and those
# labelled tsan in a ThreadSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh

# libmongoc keeps counters in /dev/shm/mongoc-<pid>; a test process that is
# killed leaves its file behind, and a later process given the same pid then
# prints a warning into output the tests read. The counters serve no test.
export MONGOC_DISABLE_SHM=1

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
# Integration and system tests start their servers through scripts/servers.sh.
bash scripts/servers.sh run -- ctest --test-dir build --output-on-failure -j "$jobs"

# Only the unit tests run under the sanitizers, so only they are built there.
unit_tests=$(ctest --test-dir build -N -L unit | awk '/Test +#/ {print $3}')
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON >/dev/null
# shellcheck disable=SC2086
cmake --build build-asan -j "$jobs" --target $unit_tests
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit

# The unit tests of the concurrent packages once more under ThreadSanitizer.
# Suppressions (third-party code only) live in tests/tsan.supp, each with its reason.
tsan_tests=$(ctest --test-dir build -N -L tsan | awk '/Test +#/ {print $3}')
if [ -n "$tsan_tests" ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE_THREAD=ON >/dev/null
  # shellcheck disable=SC2086
  cmake --build build-tsan -j "$jobs" --target $tsan_tests
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L tsan
fi
