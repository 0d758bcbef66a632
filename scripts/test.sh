#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole suite: first a normal build, then one with
# AddressSanitizer and UndefinedBehaviorSanitizer, where any report fails its test.
#
#   scripts/test.sh              both builds
#   scripts/test.sh normal       the normal build only
#   scripts/test.sh sanitize     the sanitizer build only
#
# BUILD_DIR and SANITIZE_BUILD_DIR choose the build directories (default: build, build-asan).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
which=${1:-all}
case "$which" in
  all|normal|sanitize) ;;
  *) echo "usage: $0 [all|normal|sanitize]" >&2; exit 2 ;;
esac

bash "$root/scripts/install-deps.sh"

cores=$(nproc)
build_jobs=$(( cores < 16 ? cores : 16 ))
# The tests start servers and threads of their own; more in parallel only adds contention.
test_jobs=$(( cores < 4 ? cores : 4 ))

# Called in a `||` list, where set -e does not apply, so every step checks its own status.
run_suite() {
  local name=$1 dir=$2
  shift 2
  local start=$SECONDS status=0
  echo "== $name build in $dir"
  cmake -S "$root" -B "$dir" "$@" || return 1
  cmake --build "$dir" -j "$build_jobs" || return 1
  echo "== $name tests"
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$test_jobs") || status=1
  echo "== $name build and tests took $(( SECONDS - start )) s"
  return $status
}

failed=()
if [[ "$which" != sanitize ]]; then
  run_suite normal "${BUILD_DIR:-$root/build}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENVIK_SANITIZE=OFF \
    -DBRENVIK_BUILD_TESTS=ON -DBRENVIK_BUILD_TOOLS=ON -DBRENVIK_BUILD_BENCH=ON || failed+=(normal)
fi
if [[ "$which" != normal ]]; then
  # Debug keeps Q_ASSERT and assert active beside the sanitizers.
  run_suite sanitize "${SANITIZE_BUILD_DIR:-$root/build-asan}" \
    -DCMAKE_BUILD_TYPE=Debug -DBRENVIK_SANITIZE=ON \
    -DBRENVIK_BUILD_TESTS=ON -DBRENVIK_BUILD_TOOLS=ON -DBRENVIK_BUILD_BENCH=OFF || failed+=(sanitize)
fi

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "test.sh: failed: ${failed[*]}" >&2
  exit 1
fi
echo "test.sh: all suites passed"
