# shellcheck shell=bash
# Shared pieces of bench/run-all.sh: free ports, starting and stopping `server` and nginx by
# PID, wrk runs reduced to one line of figures, and the rows of the results table.
# Sourced, not run. The caller sets `work` (a private temp directory), `bench_dir`, `server_bin`,
# `seconds` and `wrk_threads`, and defines note().
# shellcheck disable=SC2154

# A loopback port that nothing listens on right now.
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to five seconds for an HTTP answer on the URL; fails if the process died meanwhile.
wait_for_http() {
  local url=$1 pid=$2
  for _ in $(seq 100); do
    if curl -s -o /dev/null --max-time 1 "$url"; then return 0; fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# await_start NAME URL PID LOG...: waits for the first answer, or shows the logs and fails.
await_start() {
  local name=$1 url=$2 pid=$3
  shift 3
  wait_for_http "$url" "$pid" && return 0
  echo "$name did not start; its logs:" >&2
  cat "$@" >&2 2>/dev/null || true
  return 1
}

# Sends SIGTERM to one process we started, waits up to 15 s, then SIGKILL.
stop_pid() {
  local pid=$1
  [[ -n $pid ]] || return 0
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 150); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

server_pid=
server_port=
retired_pids=()

# start_server: `server` in REST mode on a fresh loopback port, with its working
# directory and HOME in the temp directory so that no configuration file of the machine is
# read. The console channel delivers every notification at once; its output goes to
# /dev/null, and the log lines go to a file instead of standard output.
start_server() {
  retire_server
  server_port=$(free_port)
  local dir=$work/server
  mkdir -p "$dir"
  (
    cd "$dir" || exit 1
    exec env HOME="$dir" ORVANE_SERVER_MODE=rest ORVANE_SERVER_HOST=127.0.0.1 \
      ORVANE_SERVER_REST_PORT="$server_port" ORVANE_NOTIFIERS_STDOUT=true \
      ORVANE_LOGGING_OUTPUT_PATH="$dir/server.log" "$server_bin" >/dev/null 2>>"$dir/server.err"
  ) &
  server_pid=$!
  await_start server "http://127.0.0.1:$server_port/health" "$server_pid" "$dir/server.log" "$dir/server.err"
}

# A server that is no longer measured gets SIGTERM and finishes its orderly shutdown (about
# five seconds, the workers' queue wait) while the next run goes on; stop_servers waits for it.
retire_server() {
  [[ -n $server_pid ]] || return 0
  kill -TERM "$server_pid" 2>/dev/null || true
  retired_pids+=("$server_pid")
  server_pid=
}

stop_servers() {
  retire_server
  local pid
  for pid in "${retired_pids[@]}"; do stop_pid "$pid"; done
  retired_pids=()
}

nginx_pid=
nginx_port=

# nginx in the foreground as the current user, its prefix, pid file, logs and temp paths all
# inside the temp directory, with as many workers as `server` has I/O threads by default.
start_nginx() {
  local dir=$work/nginx
  mkdir -p "$dir/logs"
  nginx_port=$(free_port)
  sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$nginx_port|g" -e "s|@WORKERS@|$(nginx_workers)|g" \
    "$bench_dir/nginx.conf.in" >"$dir/nginx.conf"
  nginx -p "$dir" -e "$dir/logs/error.log" -c "$dir/nginx.conf" -g 'daemon off;' 2>>"$dir/logs/stderr" &
  nginx_pid=$!
  await_start nginx "http://127.0.0.1:$nginx_port/health" "$nginx_pid" "$dir/logs/error.log" "$dir/logs/stderr"
}

stop_nginx() {
  stop_pid "$nginx_pid"
  nginx_pid=
}

# The same count as the HTTP server's default pool: the cores, between 2 and 16.
nginx_workers() {
  local n
  n=$(nproc)
  ((n < 2)) && n=2
  ((n > 16)) && n=16
  echo "$n"
}

# wrk_run CONNECTIONS SECONDS SCRIPT URL [extra wrk args]: prints
# "requests_per_s p50_ms p99_ms errors", where errors counts socket errors and non-2xx answers.
wrk_run() {
  local connections=$1 seconds=$2 script=$3 url=$4
  shift 4
  local threads=$wrk_threads
  ((connections < threads)) && threads=$connections
  local out
  out=$(wrk -t "$threads" -c "$connections" -d "${seconds}s" --timeout 5s --latency -s "$script" "$@" "$url")
  echo "$out" >>"$work/wrk.log"
  awk '
    function ms(v) {
      if (v ~ /us$/) return v * 0.001
      if (v ~ /ms$/) return v + 0
      if (v ~ /m$/) return v * 60000
      if (v ~ /s$/) return v * 1000
      return v + 0
    }
    /^Requests\/sec:/ { rps = $2 }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    /Socket errors:/ { gsub(",", ""); errors += $4 + $6 + $8 + $10 }
    /Non-2xx or 3xx responses:/ { errors += $5 }
    END { printf "%.0f %.3f %.3f %d\n", rps, p50, p99, errors }
  ' <<<"$out"
}

# paced_run URL RATE UNLOADED_MS: submissions at about RATE per second. wrk has no fixed-rate
# mode, so enough connections for a ~2 ms pause each, then one correction from the rate the
# first try reached. Sets paced_rps, paced_p99, paced_connections and paced_delay.
paced_run() {
  local url=$1 rate=$2 unloaded=$3 attempt figures p50 errors off
  paced_connections=$(awk -v r="$rate" 'BEGIN { c = int(r * 0.002 + 0.5); if (c < 8) c = 8; if (c > 512) c = 512; print c }')
  paced_delay=$(awk -v c="$paced_connections" -v r="$rate" -v l="$unloaded" \
    'BEGIN { d = c * 1000 / r - l; print (d < 0.05 ? 0.05 : d) }')
  for attempt in 1 2; do
    export BENCH_DELAY_MS=$paced_delay
    figures=$(wrk_run "$paced_connections" "$seconds" "$bench_dir/rest_paced.lua" "$url")
    read -r paced_rps p50 paced_p99 errors <<<"$figures"
    echo "  $rate req/s wanted, try $attempt: $paced_connections connections, mean pause $paced_delay ms:" \
      "$paced_rps req/s, p99 $paced_p99 ms, $errors errors" >&2
    if ((errors > 0)); then note "- **$errors failed requests in a paced run at $rate req/s.**"; fi
    off=$(awk -v a="$paced_rps" -v t="$rate" 'BEGIN { print (a > t * 1.1 || a < t * 0.9) ? 1 : 0 }')
    [[ $off == 1 && $attempt == 1 ]] || break
    paced_delay=$(awk -v d="$paced_delay" -v a="$paced_rps" -v t="$rate" -v l="$p50" \
      'BEGIN { n = (d + l) * a / t - l; print (n < 0.05 ? 0.05 : n) }')
  done
}

# row GROUP MEASURE OURS REFERENCE_NAME REFERENCE UNIT TARGET: one line of the results table.
# TARGET is empty, "ratio>=X" (ours / reference), "max<X" or "min>X" (on ours alone).
row() {
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$work/rows.tsv"
}
