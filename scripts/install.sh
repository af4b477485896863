#!/usr/bin/env bash
# Installs everything the project needs to build, run and test on Debian 12.
# Idempotent: runs apt-get update and install only when a package is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config clang libclang-rt-14-dev
  # libraries
  libboost-dev libcurl4-openssl-dev librabbitmq-dev
  libhiredis-dev libmongoc-dev libbson-dev libsimdjson-dev libre2-dev libssl-dev zlib1g-dev
  libspdlog-dev libfmt-dev libtomlplusplus-dev libyaml-cpp-dev libexpat1-dev libsqlite3-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libgoogle-perftools-dev google-perftools prometheus-cpp-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  mosquitto mosquitto-clients rabbitmq-server redis-server redis-tools influxdb
  python3 python3-bson python3-bson-ext curl ca-certificates tzdata procps iproute2
  # the status page's browser test
  chromium
  # systemd-analyze, which checks the systemd unit in deploy/
  systemd
  # web assets of the API viewer
  nodejs
)
# Debian's npm conflicts with a nodejs build that bundles its own npm.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "install.sh: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # Debian starts some servers on install; the tests start their own on free ports.
  for s in mosquitto rabbitmq-server redis-server influxdb; do
    (service "$s" stop || systemctl stop "$s") >/dev/null 2>&1 || true
  done
fi

# Swagger UI assets, embedded into the binary at build time.
if [ ! -f web/node_modules/swagger-ui-dist/swagger-ui-bundle.js ]; then
  (cd web && npm install --silent --no-audit --no-fund >/dev/null)
fi
# Kubernetes API schemas and a YAML reader for the manifest validation test.
if [ ! -f tests/deploy/node_modules/kubernetes-models/package.json ] ||
   [ ! -f tests/deploy/node_modules/js-yaml/package.json ]; then
  (cd tests/deploy && npm install --silent --no-audit --no-fund >/dev/null)
fi
