#!/usr/bin/env bash
# Saves the Widgets "Downloads" window mid-download as docs/downloads-window.png: the example test
# drives the window against its loopback server and grabs it while the downloads run.
#   scripts/screenshot-example.sh [BUILD_DIR]   (default: build)
# With Xvfb installed the window is shown on a virtual X display; otherwise Qt's offscreen platform
# renders it.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build}"
test_program="$build/tests/ExampleWindowsTest"
[[ -x "$test_program" ]] || { echo "no $test_program: build with the Widgets example first" >&2; exit 1; }
out="$repo/docs/downloads-window.png"
mkdir -p "$repo/docs"
run=(env BRENVIK_SCREENSHOT="$out" "$test_program" --gtest_filter='*WidgetsWindow')
if command -v xvfb-run >/dev/null; then
  QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" "${run[@]}"
else
  QT_QPA_PLATFORM=offscreen "${run[@]}"
fi
echo "saved $out"
