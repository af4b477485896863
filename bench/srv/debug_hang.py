#!/usr/bin/env python3
"""How the management API answers while debug calls hang.

Starts the service with its HTTP server on a free loopback port and a
receiving endpoint (tests/tools/endpoint_standin.py) that answers only after
--delay seconds, puts --calls debug calls in flight toward it, tries one call
more (expected: 503, the debug limit), then times --probes requests of each
other route on fresh connections: a 404, a CORS preflight, reload and the API
document. Prints p50 / p99 / max in milliseconds per route.

  python3 bench/srv/debug_hang.py --binary build/gateway-httpclient [--calls 64] [--probes 200]
"""
import argparse
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None, headers=None, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


def wait_for(check, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            if check():
                return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--binary", default=os.path.join(ROOT, "build", "gateway-httpclient"))
    p.add_argument("--calls", type=int, default=64, help="debug calls left hanging")
    p.add_argument("--probes", type=int, default=200, help="requests timed per route")
    p.add_argument("--delay", type=float, default=60.0, help="seconds the endpoint waits")
    args = p.parse_args()

    work = tempfile.mkdtemp(prefix="debug-hang-")
    port_file = os.path.join(work, "ep.port")
    procs = [subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "tools", "endpoint_standin.py"),
                               "--port-file", port_file, "--delay", str(args.delay)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        wait_for(lambda: os.path.getsize(port_file) > 0)
        ep_port = int(open(port_file).read())
        port = free_port()
        with open(os.path.join(work, "config.yaml"), "w") as f:
            f.write(f"service:\n  enable: true\n  port: {port}\nlog:\n  level: error\n")
        with open(os.path.join(work, "app.log"), "w") as log:
            procs.append(subprocess.Popen([args.binary, "-config", work, "-configSuffix", "yaml"],
                                          stdout=log, stderr=log))
        if not wait_for(lambda: request(port, "GET", "/gatewayHttpclient/none", timeout=2)[0] == 404):
            sys.exit("the service did not come up")

        record = json.dumps({"name": "hang", "settings": {"url": f"http://127.0.0.1:{ep_port}/hang", "timeout": 120}})
        hdrs = {"Content-Type": "application/json"}
        def hang():
            try:
                request(port, "POST", "/gatewayHttpclient/debug", record, hdrs, timeout=args.delay + 60)
            except OSError:
                pass  # the service goes first when the run ends

        hanging = [threading.Thread(target=hang, daemon=True) for _ in range(args.calls)]
        for t in hanging:
            t.start()
        count = lambda: len(json.loads(request(ep_port, "GET", "/_standin/requests")[1]))
        if not wait_for(lambda: count() >= args.calls, 60):
            sys.exit(f"only {count()} debug calls reached the endpoint")
        status, body = request(port, "POST", "/gatewayHttpclient/debug", record, hdrs, timeout=10)
        print(f"{args.calls} debug calls hanging; one more: {status} {body.decode().strip()}")

        routes = [("GET", "/gatewayHttpclient/nowhere"), ("OPTIONS", "/gatewayHttpclient/debug"),
                  ("PUT", "/gatewayHttpclient/reload"), ("GET", "/gatewayHttpclient/swagger/doc.json")]
        for method, path in routes:
            times = []
            for _ in range(args.probes):
                start = time.perf_counter()
                status, _ = request(port, method, path, timeout=10)
                times.append((time.perf_counter() - start) * 1000)
            times.sort()
            p50, p99 = times[len(times) // 2], times[min(len(times) - 1, int(len(times) * 0.99))]
            print(f"{method:7} {path:40} status {status}  p50 {p50:6.2f} ms  p99 {p99:6.2f} ms  max {times[-1]:6.2f} ms")
    finally:
        for proc in reversed(procs):
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()


if __name__ == "__main__":
    main()
