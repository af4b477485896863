#!/usr/bin/env bash
# Connection reuse figures: one realData gateway over a real broker, against
# a loopback HTTP and HTTPS sink, with gateway.keepAlive off and on. For each
# of the four it prints the run at 500 msg/s (service CPU per message
# published and per message delivered, p99 latency) and the highest on-time
# rate of a ramp: the highest rate at which
# at least 99% of the published messages arrived within the run and its tail
# and the p99 latency stayed under 100 ms.
# The HTTPS sink has a certificate signed by a CA made here; the service
# trusts that CA through CURL_CA_BUNDLE, verification stays on.
#   bash scripts/bench-keepalive.sh     # SECONDS_PER_RUN=N, RATES="500 1000 ..."
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${SECONDS_PER_RUN:-5}
rates=${RATES:-"25 50 100 250 500 1000 2000 4000 8000"}
build=${BUILD_DIR:-build}

if [ "${1:-}" != --inside ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j 2 --target gateway-httpclient e2e_load
  SERVERS=mqtt exec bash scripts/servers.sh run -- bash "$0" --inside
fi

pki=$(mktemp -d)
trap 'rm -rf "$pki"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=bench endpoint CA" \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
  -keyout "$pki/sink.key" -out "$pki/sink.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$pki/ext"
openssl x509 -req -in "$pki/sink.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
  -days 2 -extfile "$pki/ext" -out "$pki/sink.pem" 2>/dev/null

load=$build/bench/e2e/e2e_load
for scheme in http https; do
  for ka in off on; do
    args=(--bus mqtt --seconds "$secs" --nodes 100)
    [ "$ka" = on ] && args+=(--keepalive)
    [ "$scheme" = https ] && args+=(--tls "$pki/sink.pem" "$pki/sink.key" "$pki/ca.pem")
    echo "-- $scheme keepAlive=$ka at 500 msg/s:"
    "$load" "${args[@]}" --rate 500 2>&1 | tail -1 | sed 's/^/   /' || true
    best=0
    for rate in $rates; do
      line=$("$load" "${args[@]}" --rate "$rate" 2>&1 | tail -1) || true
      echo "   $line"
      published=$(grep -oP 'published \K[0-9]+' <<<"$line" || echo 0)
      delivered=$(grep -oP 'delivered \K[0-9]+' <<<"$line" || echo 0)
      p99=$(grep -oP 'p99 \K[0-9.]+' <<<"$line" || echo 1e9)
      if [ "$published" -gt 0 ] && [ $((delivered * 100)) -ge $((published * 99)) ] &&
        awk -v p="$p99" 'BEGIN { exit !(p < 100) }'; then
        best=$rate
      else
        break  # the rates above are no better
      fi
    done
    echo "== $scheme keepAlive=$ka: highest on-time rate of one realData gateway: $best msg/s"
  done
done
