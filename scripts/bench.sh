#!/usr/bin/env bash
# Installs what is missing, builds brenvik-fetch and the benchmark programs in an optimised build,
# then compares brenvik-fetch, the library alone (bench/ManagerFetchBench) and libcurl's multi
# interface (bench/CurlMultiFetchBench) with curl, wget and aria2c against a loopback nginx and
# prints the tables (bench/run-bench.py). It measures; it fails only when something cannot run.
#
#   scripts/bench.sh              the full run (a 1 GiB file, 200 x 1 MiB, 1000 x 16 KiB, 3000 x 4 KiB
#                                 under ulimit -n 1024, the first two over HTTPS too; 5 runs each)
#   scripts/bench.sh --quick      small sizes, 3 runs
#   scripts/bench.sh --only 4,5   only the 1000 and 3000 small files
#   scripts/bench.sh --only r     only the large file through a relay that resets every 100 MiB
#   scripts/bench.sh --only c,m   only the counts per download (system calls, thread starts,
#                                 connections) and the manager's thread
#
# Further arguments go to bench/run-bench.py (see its --help). BUILD_DIR (default: build-bench)
# chooses the build directory; QT_MAJOR (5 or 6; default: Qt 6 when found, else Qt 5) the Qt the
# build uses, which the tables name. Needs about 3 GiB of free space in the temporary directory.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build-bench}

bash "$root/scripts/install-deps.sh" --bench

cores=$(nproc)
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DBRENVIK_SANITIZE=OFF \
  -DBRENVIK_BUILD_TOOLS=ON -DBRENVIK_BUILD_BENCH=ON -DBRENVIK_BUILD_TESTS=OFF \
  -DBRENVIK_QT_MAJOR_VERSION="${QT_MAJOR:-}"
cmake --build "$build_dir" -j "$(( cores < 16 ? cores : 16 ))"

exec python3 "$root/bench/run-bench.py" --build-dir "$build_dir" "$@"
