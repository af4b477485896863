#!/usr/bin/python3
"""A hostile Redis stand-in for the tests: it answers every command with +OK
except GET, which gets a reply that promises far more than it delivers.

  --mode array    "*50000000\\r\\n", three elements, then silence
  --mode bulk     "$500000000\\r\\n", a few bytes, then silence
  --mode trickle  a 20-byte value, one byte every 0.2 s (complete after 4 s)

Silence lasts until the client hangs up. The port is printed on the first
line of standard output (and written to --port-file).

  /usr/bin/python3 hostile_redis_standin.py --mode array --port-file p

Standard library only."""
import argparse
import os
import socketserver
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin_server import add_listen_args, announce_and_serve  # noqa: E402


def read_command(rfile):
    """One command (an array of bulk strings) as a list of bytes; None at
    the end of the stream."""
    head = rfile.readline()
    if not head:
        return None
    if not head.startswith(b"*"):
        return [head.strip()]  # an inline command
    args = []
    for _ in range(int(head[1:])):
        size = int(rfile.readline()[1:])
        args.append(rfile.read(size + 2)[:-2])
    return args


class Handler(socketserver.StreamRequestHandler):
    mode = "array"

    def handle(self):
        while True:
            cmd = read_command(self.rfile)
            if cmd is None:
                return
            if cmd and cmd[0].upper() == b"GET":
                if self.hostile() == "silent":
                    return
            else:
                self.wfile.write(b"+OK\r\n")

    def hostile(self):
        w = self.wfile
        if self.mode == "array":
            w.write(b"*50000000\r\n:1\r\n:2\r\n:3\r\n")
        elif self.mode == "bulk":
            w.write(b"$500000000\r\nabcdef")
        else:
            value = b"x" * 20
            w.write(b"$%d\r\n" % len(value))
            for byte in value:
                time.sleep(0.2)
                w.write(bytes([byte]))
            w.write(b"\r\n")
            return "answered"
        # Silence: wait for the client to hang up.
        while self.request.recv(4096):
            pass
        return "silent"


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client that hangs up is the expected end


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mode", choices=["array", "bulk", "trickle"], default="array")
    add_listen_args(parser)
    args = parser.parse_args()
    Handler.mode = args.mode
    return announce_and_serve(Server((args.host, args.port), Handler), args.port_file)


if __name__ == "__main__":
    sys.exit(main())
