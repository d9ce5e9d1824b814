#!/usr/bin/env bash
# Deliveries per second through the ntfy channel (10 senders) next to wrk's rate with 10
# connections, both against the same local keep-alive sink in the same run.
#
#   bench/ntfy_vs_wrk.sh [BUILD_DIR] [SECONDS]
#
# BUILD_DIR (default build/bench) is configured with -DORVANE_BENCH=ON and built here.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
seconds=${2:-5}

if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON -DORVANE_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target ntfy_bench >/dev/null
bench=$build/bench/ntfy_bench

work=$(mktemp -d)
sink_pid=
cleanup() {
  if [[ -n $sink_pid ]]; then kill "$sink_pid" 2>/dev/null || true; wait "$sink_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$bench" sink >"$work/sink.out" &
sink_pid=$!
for _ in $(seq 100); do
  grep -q '^port ' "$work/sink.out" 2>/dev/null && break
  sleep 0.05
done
port=$(awk '/^port /{print $2}' "$work/sink.out")
[[ -n $port ]] || { echo "sink did not start" >&2; exit 1; }
url=http://127.0.0.1:$port

# The same request the channel sends: POST to the base URL with the JSON publish request.
cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"topic":"alerts","message":"disk /var is 91% full on db-3","title":"Disk usage","priority":4}'
LUA

# wrk with one thread per connection, as the channel has one sender thread per connection, and
# with wrk's default of two threads; both are printed.
rate() { wrk "$@" -d "${seconds}s" -s "$work/post.lua" "$url" | awk '/^Requests\/sec:/{print $2}'; }
wrk10=$(rate -t 10 -c 10)
ours=$("$bench" run "$url" "$seconds")
wrk2=$(rate -t 2 -c 10)
our_rate=$(awk '/^deliveries\/s:/{print $2}' <<<"$ours")

echo "$ours"
echo "wrk -t10 -c10 requests/s: $wrk10"
echo "wrk -t2 -c10 requests/s: $wrk2"
awk -v a="$our_rate" -v b="$wrk10" -v c="$wrk2" 'BEGIN {
  printf "ratio against wrk -t10 -c10: %.2f\nratio against wrk -t2 -c10: %.2f\n", a / b, a / c }'
