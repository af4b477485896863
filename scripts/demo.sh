#!/usr/bin/env bash
# End-to-end demo on this machine: builds the service, starts an MQTT broker,
# the stand-in platform (serving two "httpClient" gateway records) and a
# receiving endpoint, runs build/gateway-httpclient, publishes sample node
# data on the broker and shows what the endpoint receives. Everything started
# here is stopped when the demo ends, however it ends.
#   bash scripts/demo.sh            # BUS=rabbit bash scripts/demo.sh for RabbitMQ
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bus=${BUS:-mqtt}
export BUILD_DIR=${BUILD_DIR:-build}

if [ "${1:-}" != --inside ]; then
  bash scripts/install.sh
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  [ -n "${GATEWAY_BIN:-}" ] || cmake --build "$BUILD_DIR" -j "$(nproc)" --target gateway-httpclient
  # The broker comes from servers.sh, which stops it after the demo.
  SERVERS=$bus exec bash scripts/servers.sh run -- bash "$0" --inside
fi

work=$(mktemp -d /tmp/gw-demo.XXXXXX)
pids=()
cleanup() {
  local status=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step() { printf '\n== %s\n' "$*"; }

wait_port_file() {
  for _ in $(seq 1 100); do
    [ -s "$1" ] && { cat "$1"; return 0; }
    sleep 0.1
  done
  echo "demo: $1 not written" >&2
  return 1
}

if [ "$bus" = rabbit ]; then
  [ -n "${TEST_RABBIT_PORT:-}" ] || { echo "demo: RabbitMQ did not start" >&2; exit 1; }
else
  [ -n "${TEST_MQTT_PORT:-}" ] || { echo "demo: mosquitto did not start" >&2; exit 1; }
fi

step "receiving endpoint"
python3 tests/tools/endpoint_standin.py --port 0 --port-file "$work/endpoint.port" >"$work/endpoint.out" 2>&1 &
pids+=($!)
endpoint=$(wait_port_file "$work/endpoint.port")
echo "http://127.0.0.1:$endpoint"

step "stand-in platform with two gateways"
cat >"$work/records.json" <<EOF
[
  {"id": "demo-json", "name": "demo-json", "type": "httpClient",
   "settings": {"url": "http://127.0.0.1:$endpoint/json", "messageType": "realData",
                "headers": [{"name": "X-Demo", "value": "1"}],
                "node": [{"id": "n1", "uid": "pump-1"}, {"id": "n2", "uid": "pump-2"}]}},
  {"id": "demo-template", "name": "demo-template", "type": "httpClient",
   "settings": {"url": "http://127.0.0.1:$endpoint/template", "messageType": "realData",
                "template": "{{.Uid}} temperature={{index .Fields \"temperature\"}}",
                "node": [{"id": "n1", "uid": "pump-1"}]}}
]
EOF
python3 tests/tools/platform_standin.py --port 0 --port-file "$work/platform.port" \
  --records "$work/records.json" >"$work/platform.out" 2>&1 &
pids+=($!)
platform=$(wait_port_file "$work/platform.port")
echo "http://127.0.0.1:$platform"

step "service configuration ($bus)"
{
  echo "[log]"
  echo "level = info"
  echo "[data]"
  echo "action = $bus"
  echo "[traefik]"
  echo "enable = true"
  echo "host = 127.0.0.1"
  echo "port = $platform"
  echo "appKey = demo"
  echo "appSecret = demo"
  if [ "$bus" = rabbit ]; then
    echo "[rabbit]"
    echo "enable = true"
    echo "host = 127.0.0.1"
    echo "port = $TEST_RABBIT_PORT"
    echo "username = $TEST_RABBIT_USER"
  else
    echo "[mqtt]"
    echo "enable = true"
    echo "host = 127.0.0.1"
    echo "port = $TEST_MQTT_PORT"
  fi
} >"$work/config.ini"
cat "$work/config.ini"

step "service"
# The password travels in the environment: a configuration file would read
# the "#" in it as the start of a comment.
bin=${GATEWAY_BIN:-$root/$BUILD_DIR/gateway-httpclient}
(cd "$work" && exec env "RABBIT.PASSWORD=${TEST_RABBIT_PASS:-}" "$bin" -config "$work") >"$work/service.out" 2>&1 &
service_pid=$!
pids+=($service_pid)

publish() {  # uid payload
  if [ "$bus" = rabbit ]; then
    python3 - "$TEST_RABBIT_API_PORT" "$TEST_RABBIT_USER" "$TEST_RABBIT_PASS" "data.$1" "$2" <<'PY'
import base64, json, sys, urllib.request
port, user, password, key, payload = sys.argv[1:]
req = urllib.request.Request(
    f"http://127.0.0.1:{port}/api/exchanges/%2F/data/publish", method="POST",
    data=json.dumps({"properties": {"content_type": "text/plain", "delivery_mode": 1},
                     "routing_key": key, "payload": payload, "payload_encoding": "string"}).encode(),
    headers={"content-type": "application/json",
             "authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()})
urllib.request.urlopen(req, timeout=5).read()
PY
  else
    mosquitto_pub -h 127.0.0.1 -p "$TEST_MQTT_PORT" -t "data/$1" -m "$2"
  fi
}

received() {
  curl -s "http://127.0.0.1:$endpoint/_standin/requests"
}

# The service subscribes once it has fetched the records; probe until data
# gets through, then start from a clean slate.
ready=
for _ in $(seq 1 100); do
  kill -0 "$service_pid" 2>/dev/null || break
  publish pump-2 '{"nodeId":"probe","fields":{}}' 2>/dev/null || true
  if received | grep -q probe; then ready=1; break; fi
  sleep 0.3
done
if [ -z "$ready" ]; then
  echo "demo: the service did not start forwarding; its output:" >&2
  cat "$work/service.out" >&2
  exit 1
fi
curl -s -X DELETE "http://127.0.0.1:$endpoint/_standin/requests" >/dev/null
echo "forwarding (pid $service_pid)"

step "publishing sample data"
now=$(($(date +%s) * 1000))
for payload in \
  "pump-1|{\"modelId\":\"pump\",\"nodeId\":\"n1\",\"fields\":{\"temperature\":21.5,\"running\":true},\"time\":$now}" \
  "pump-2|{\"modelId\":\"pump\",\"nodeId\":\"n2\",\"fields\":{\"pressure\":3.2},\"time\":$now}" \
  "pump-1|this is not JSON"; do
  echo "  data/${payload%%|*}: ${payload#*|}"
  publish "${payload%%|*}" "${payload#*|}"
done
sleep 1

step "what the endpoint received"
received >"$work/received.json"
python3 - "$work/received.json" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1], encoding="utf-8")):
    if "probe" in r["body"]:
        continue
    ctype = next((v for k, v in r["headers"].items() if k.lower() == "content-type"), "")
    print(f"{r['method']} {r['path']}  Content-Type: {ctype}")
    print(f"  {r['body']}")
PY

step "service log"
cat "$work/service.out"
