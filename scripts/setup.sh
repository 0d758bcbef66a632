#!/usr/bin/env bash
# Sets up this machine for brenvik-fetch: installs the packages, builds the library and the program,
# installs both under PREFIX (default /usr/local; sudo is used when it is not writable), then runs an
# example download against a local web server. Safe to run again.
#
# PREFIX and BUILD_DIR (default: build-release) may be set in the environment.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prefix=${PREFIX:-/usr/local}
build_dir=${BUILD_DIR:-$root/build-release}

bash "$root/scripts/install-deps.sh"

cores=$(nproc)
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBRENVIK_BUILD_TOOLS=ON -DBRENVIK_BUILD_TESTS=OFF -DBRENVIK_BUILD_BENCH=OFF
cmake --build "$build_dir" -j "$(( cores < 16 ? cores : 16 ))"

sudo=()
if ! { mkdir -p "$prefix" 2>/dev/null && [[ -w "$prefix" ]]; }; then
  sudo=(sudo)
fi
"${sudo[@]}" cmake --install "$build_dir"
echo "setup: installed brenvik-fetch as $prefix/bin/brenvik-fetch"

bash "$root/scripts/example.sh" "$prefix/bin/brenvik-fetch"
