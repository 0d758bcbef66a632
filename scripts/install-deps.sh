#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests and the benchmarks need (both Qt 6 and
# Qt 5: the suite runs on each; qt6-base-dev brings Qt 6 Test and the TLS plugins too; Qt Quick and
# its QML modules for the QML example and its test). Does nothing
# when they are all present (except under CI=true, which always refreshes). Needs root or sudo.
#   --bench   also what only the benchmarks use: strace (their system-call and thread counts)
set -euo pipefail

packages=(
  build-essential cmake qt6-base-dev qtbase5-dev libgoogle-glog-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nginx-light curl wget aria2 time python3 libcurl4-openssl-dev
  clang-14 libclang-rt-14-dev
  qt6-declarative-dev qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtqml-workerscript
)
if [[ "${1:-}" == --bench ]]; then
  packages+=(strace)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if [[ ${#missing[@]} -eq 0 && "${CI:-}" != true ]]; then
  echo "install-deps: all packages present"
  exit 0
fi

sudo=()
if [[ $EUID -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: missing packages (${missing[*]}); run as root or install sudo" >&2
    exit 1
  fi
  sudo=(sudo)
fi

# A fresh machine may still be running its own apt jobs: wait for the lock, retry a failed fetch.
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
for attempt in 1 2 3; do
  "${apt[@]}" update && break
  [[ $attempt -eq 3 ]] && exit 1
  sleep 10
done
"${apt[@]}" install -y --no-install-recommends "${packages[@]}"
