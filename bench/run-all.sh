#!/usr/bin/env bash
# Every benchmark of Orvane in one run on loopback, each next to its reference:
#   - REST submission (wrk) on `server` against nginx answering the same path, over a range of
#     connection counts, plus p99 latency at half of nginx's rate;
#   - batch submission over REST;
#   - GET /health, GET /api/v1/stats and a status-filtered listing over 100,000 stored;
#   - the Google Benchmark programs found in BUILD_DIR/bench, and the ntfy channel against wrk.
# Writes bench/results/latest.md and bench/results/throughput.png.
#
#   bench/run-all.sh BUILD_DIR
#
# BENCH_SECONDS (default 4) is the length of each wrk run; BENCH_WRK_THREADS (default 4) the
# number of wrk threads.
set -euo pipefail

bench_dir=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$bench_dir")
build=${1:?usage: bench/run-all.sh BUILD_DIR}
build=$(cd "$build" && pwd)
seconds=${BENCH_SECONDS:-4}
wrk_threads=${BENCH_WRK_THREADS:-4}
results=$bench_dir/results
export BENCH_DIR=$bench_dir
server_bin=$build/cmd/server/server

for tool in wrk nginx gnuplot curl /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh --bench)" >&2; exit 1; }
done
[[ -x $server_bin ]] || { echo "no server binary in $build/cmd/server" >&2; exit 1; }

# Settings of the caller's environment must not leak into the servers under test.
while read -r name; do unset "$name"; done < <(compgen -e | grep '^ORVANE_' || true)

work=$(mktemp -d)
# shellcheck source=bench/lib.sh
source "$bench_dir/lib.sh"
cleanup() {
  stop_servers
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cores=$(nproc)
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
# The machine-wide CPU counters (user nice system idle iowait irq softirq steal ...).
cpu_at_start=$(head -1 /proc/stat)
date=$(date -u '+%Y-%m-%d %H:%M UTC')
: >"$work/rows.tsv"
: >"$work/sweep.tsv"
note() { echo "$*" >>"$work/notes.md"; }
say() { echo "== $*" >&2; }
plural() { if (($1 != 1)); then echo s; fi; }

say "REST submission: Orvane and nginx, ${seconds}s per run, $cores cores"
start_nginx
nginx_url=http://127.0.0.1:$nginx_port
for connections in 1 4 16 64 256; do
  start_server
  figures=$(wrk_run "$connections" "$seconds" "$bench_dir/rest_submit.lua" "http://127.0.0.1:$server_port/api/v1/notifications")
  read -r ours_rps ours_p50 ours_p99 ours_err <<<"$figures"
  figures=$(wrk_run "$connections" "$seconds" "$bench_dir/rest_submit.lua" "$nginx_url/api/v1/notifications")
  read -r ref_rps _ ref_p99 ref_err <<<"$figures"
  echo "$connections $ours_rps $ours_p99 $ours_err $ref_rps $ref_p99 $ref_err" >>"$work/sweep.tsv"
  echo "  $connections connection$(plural "$connections"): Orvane $ours_rps req/s (p99 $ours_p99 ms, $ours_err errors)," \
    "nginx $ref_rps req/s (p99 $ref_p99 ms)" >&2
  target=
  if ((connections == 64)); then target="ratio>=0.6"; fi
  row "REST" "POST /api/v1/notifications, $connections connection$(plural "$connections")" "$ours_rps" "nginx" "$ref_rps" "req/s" "$target"
  row "REST" "p99 latency, $connections connection$(plural "$connections")" "$ours_p99" "nginx" "$ref_p99" "ms" ""
  if ((connections == 1)); then unloaded_ms=$ours_p50; fi
  if ((connections == 64)); then nginx64=$ref_rps ours64=$ours_rps; fi
done

say "REST submission at a fixed rate: half of nginx's and half of Orvane's 64-connection rate"
start_server
half=$((nginx64 / 2))
paced_run "http://127.0.0.1:$server_port/api/v1/notifications" "$half" "$unloaded_ms"
export BENCH_DELAY_MS=$paced_delay
figures=$(wrk_run "$paced_connections" "$seconds" "$bench_dir/rest_paced.lua" "$nginx_url/api/v1/notifications")
read -r nginx_paced_rps _ nginx_paced_p99 _ <<<"$figures"
saturated=
if ((paced_rps < half * 9 / 10)); then saturated=", above Orvane's capacity: reached $paced_rps"; fi
row "REST" "p99 latency at half of nginx's 64-connection rate ($half req/s offered$saturated)" \
  "$paced_p99" "nginx at $nginx_paced_rps req/s" "$nginx_paced_p99" "ms" "max<2"
half_nginx_note="$paced_connections connections with a mean pause of $paced_delay ms"
own_half=$((ours64 / 2))
start_server
paced_run "http://127.0.0.1:$server_port/api/v1/notifications" "$own_half" "$unloaded_ms"
row "REST" "p99 latency at half of Orvane's own 64-connection rate ($paced_rps req/s reached)" \
  "$paced_p99" "" "" "ms" ""
own_half_note="$paced_connections connections with a mean pause of $paced_delay ms"

say "REST batch submission, 100 per request"
for connections in 4 16; do
  start_server
  figures=$(wrk_run "$connections" "$seconds" "$bench_dir/rest_batch.lua" "http://127.0.0.1:$server_port/api/v1/notifications/batch")
  read -r batch_rps _ batch_p99 batch_err <<<"$figures"
  echo "  $connections connections: $batch_rps batches/s (p99 $batch_p99 ms, $batch_err errors)" >&2
  if ((batch_err > 0)); then note "- **$batch_err failed batch requests with $connections connections.**"; fi
  row "REST" "POST /api/v1/notifications/batch (100 each), $connections connections" "$((batch_rps * 100))" \
    "" "" "notif/s" "min>500000"
done

say "Reads over 100,000 stored notifications, 64 connections"
start_server
/usr/bin/python3 "$bench_dir/rest_fill.py" "$server_port" 100000
get() {
  wrk_run 64 "$seconds" "$bench_dir/rest_get.lua" "$1"
}
figures=$(get "http://127.0.0.1:$server_port/health")
read -r health_rps _ _ _ <<<"$figures"
figures=$(get "$nginx_url/health")
read -r nginx_health_rps _ _ _ <<<"$figures"
figures=$(get "http://127.0.0.1:$server_port/api/v1/stats")
read -r stats_rps _ stats_p99 _ <<<"$figures"
figures=$(get "http://127.0.0.1:$server_port/api/v1/notifications?status=sent&limit=50")
read -r list_rps _ list_p99 _ <<<"$figures"
echo "  health $health_rps req/s (nginx $nginx_health_rps), stats $stats_rps req/s, listing $list_rps req/s" >&2
row "REST" "GET /health, 100,000 stored" "$health_rps" "nginx" "$nginx_health_rps" "req/s" ""
row "REST" "GET /api/v1/stats, 100,000 stored" "$stats_rps" "" "" "req/s" ""
row "REST" "GET /api/v1/notifications?status=sent&limit=50 vs GET /api/v1/stats, 100,000 stored" \
  "$list_rps" "stats" "$stats_rps" "req/s" "ratio>=1"
row "REST" "p99 latency, listing / stats, 100,000 stored" "$list_p99" "stats" "$stats_p99" "ms" ""
stop_servers

for program in json_bench queue_bench service_bench; do
  binary=$build/bench/$program
  [[ -x $binary ]] || { say "$program not built, skipped"; continue; }
  say "$program"
  (cd "$work" && "$binary" --benchmark_min_time=0.2 --benchmark_format=json \
    --benchmark_out="$work/$program.json" --benchmark_out_format=json >/dev/null)
  /usr/bin/python3 "$bench_dir/lib_gbench.py" "$program" "$work/$program.json" >>"$work/rows.tsv"
done

if [[ -x $build/bench/ntfy_bench && -x $bench_dir/ntfy_vs_wrk.sh ]]; then
  say "ntfy channel against wrk on the same sink"
  if ! ntfy_out=$("$bench_dir/ntfy_vs_wrk.sh" "$build" "$seconds" 2>"$work/ntfy.err"); then
    cat "$work/ntfy.err" >&2
    exit 1
  fi
  echo "$ntfy_out" >&2
  ntfy_rate=$(awk '/^deliveries\/s:/{print $2}' <<<"$ntfy_out")
  # One reference line per wrk set-up, "wrk [OPTIONS] requests/s: N"; the first carries the target.
  target="ratio>=0.5"
  while IFS=$'\t' read -r setup rate; do
    row "ntfy" "ntfy channel deliveries, 10 senders" "$ntfy_rate" "$setup" "$rate" "req/s" "$target"
    target=
  done < <(sed -n 's|^\(wrk.*\) requests/s: *\([0-9.]*\)$|\1\t\2|p' <<<"$ntfy_out")
else
  say "ntfy_bench not built, skipped"
fi

# Of all the CPU time that passed during the run, the share that a hypervisor gave to others
# ("steal"): on a shared virtual machine it makes every figure noisier, wake-ups most of all.
steal_share=$(awk -v start="$cpu_at_start" -v end="$(head -1 /proc/stat)" 'BEGIN {
  n = split(start, a, " "); split(end, b, " "); total = 0
  for (i = 2; i <= n; i++) total += b[i] - a[i]
  printf "%.0f", (total > 0 ? 100 * (b[9] - a[9]) / total : 0) }')
note "- Machine: $cores cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), $(uname -sr);" \
  "load average $load_at_start when the run started and $(cut -d' ' -f1-3 /proc/loadavg) at its end" \
  "(anything else running shares the cores with both sides of every comparison); CPU time stolen by the" \
  "hypervisor during the run: ${steal_share}%."
note "- \`server\` runs in mode rest on 127.0.0.1 with its defaults otherwise (10 delivery workers, a" \
  "1,000-message queue, an HTTP I/O pool of one thread per core up to 16). Each submission run starts a" \
  "fresh \`server\`, so every run begins with an empty store."
note "- Notifications are of type \"stdout\": the console channel succeeds at once and costs only its" \
  "writes; the process's standard output goes to /dev/null and its log to a file. Types without a" \
  "channel would fail and be retried, and the ntfy channel would need a peer, so this is the cheapest" \
  "channel whose deliveries succeed; the figures include store, queue and delivery, not only HTTP."
note "- nginx $(nginx -v 2>&1 | sed 's|.*nginx/||') (nginx-light) runs as the current user with" \
  "$(nginx_workers) workers (the same count as the REST server's I/O threads), no access log, unlimited" \
  "keep-alive, answering the same paths with a fixed body of the same length and the same CORS headers."
note "- wrk $(wrk -v 2>&1 | head -1 | awk '{print $2}'): $wrk_threads threads (fewer when there are fewer" \
  "connections), ${seconds} s per run, keep-alive; p99 from \`--latency\`. wrk, nginx and \`server\` share the cores."
note "- Fixed rate: wrk cannot hold one, so each connection pauses a random whole number of milliseconds" \
  "after every answer, the mean chosen from the unloaded latency and corrected once from the rate reached." \
  "Half of nginx's rate: $half_nginx_note; nginx is measured with the same pacing. Half of Orvane's own" \
  "rate: $own_half_note. When the offered rate is above what \`server\` sustains, the row says so: its p99" \
  "is then that of a saturated server, not of one at half load."
note "- Batch submission: 100 notifications per request, delivered by the same workers while the run goes;" \
  "the queue's default 1,000 places apply back-pressure, so the rate is what the whole path sustains."
note "- Reads: 100,000 notifications stored through batch submissions and all delivered (all \"sent\")" \
  "before the reads start; the listing therefore matches every stored notification and stops at 50."
note "- Google Benchmark programs: \`--benchmark_min_time=0.2\`; each row pairs a measure with the reference" \
  "that the same program runs. The ntfy row comes from bench/ntfy_vs_wrk.sh (${seconds} s)."

mkdir -p "$results"
/usr/bin/python3 "$bench_dir/lib_report.py" "$work/rows.tsv" "$work/sweep.tsv" "$work/notes.md" "$cores" "$date" \
  >"$results/latest.md"
gnuplot -e "sweep='$work/sweep.tsv'; out='$results/throughput.png'; subtitle='$cores cores, $date'" \
  "$bench_dir/lib_chart.gp"
cat "$results/latest.md"
echo
echo "written: ${results#"$root"/}/latest.md, ${results#"$root"/}/throughput.png"
