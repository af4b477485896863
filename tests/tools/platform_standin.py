#!/usr/bin/env python3
"""Stand-in for the platform's REST API, enough for the forwarding service.

Usage:
  platform_standin.py [--port N] [--records FILE | --records-json TEXT]
                      [--status CODE] [--port-file FILE]

  GET  /gateway/gateway/type/<type>   the gateway records: the JSON list read
                                      from FILE on every request (so a test can
                                      rewrite it and trigger a reload), or the
                                      --records-json text; with --filter-type
                                      only records whose "type" is <type>
  GET  /core/auth/token?appkey=&appsecret=
                                      {"token": "...", "expires": ...}
  GET  /_standin/counts               {"<path>": <requests>, ...} (not counted)
  PUT  /_standin/records              replaces the records with the body
  PUT  /_standin/status               body is the status code for the records
                                      route (e.g. 500 to make fetching fail)

The chosen port is printed on the first line of standard output (and written
to --port-file); --port 0 (the default) picks a free one. Standard library only.
"""
import argparse
import json
import sys
import threading
from urllib.parse import urlsplit

from standin_server import AnyMethodHandler, add_listen_args, serve


class State:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.counts = {}
        self.records_file = args.records
        self.records_text = args.records_json
        self.status = args.status
        self.filter_type = args.filter_type
        self.token = args.token
        self.expires = args.expires

    def records(self):
        if self.records_text is not None:
            return self.records_text
        if self.records_file:
            with open(self.records_file, "r", encoding="utf-8") as f:
                return f.read()
        return "[]"


def make_handler(state):
    class Handler(AnyMethodHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):  # keep the output to the port line
            pass

        def _reply(self, status, body, ctype="application/json"):
            data = body.encode("utf-8") if isinstance(body, str) else body
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True

        def _body(self):
            n = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(n) if n else b""

        def _handle(self):
            url = urlsplit(self.path)
            path = url.path
            body = self._body()
            if path.startswith("/_standin/"):
                return self._control(path, body)
            with state.lock:
                state.counts[path] = state.counts.get(path, 0) + 1
            if path == "/core/auth/token":
                return self._reply(200, json.dumps(
                    {"token": state.token, "expires": state.expires}))
            prefix = "/gateway/gateway/type/"
            if path.startswith(prefix) and self.command == "GET":
                with state.lock:
                    status = state.status
                    text = state.records()
                if status != 200:
                    return self._reply(status, "platform failure", "text/plain")
                if state.filter_type:
                    wanted = path[len(prefix):]
                    recs = [r for r in json.loads(text) if r.get("type") == wanted]
                    text = json.dumps(recs, ensure_ascii=False)
                return self._reply(200, text)
            return self._reply(404, "404 page not found", "text/plain")

        def _control(self, path, body):
            with state.lock:
                if path == "/_standin/counts":
                    return self._reply(200, json.dumps(state.counts))
                if path == "/_standin/records" and self.command == "PUT":
                    state.records_text = body.decode("utf-8")
                    return self._reply(200, "{}")
                if path == "/_standin/status" and self.command == "PUT":
                    state.status = int(body.decode().strip())
                    return self._reply(200, "{}")
            return self._reply(404, "404 page not found", "text/plain")

    return Handler


def main():
    p = argparse.ArgumentParser(description="Stand-in platform REST API.")
    add_listen_args(p)
    p.add_argument("--records", help="file holding the JSON list of gateway records")
    p.add_argument("--records-json", help="the JSON list of gateway records as text")
    p.add_argument("--filter-type", action="store_true",
                   help="serve only records whose type matches the path")
    p.add_argument("--status", type=int, default=200, help="status of the records route")
    p.add_argument("--token", default="standin-token")
    p.add_argument("--expires", type=int, default=3600 * 10_000_000_000,
                   help="the token reply's expires figure")
    args = p.parse_args()
    return serve(args, make_handler(State(args)))


if __name__ == "__main__":
    sys.exit(main())
