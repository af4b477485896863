#!/usr/bin/env python3
"""Start-to-listening time and idle resident memory of the service.

    python3 bench/service/app/startup_memory.py build/gateway-httpclient [runs]

Starts the program with the HTTP server on a free loopback port and the
default configuration otherwise, measures the time until the port accepts a
connection, waits a second, reads VmRSS, then stops it with SIGINT.
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def measure(binary):
    port = free_port()
    env = dict(os.environ, **{"SERVICE.ENABLE": "true", "SERVICE.PORT": str(port)})
    with tempfile.TemporaryDirectory() as cwd:
        start = time.perf_counter()
        proc = subprocess.Popen([binary], env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = start + 10
        while time.perf_counter() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.0005)
        listening_ms = (time.perf_counter() - start) * 1000
        time.sleep(1.0)
        rss_mb = 0.0
        with open(f"/proc/{proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss_mb = int(line.split()[1]) / 1024
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=10)
    return listening_ms, rss_mb


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/gateway-httpclient")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    results = [measure(binary) for _ in range(runs)]
    times = sorted(r[0] for r in results)
    rss = sorted(r[1] for r in results)
    print(f"start to listening: min {times[0]:.1f} ms, median {times[len(times) // 2]:.1f} ms, max {times[-1]:.1f} ms")
    print(f"idle resident memory: min {rss[0]:.1f} MB, median {rss[len(rss) // 2]:.1f} MB, max {rss[-1]:.1f} MB")


if __name__ == "__main__":
    main()
