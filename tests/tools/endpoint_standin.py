#!/usr/bin/env python3
"""Stand-in receiving endpoint: records every request and answers as told.

Usage:
  endpoint_standin.py [--port N] [--log FILE] [--status CODE] [--body TEXT]
                      [--content-type TYPE] [--gzip] [--delay SECONDS]
                      [--port-file FILE]

Every request (any method, any letter case, any path) is appended to FILE as
one JSON line:
  {"method": "POST", "path": "/x", "query": "a=1", "headers": {"Name": "v", ...},
   "body": "<text>", "body_base64": "<bytes>", "time": <unix seconds>,
   "status": <the status it was answered with>}
Header names are kept as they arrived on the wire. The reply is --status with
--body (gzip-compressed with "Content-Encoding: gzip" when --gzip is given),
after --delay seconds.

Control routes (not recorded):
  GET /_standin/requests   the recorded requests as a JSON list
  PUT /_standin/reply      body {"status":..,"body":..,"gzip":..,"delay":..}
                           changes the reply from now on
  DELETE /_standin/requests  forgets the recorded requests (and truncates FILE)

The chosen port is printed on the first line of standard output (and written
to --port-file). Standard library only.
"""
import argparse
import base64
import gzip
import json
import sys
import threading
import time
from urllib.parse import urlsplit

from standin_server import AnyMethodHandler, add_listen_args, serve


class State:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.log = args.log
        self.requests = []
        self.reply = {"status": args.status, "body": args.body,
                      "content_type": args.content_type, "gzip": args.gzip,
                      "delay": args.delay}
        if self.log:
            open(self.log, "a").close()

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)
            if self.log:
                with open(self.log, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def read_body(handler):
    if handler.headers.get("Transfer-Encoding", "").lower() == "chunked":
        out = b""
        while True:
            size = int(handler.rfile.readline().strip().split(b";")[0], 16)
            if size == 0:
                handler.rfile.readline()
                return out
            out += handler.rfile.read(size)
            handler.rfile.readline()
    n = int(handler.headers.get("Content-Length") or 0)
    return handler.rfile.read(n) if n else b""


def make_handler(state):
    class Handler(AnyMethodHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def _send(self, status, data, ctype, gz=False):
            if isinstance(data, str):
                data = data.encode("utf-8")
            if gz:
                data = gzip.compress(data)
            self.send_response(status)
            if ctype:
                self.send_header("Content-Type", ctype)
            if gz:
                self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            if self.command.upper() != "HEAD":
                self.wfile.write(data)
            self.close_connection = True

        def _handle(self):
            url = urlsplit(self.path)
            body = read_body(self)
            if url.path.startswith("/_standin/"):
                return self._control(url.path, body)
            entry = {
                "method": self.command,
                "path": url.path,
                "query": url.query,
                "headers": dict(self.headers.items()),
                "header_list": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", errors="replace"),
                "body_base64": base64.b64encode(body).decode("ascii"),
                "time": time.time(),
            }
            with state.lock:
                reply = dict(state.reply)
            entry["status"] = int(reply["status"])
            state.record(entry)
            if reply["delay"]:
                time.sleep(float(reply["delay"]))
            self._send(int(reply["status"]), reply["body"] or "",
                       reply["content_type"], bool(reply["gzip"]))

        def _control(self, path, body):
            if path == "/_standin/requests" and self.command == "GET":
                with state.lock:
                    data = json.dumps(state.requests, ensure_ascii=False)
                return self._send(200, data, "application/json")
            if path == "/_standin/requests" and self.command == "DELETE":
                with state.lock:
                    state.requests = []
                    if state.log:
                        open(state.log, "w").close()
                return self._send(200, "{}", "application/json")
            if path == "/_standin/reply" and self.command == "PUT":
                change = json.loads(body or b"{}")
                with state.lock:
                    state.reply.update(change)
                return self._send(200, "{}", "application/json")
            return self._send(404, "404 page not found", "text/plain")

    return Handler


def main():
    p = argparse.ArgumentParser(description="Stand-in receiving HTTP endpoint.")
    add_listen_args(p)
    p.add_argument("--log", help="JSON Lines file of the recorded requests")
    p.add_argument("--status", type=int, default=200, help="reply status")
    p.add_argument("--body", default="ok", help="reply body")
    p.add_argument("--content-type", default="text/plain", help="reply content type")
    p.add_argument("--gzip", action="store_true", help="gzip the reply body")
    p.add_argument("--delay", type=float, default=0.0, help="seconds before replying")
    args = p.parse_args()
    return serve(args, make_handler(State(args)))


if __name__ == "__main__":
    sys.exit(main())
