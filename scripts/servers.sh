#!/usr/bin/env bash
# Starts the test servers on free loopback ports, runs a command with their
# addresses in the environment, and stops them afterwards whatever happens.
#   scripts/servers.sh run -- COMMAND...
#
# Exported to COMMAND (absent when that server could not be started, so the
# tests that need it skip):
#   TEST_MQTT_HOST TEST_MQTT_PORT              mosquitto, anonymous access
#   TEST_MOSQUITTO_BIN                         for tests that run a broker of their own
#   TEST_RABBIT_HOST TEST_RABBIT_PORT          RabbitMQ AMQP listener
#   TEST_RABBIT_API_PORT                       RabbitMQ management API (HTTP)
#   TEST_RABBIT_USER TEST_RABBIT_PASS          an administrator whose password holds / ? #
#   TEST_RABBIT_VHOST                          a second virtual host ("iot") the user may use
#   TEST_REDIS_HOST TEST_REDIS_PORT            Redis, one node; AUTH required
#   TEST_REDIS_USER TEST_REDIS_PASS            an ACL user; its password, also the default
#                                              user's, holds @ : / %
#   TEST_REDIS_CLUSTER_NODES                   three masters of a Redis cluster, no password,
#                                              "host:port" separated by blanks
#   TEST_INFLUX_HOST TEST_INFLUX_PORT          InfluxDB 1.x HTTP API, no authentication
#   TEST_INFLUX_UDP_PORT TEST_INFLUX_DB        its UDP listener, writing into that database
#   TEST_MONGO_HOST TEST_MONGO_PORT            the MongoDB wire-protocol stand-in
#   TEST_MONGO_USER TEST_MONGO_PASS            its user (authentication database "admin");
#                                              the password holds @ : / %
#   TEST_MONGO_STANDIN                         the stand-in's script, for tests that run their own
#
# SERVERS (default "mqtt rabbit redis redis-cluster influx mongo") chooses which
# servers start.
#
# Every server runs in a temporary directory of its own with a unique node
# name, so several copies of this script can run side by side.
set -euo pipefail
[ "${1:-}" = run ] && shift
[ "${1:-}" = -- ] && shift
if [ $# -eq 0 ]; then
  echo "usage: $0 run -- COMMAND..." >&2
  exit 2
fi

root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/gw-servers.XXXXXX)
pids=()
rabbit_started=
epmd_port=

log() { echo "servers.sh: $*" >&2; }

# Free TCP ports on the loopback address (the kernel picks; a tiny race with
# other programs remains and is acceptable for tests).
free_ports() {
  python3 - "$1" <<'EOF'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
}

wait_port() {  # host port seconds
  local deadline=$((SECONDS + $3))
  while ((SECONDS < deadline)); do
    if (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; then return 0; fi
    sleep 0.2
  done
  return 1
}

rabbit_env() {
  export HOME="$work/rabbit-home"
  export RABBITMQ_NODENAME="$rabbit_node"
  export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  export RABBITMQ_NODE_PORT="$rabbit_port"
  export RABBITMQ_DIST_PORT="$rabbit_dist_port"
  export RABBITMQ_MNESIA_BASE="$work/rabbit/mnesia"
  export RABBITMQ_LOG_BASE="$work/rabbit/log"
  export RABBITMQ_PID_FILE="$work/rabbit/rabbit.pid"
  export RABBITMQ_CONFIG_FILE="$work/rabbit/rabbitmq.conf"
  export RABBITMQ_ADVANCED_CONFIG_FILE="$work/rabbit/advanced.config"
  export RABBITMQ_CONF_ENV_FILE="$work/rabbit/rabbitmq-env.conf"
  export RABBITMQ_ENABLED_PLUGINS_FILE="$work/rabbit/enabled_plugins"
  export RABBITMQ_PLUGINS_EXPAND_DIR="$work/rabbit/plugins-expand"
  export RABBITMQ_FEATURE_FLAGS_FILE="$work/rabbit/feature_flags"
  export ERL_EPMD_PORT="$epmd_port"
  export ERL_EPMD_ADDRESS=127.0.0.1
}

cleanup() {
  local status=$?
  set +e
  if [ -n "$rabbit_started" ]; then
    (rabbit_env; timeout 30 /usr/lib/rabbitmq/bin/rabbitmqctl -q stop >/dev/null 2>&1)
  fi
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null
  done
  for p in "${pids[@]}"; do
    wait "$p" 2>/dev/null
  done
  # The Erlang port mapper of our node runs on its own port: end that one only.
  if [ -n "$epmd_port" ] && command -v epmd >/dev/null; then
    ERL_EPMD_PORT="$epmd_port" epmd -kill >/dev/null 2>&1
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

start_mosquitto() {
  local bin
  bin=$(command -v mosquitto || echo /usr/sbin/mosquitto)
  [ -x "$bin" ] || { log "mosquitto not installed; MQTT tests will skip"; return 0; }
  local port
  port=$(free_ports 1)
  mkdir -p "$work/mosquitto"
  cat >"$work/mosquitto/mosquitto.conf" <<EOF
user root
listener $port 127.0.0.1
allow_anonymous true
persistence false
# A persistent session's QoS 1 messages wait here while its client is away or
# behind (spool mode); the default of 1,000 would drop the rest.
max_queued_messages 1000000
log_dest file $work/mosquitto/mosquitto.log
EOF
  "$bin" -c "$work/mosquitto/mosquitto.conf" >/dev/null 2>&1 &
  pids+=($!)
  if wait_port 127.0.0.1 "$port" 15; then
    export TEST_MQTT_HOST=127.0.0.1 TEST_MQTT_PORT=$port TEST_MOSQUITTO_BIN=$bin
    log "mosquitto on 127.0.0.1:$port"
  else
    log "mosquitto did not start; MQTT tests will skip"
  fi
}

start_rabbitmq() {
  [ -x /usr/lib/rabbitmq/bin/rabbitmq-server ] || {
    log "rabbitmq-server not installed; RabbitMQ tests will skip"
    return 0
  }
  local ports
  read -r rabbit_port rabbit_dist_port rabbit_api_port epmd_port <<<"$(free_ports 4)"
  rabbit_node="gwtest$$-$RANDOM@localhost"
  mkdir -p "$work/rabbit/mnesia" "$work/rabbit/log" "$work/rabbit-home"
  : >"$work/rabbit/rabbitmq-env.conf"
  echo "[]." >"$work/rabbit/advanced.config"
  echo "[rabbitmq_management]." >"$work/rabbit/enabled_plugins"
  cat >"$work/rabbit/rabbitmq.conf" <<EOF
listeners.tcp.default = 127.0.0.1:$rabbit_port
management.tcp.ip = 127.0.0.1
management.tcp.port = $rabbit_api_port
loopback_users = none
# Fresh queue and consumer figures for the tests that check them.
collect_statistics_interval = 500
EOF
  (rabbit_env; exec /usr/lib/rabbitmq/bin/rabbitmq-server >"$work/rabbit/startup.log" 2>&1) &
  pids+=($!)
  rabbit_started=1
  local api="http://127.0.0.1:$rabbit_api_port/api"
  local deadline=$((SECONDS + 90))
  until curl -fsS -u guest:guest "$api/overview" >/dev/null 2>&1; do
    if ((SECONDS >= deadline)); then
      log "RabbitMQ did not start; RabbitMQ tests will skip (log: $(tail -n 5 "$work/rabbit/startup.log" 2>/dev/null))"
      return 0
    fi
    sleep 0.5
  done
  # A user whose password would cut an unescaped AMQP address short.
  local user=gw-test pass='s3c/r?t#1'
  curl -fsS -u guest:guest -X PUT -H 'content-type: application/json' \
    -d "{\"password\":\"$pass\",\"tags\":\"administrator\"}" "$api/users/$user" >/dev/null
  curl -fsS -u guest:guest -X PUT -H 'content-type: application/json' \
    -d '{}' "$api/vhosts/iot" >/dev/null
  for vh in %2F iot; do
    curl -fsS -u guest:guest -X PUT -H 'content-type: application/json' \
      -d '{"configure":".*","write":".*","read":".*"}' "$api/permissions/$vh/$user" >/dev/null
  done
  wait_port 127.0.0.1 "$rabbit_port" 30 || { log "RabbitMQ AMQP port not open"; return 0; }
  export TEST_RABBIT_HOST=127.0.0.1 TEST_RABBIT_PORT=$rabbit_port TEST_RABBIT_API_PORT=$rabbit_api_port
  export TEST_RABBIT_USER=$user TEST_RABBIT_PASS=$pass TEST_RABBIT_VHOST=iot
  log "RabbitMQ on 127.0.0.1:$rabbit_port (management 127.0.0.1:$rabbit_api_port)"
}

redis_cli() {  # port password command...
  local port=$1 pass=$2
  shift 2
  local args=(-h 127.0.0.1 -p "$port" --no-auth-warning)
  [ -n "$pass" ] && args+=(-a "$pass")
  timeout 5 redis-cli "${args[@]}" "$@" 2>/dev/null
}

start_redis() {
  command -v redis-server >/dev/null || { log "redis-server not installed; Redis tests will skip"; return 0; }
  local port user=gw-test pass='p@ss:w/rd%41'
  port=$(free_ports 1)
  mkdir -p "$work/redis"
  cat >"$work/redis/redis.conf" <<EOF
bind 127.0.0.1
port $port
dir $work/redis
save ""
appendonly no
logfile $work/redis/redis.log
requirepass "$pass"
user $user on >$pass ~* &* +@all
EOF
  redis-server "$work/redis/redis.conf" >/dev/null 2>&1 &
  pids+=($!)
  local deadline=$((SECONDS + 15))
  until [ "$(redis_cli "$port" "$pass" ping)" = PONG ]; do
    if ((SECONDS >= deadline)); then
      log "Redis did not start; Redis tests will skip"
      return 0
    fi
    sleep 0.1
  done
  export TEST_REDIS_HOST=127.0.0.1 TEST_REDIS_PORT=$port TEST_REDIS_USER=$user TEST_REDIS_PASS=$pass
  log "Redis on 127.0.0.1:$port"
}

# Three masters, no replicas, each node's cluster bus on a free port of its own.
start_redis_cluster() {
  command -v redis-server >/dev/null || { log "redis-server not installed; Redis cluster tests will skip"; return 0; }
  local ports nodes=() i deadline
  read -r -a ports <<<"$(free_ports 6)"
  for i in 0 1 2; do
    local dir="$work/redis-cluster/$i"
    mkdir -p "$dir"
    cat >"$dir/redis.conf" <<EOF
bind 127.0.0.1
port ${ports[$i]}
cluster-enabled yes
cluster-port ${ports[$((i + 3))]}
cluster-config-file $dir/nodes.conf
cluster-node-timeout 5000
dir $dir
save ""
appendonly no
logfile $dir/redis.log
EOF
    redis-server "$dir/redis.conf" >/dev/null 2>&1 &
    pids+=($!)
    nodes+=("127.0.0.1:${ports[$i]}")
  done
  deadline=$((SECONDS + 15))
  for i in 0 1 2; do
    until [ "$(redis_cli "${ports[$i]}" "" ping)" = PONG ]; do
      if ((SECONDS >= deadline)); then
        log "Redis cluster node did not start; Redis cluster tests will skip"
        return 0
      fi
      sleep 0.1
    done
  done
  if ! timeout 30 redis-cli --cluster create "${nodes[@]}" --cluster-replicas 0 --cluster-yes \
    >"$work/redis-cluster/create.log" 2>&1; then
    log "Redis cluster not created; Redis cluster tests will skip ($(tail -n 3 "$work/redis-cluster/create.log"))"
    return 0
  fi
  deadline=$((SECONDS + 20))
  for i in 0 1 2; do
    until redis_cli "${ports[$i]}" "" cluster info | grep -q '^cluster_state:ok'; do
      if ((SECONDS >= deadline)); then
        log "Redis cluster not ready; Redis cluster tests will skip"
        return 0
      fi
      sleep 0.1
    done
  done
  export TEST_REDIS_CLUSTER_NODES="${nodes[*]}"
  log "Redis cluster on ${nodes[*]}"
}

# InfluxDB 1.x: HTTP without authentication, and a UDP listener that writes
# into the database TEST_INFLUX_DB, flushed every 100 ms.
start_influx() {
  command -v influxd >/dev/null || { log "influxd not installed; InfluxDB tests will skip"; return 0; }
  local http udp rpc db=tsdb dir="$work/influx"
  read -r http udp rpc <<<"$(free_ports 3)"
  mkdir -p "$dir"
  cat >"$dir/influxdb.conf" <<EOF
reporting-disabled = true
bind-address = "127.0.0.1:$rpc"
[meta]
  dir = "$dir/meta"
[data]
  dir = "$dir/data"
  wal-dir = "$dir/wal"
  query-log-enabled = false
[monitor]
  store-enabled = false
[http]
  enabled = true
  bind-address = "127.0.0.1:$http"
  auth-enabled = false
  log-enabled = false
[[udp]]
  enabled = true
  bind-address = "127.0.0.1:$udp"
  database = "$db"
  batch-size = 1
  batch-timeout = "100ms"
[continuous_queries]
  enabled = false
EOF
  influxd -config "$dir/influxdb.conf" >"$dir/influxd.log" 2>&1 &
  pids+=($!)
  local deadline=$((SECONDS + 30))
  until curl -fsS "http://127.0.0.1:$http/ping" >/dev/null 2>&1; do
    if ((SECONDS >= deadline)); then
      log "InfluxDB did not start; InfluxDB tests will skip ($(tail -n 3 "$dir/influxd.log"))"
      return 0
    fi
    sleep 0.2
  done
  curl -fsS -XPOST "http://127.0.0.1:$http/query" --data-urlencode "q=CREATE DATABASE $db" >/dev/null
  export TEST_INFLUX_HOST=127.0.0.1 TEST_INFLUX_PORT=$http TEST_INFLUX_UDP_PORT=$udp TEST_INFLUX_DB=$db
  log "InfluxDB on 127.0.0.1:$http (UDP $udp)"
}

# The MongoDB stand-in of tests/tools, with one user whose password holds @ : / %.
start_mongo() {
  local standin="$root/tests/tools/mongo_standin.py"
  if ! /usr/bin/python3 -c 'import bson' 2>/dev/null; then
    log "python3-bson not installed; MongoDB tests will skip"
    return 0
  fi
  local user=gw-test pass='m0ng@:/%41' dir="$work/mongo"
  mkdir -p "$dir"
  /usr/bin/python3 "$standin" --user "$user" --password "$pass" --port-file "$dir/port" \
    >/dev/null 2>"$dir/standin.log" &
  pids+=($!)
  local deadline=$((SECONDS + 15))
  until [ -s "$dir/port" ]; do
    if ((SECONDS >= deadline)); then
      log "MongoDB stand-in did not start; MongoDB tests will skip ($(tail -n 3 "$dir/standin.log"))"
      return 0
    fi
    sleep 0.1
  done
  export TEST_MONGO_HOST=127.0.0.1 TEST_MONGO_PORT="$(cat "$dir/port")" TEST_MONGO_USER=$user
  export TEST_MONGO_PASS=$pass TEST_MONGO_STANDIN=$standin
  log "MongoDB stand-in on 127.0.0.1:$TEST_MONGO_PORT"
}

servers=" ${SERVERS:-mqtt rabbit redis redis-cluster influx mongo} "
[[ $servers == *" mqtt "* ]] && start_mosquitto
[[ $servers == *" rabbit "* ]] && start_rabbitmq
[[ $servers == *" redis "* ]] && start_redis
[[ $servers == *" redis-cluster "* ]] && start_redis_cluster
[[ $servers == *" influx "* ]] && start_influx
[[ $servers == *" mongo "* ]] && start_mongo

# Not exec: the trap must stop the servers after the command ends.
"$@"
