#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole suite: a normal build on Qt 6 and one on
# Qt 5, then one with AddressSanitizer and UndefinedBehaviorSanitizer on Qt 6, where any report
# fails its test.
#
#   scripts/test.sh              all three builds
#   scripts/test.sh normal       the two normal builds only
#   scripts/test.sh sanitize     the sanitizer build only
#
# Under CI=true (as .ci/run runs it) every build treats warnings as errors; WERROR=ON or OFF
# overrides that either way.
#
# QT_VERSIONS (default: "6 5") chooses the Qt versions of the normal builds, SANITIZE_QT (default:
# 6) the one of the sanitizer build. BUILD_DIR_QT6, BUILD_DIR_QT5 and SANITIZE_BUILD_DIR choose the
# build directories (default: build-qt6, build-qt5, build-asan).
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

werror=OFF
[[ "${CI:-}" == true ]] && werror=ON
werror=${WERROR:-$werror}

# Called in a `||` list, where set -e does not apply, so every step checks its own status.
run_suite() {
  local name=$1 dir=$2
  shift 2
  local start=$SECONDS status=0
  echo "== $name build in $dir"
  cmake -S "$root" -B "$dir" -DBRENVIK_WERROR="$werror" "$@" || return 1
  cmake --build "$dir" -j "$build_jobs" || return 1
  echo "== $name tests"
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$test_jobs") || status=1
  echo "== $name build and tests took $(( SECONDS - start )) s"
  return $status
}

failed=()
if [[ "$which" != sanitize ]]; then
  for qt in ${QT_VERSIONS:-6 5}; do
    dir_var=BUILD_DIR_QT$qt
    run_suite "Qt $qt normal" "${!dir_var:-$root/build-qt$qt}" -DBRENVIK_QT_MAJOR_VERSION="$qt" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENVIK_SANITIZE=OFF \
      -DBRENVIK_BUILD_TESTS=ON -DBRENVIK_BUILD_TOOLS=ON -DBRENVIK_BUILD_BENCH=ON || failed+=("qt$qt")
  done
fi
if [[ "$which" != normal ]]; then
  qt=${SANITIZE_QT:-6}
  # Debug keeps Q_ASSERT and assert active beside the sanitizers.
  run_suite "Qt $qt sanitize" "${SANITIZE_BUILD_DIR:-$root/build-asan}" -DBRENVIK_QT_MAJOR_VERSION="$qt" \
    -DCMAKE_BUILD_TYPE=Debug -DBRENVIK_SANITIZE=ON \
    -DBRENVIK_BUILD_TESTS=ON -DBRENVIK_BUILD_TOOLS=ON -DBRENVIK_BUILD_BENCH=OFF || failed+=("qt$qt-sanitize")
fi

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "test.sh: failed: ${failed[*]}" >&2
  exit 1
fi
echo "test.sh: all suites passed"
