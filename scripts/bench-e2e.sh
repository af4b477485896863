#!/usr/bin/env bash
# System benchmark: the whole service between a broker and a loopback sink.
# Builds the service and the load driver, starts the broker(s) through
# servers.sh and runs the scenarios one after another, one line of figures
# each: delivered rate, end-to-end latency p50/p99, service CPU per message,
# peak resident memory.
#   bash scripts/bench-e2e.sh           # BUS=rabbit for RabbitMQ, SECONDS_PER_RUN=N
set -euo pipefail
cd "$(dirname "$0")/.."
bus=${BUS:-mqtt}
secs=${SECONDS_PER_RUN:-10}
build=${BUILD_DIR:-build}

if [ "${1:-}" != --inside ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$(nproc)" --target gateway-httpclient e2e_load
  SERVERS=$bus exec bash scripts/servers.sh run -- bash "$0" --inside
fi

load=$build/bench/e2e/e2e_load
run() { echo "-- $*"; "$load" --bus "$bus" --seconds "$secs" "$@" || echo "   (run failed)"; }

# 5,000 messages per second to one realData gateway (goal: all delivered, p99 < 10 ms).
run --nodes 100 --rate 5000
# The same nodes fanned out to 5 realData gateways (5 requests per message).
run --nodes 100 --rate 1000 --gateways 5
# A batch gateway of 10,000 nodes x 5 tags sent every second (goal: < 100 MB resident).
run --nodes 10000 --tags 5 --rate 2000 --mode batch --interval 1

# Remote endpoints: the sink answers 20 ms after each request, as one tens of
# milliseconds away does. One request at a time a gateway forwards at most
# 50/s; with gateway.concurrency it keeps up (goal: all delivered, p99 < 60 ms).
run --nodes 10 --rate 200 --delay-ms 20 --concurrency 16
# (goal: at least 99% delivered)
run --nodes 100 --rate 2000 --delay-ms 20 --concurrency 64 --keepalive
# 200 gateways at concurrency 16: the thread count stays bounded (it is
# printed at idle and under load), with 2,000 requests a second in all.
run --nodes 10 --rate 10 --gateways 200 --delay-ms 20 --concurrency 16
