"""What the stand-in servers share: a threaded HTTP server that takes many
connections at once, a handler base that sends every method (in any letter
case) to one function, the listening flags, and the start-up that announces
the chosen port. Standard library only."""
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024  # a benchmark opens many connections at once


class AnyMethodHandler(BaseHTTPRequestHandler):
    """Every request, whatever its method ("get" too), goes to _handle."""

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self._handle
        raise AttributeError(name)


def add_listen_args(parser):
    parser.add_argument("--port", type=int, default=0, help="port to listen on (0: free port)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port-file", help="also write the port into this file")


def serve(args, handler):
    """Listens, prints the port on the first line of standard output (and
    writes it to --port-file), then serves until interrupted."""
    return announce_and_serve(Server((args.host, args.port), handler), args.port_file)


def announce_and_serve(server, port_file=None):
    """Prints the port of a listening socketserver (and writes it to
    port_file), then serves until interrupted."""
    port = server.server_address[1]
    print(port, flush=True)
    if port_file:
        with open(port_file, "w") as f:
            f.write(f"{port}\n")
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0
