#!/usr/bin/env bash
# Fault and soak benchmark: the service under a steady MQTT load with five
# gateways of the same nodes (healthy, refusing connections, answering after
# 2 s, resetting connections, batch), one progress line a minute and the
# figures at the end (see bench/e2e/soak.cpp).
#   bash scripts/soak.sh                 # 2,000 msg/s for 30 minutes
#   RATE=500 SECONDS_TO_RUN=120 bash scripts/soak.sh
set -euo pipefail
cd "$(dirname "$0")/.."
rate=${RATE:-2000}
secs=${SECONDS_TO_RUN:-1800}
build=${BUILD_DIR:-build}

if [ "${1:-}" != --inside ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$(nproc)" --target gateway-httpclient e2e_soak
  SERVERS=mqtt exec bash scripts/servers.sh run -- bash "$0" --inside
fi
exec "$build/bench/e2e/e2e_soak" --rate "$rate" --seconds "$secs"
