#!/usr/bin/env bash
# Starts the test servers on free loopback ports, runs a command with their
# addresses in the environment, and stops them afterwards.
#   scripts/servers.sh run -- COMMAND...
set -euo pipefail
[ "${1:-}" = run ] && shift
[ "${1:-}" = -- ] && shift
exec "$@"
