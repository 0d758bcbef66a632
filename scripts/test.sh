#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole suite: a normal build on Qt 6 and one on
# Qt 5, then one with AddressSanitizer and UndefinedBehaviorSanitizer on Qt 6, where any report
# fails its test. The Qt 6 build's suite also runs on the other transport of each part (see
# run_other_transports).
#
#   scripts/test.sh              all three builds
#   scripts/test.sh normal       the two normal builds only
#   scripts/test.sh sanitize     the sanitizer build only
#
# Under CI=true (as .ci/run runs it) every build treats warnings as errors; WERROR=ON or OFF
# overrides that either way.
#
# QT_VERSIONS (default: "6 5") chooses the Qt versions of the normal builds, SANITIZE_QT (default:
# 6) the one of the sanitizer build and of the fuzz targets. BUILD_DIR_QT6, BUILD_DIR_QT5,
# SANITIZE_BUILD_DIR and FUZZ_BUILD_DIR choose the build directories (default: build-qt6, build-qt5,
# build-asan, build-fuzz); FUZZ_CXX the clang (default: clang++-14, else clang++).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
which=${1:-all}
case "$which" in
  all|normal|sanitize|fuzz) ;;
  *) echo "usage: $0 [all|normal|sanitize|fuzz]" >&2; exit 2 ;;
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

# Builds the fuzz targets and runs each for a fixed time, a few at once; new inputs go to a
# scratch corpus in the build directory, never into the tree's seeds. A crash, a sanitizer report,
# a failed property, a leak or a time-out (10 s for one input) is a finding; its input is kept in
# <build dir>/findings and the step fails.
run_fuzz() {
  local dir=$1 qt=$2 seconds=${FUZZ_SECONDS:-20} start=$SECONDS status=0 cxx=${FUZZ_CXX:-}
  if [[ -z "$cxx" ]]; then
    cxx=$(command -v clang++-14 || command -v clang++ || true)
  fi
  if [[ -z "$cxx" ]]; then
    echo "fuzz: no clang++ found (set FUZZ_CXX)" >&2
    return 1
  fi
  echo "== fuzz build in $dir ($cxx)"
  CXX=$cxx CC=${cxx/clang++/clang} cmake -S "$root" -B "$dir" -DBRENVIK_WERROR="$werror" \
    -DBRENVIK_QT_MAJOR_VERSION="$qt" -DCMAKE_BUILD_TYPE=Debug -DBRENVIK_SANITIZE=ON -DBRENVIK_FUZZ=ON \
    -DBRENVIK_BUILD_TESTS=OFF -DBRENVIK_BUILD_TOOLS=ON -DBRENVIK_BUILD_BENCH=OFF || return 1
  local targets=()
  for seeds in "$root"/tests/fuzz/corpus/*/; do
    targets+=("$(basename "$seeds")")
  done
  cmake --build "$dir" -j "$build_jobs" --target "${targets[@]}" || return 1
  echo "== fuzz: ${#targets[@]} targets, $seconds s each"
  mkdir -p "$dir/findings"
  local pids=() names=()
  for name in "${targets[@]}"; do
    mkdir -p "$dir/fuzz-corpus/$name"
    "$dir/tests/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$dir/findings/$name-" "$dir/fuzz-corpus/$name" "$root/tests/fuzz/corpus/$name" \
      >"$dir/findings/$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
    if (( ${#pids[@]} >= test_jobs )); then
      wait_fuzzers || status=1
    fi
  done
  wait_fuzzers || status=1
  echo "== fuzz took $(( SECONDS - start )) s"
  return $status
}

# Waits for the fuzzers in `pids` and reports each; false when any found something.
wait_fuzzers() {
  local i ok=0
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
      echo "fuzz ${names[$i]}: $(grep -o 'Done [0-9]* runs' "$dir/findings/${names[$i]}.log" || echo done)"
    else
      echo "fuzz ${names[$i]}: FINDING, see $dir/findings/${names[$i]}.log" >&2
      grep -E -m 12 'property failed|  on:|ERROR|SUMMARY|runtime error|^    #[0-9] ' \
        "$dir/findings/${names[$i]}.log" >&2 || true
      ok=1
    fi
  done
  pids=()
  names=()
  return $ok
}

# The suites again on the transport each part does not use by default: the library's resumable
# downloader on libcurl, and the program on Qt's stack. Only where the build has libcurl.
run_other_transports() {
  local dir=$1 transport status=0
  grep -q '^BRENVIK_WITH_CURL:BOOL=ON' "$dir/CMakeCache.txt" 2>/dev/null || return 0
  for transport in curl qt; do
    local start=$SECONDS
    echo "== tests in $dir with BRENVIK_TEST_TRANSPORT=$transport"
    (cd "$dir" && BRENVIK_TEST_TRANSPORT=$transport ctest --output-on-failure --no-tests=error -j "$test_jobs") ||
      status=1
    echo "== the $transport pass took $(( SECONDS - start )) s"
  done
  return $status
}

failed=()
if [[ "$which" == fuzz ]]; then
  run_fuzz "${FUZZ_BUILD_DIR:-$root/build-fuzz}" "${SANITIZE_QT:-6}" || failed+=("fuzz")
fi
if [[ "$which" != sanitize && "$which" != fuzz ]]; then
  for qt in ${QT_VERSIONS:-6 5}; do
    dir_var=BUILD_DIR_QT$qt
    run_suite "Qt $qt normal" "${!dir_var:-$root/build-qt$qt}" -DBRENVIK_QT_MAJOR_VERSION="$qt" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENVIK_SANITIZE=OFF \
      -DBRENVIK_BUILD_TESTS=ON -DBRENVIK_BUILD_TOOLS=ON -DBRENVIK_BUILD_BENCH=ON || failed+=("qt$qt")
    if [[ "$qt" == 6 ]]; then
      run_other_transports "${!dir_var:-$root/build-qt$qt}" || failed+=("qt$qt-other-transports")
    fi
  done
fi
if [[ "$which" == all || "$which" == sanitize ]]; then
  qt=${SANITIZE_QT:-6}
  # Debug keeps Q_ASSERT and assert active beside the sanitizers.
  run_suite "Qt $qt sanitize" "${SANITIZE_BUILD_DIR:-$root/build-asan}" -DBRENVIK_QT_MAJOR_VERSION="$qt" \
    -DCMAKE_BUILD_TYPE=Debug -DBRENVIK_SANITIZE=ON \
    -DBRENVIK_BUILD_TESTS=ON -DBRENVIK_BUILD_TOOLS=ON -DBRENVIK_BUILD_BENCH=OFF || failed+=("qt$qt-sanitize")
fi
if [[ "$which" == all ]]; then
  run_fuzz "${FUZZ_BUILD_DIR:-$root/build-fuzz}" "${SANITIZE_QT:-6}" || failed+=("fuzz")
fi

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "test.sh: failed: ${failed[*]}" >&2
  exit 1
fi
echo "test.sh: all suites passed"
