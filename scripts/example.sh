#!/usr/bin/env bash
# Serves two files from a temporary directory with python3's http.server on 127.0.0.1 and downloads
# them with brenvik-fetch twice: the first run fetches them, the second is answered from the cache
# (the server says 304 Not Modified). Everything happens in a fresh temporary directory.
#
#   scripts/example.sh [path/to/brenvik-fetch]
set -euo pipefail

fetch=${1:-brenvik-fetch}
work=$(mktemp -d "${TMPDIR:-/tmp}/brenvik-fetch-example.XXXXXX")
server_pid=

cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/site" "$work/out" "$work/cache"
head -c 3000000 /dev/urandom >"$work/site/sample.bin"
echo "Hello from the example server." >"$work/site/hello.txt"

# Port 0: the server picks a free port and says which on its first line.
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/site" >"$work/server.log" 2>&1 &
server_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.* port \([0-9][0-9]*\) .*/\1/p' "$work/server.log" | head -n 1)
  [[ -n $port ]] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $port ]]; then
  echo "example: the web server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi
base="http://127.0.0.1:$port"

echo "example: $fetch -P OUT --cache-dir CACHE $base/sample.bin $base/hello.txt"
"$fetch" -P "$work/out" --cache-dir "$work/cache" "$base/sample.bin" "$base/hello.txt"
cmp "$work/site/sample.bin" "$work/out/sample.bin"
cmp "$work/site/hello.txt" "$work/out/hello.txt"
echo "example: both files arrived intact"

echo "example: the same again with --json and --overwrite; the cache answers this time"
"$fetch" -P "$work/out" --cache-dir "$work/cache" --overwrite --json --quiet \
  "$base/sample.bin" "$base/hello.txt" | tee "$work/second.json"
cmp "$work/site/sample.bin" "$work/out/sample.bin"
if [[ $(grep -c '"fromCache":true' "$work/second.json") -ne 2 ]]; then
  echo "example: the second run did not come from the cache" >&2
  exit 1
fi
echo "example: done"
