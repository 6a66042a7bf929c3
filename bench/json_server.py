"""A local HTTP server answering every POST with one fixed JSON body.

The benchmarks run it in a process of their own, so that its work never
holds the measured process's interpreter lock.
"""

import contextlib
import multiprocessing
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def serve_json(body: bytes, port_out, stop, lifetime: float, delay: float = 0.0, port_info=None) -> None:
    """Serves `body` on 127.0.0.1 until `stop` is set or `lifetime` runs out.

    Sends the port (or `port_info(port)`) through `port_out` once listening.
    """

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"  # keep-alive, so the client's pooled connections are reused
        # Headers and body go out in separate writes; with Nagle on, the body
        # would wait ~40 ms for the client's delayed ACK.
        disable_nagle_algorithm = True

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            if delay:
                time.sleep(delay)
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    class Server(ThreadingHTTPServer):
        daemon_threads = True
        request_queue_size = 64  # the default backlog (5) would drop simultaneous connects

    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    port_out.send(port_info(port) if port_info else port)
    stop.wait(lifetime)
    server.shutdown()
    server.server_close()


@contextlib.contextmanager
def server_process(target, *args, start_timeout: float = 60.0):
    """Runs `target(port_out, stop, *args)` in a fresh process and yields what
    it sends once listening; the process is stopped on leaving."""
    ctx = multiprocessing.get_context("spawn")
    port_in, port_out = ctx.Pipe(duplex=False)
    stop = ctx.Event()
    server = ctx.Process(target=target, args=(port_out, stop, *args), daemon=True)
    server.start()
    try:
        if not port_in.poll(start_timeout):
            raise SystemExit("the server did not start")
        yield port_in.recv()
    finally:
        stop.set()
        server.join(10)
        if server.is_alive():
            server.terminate()
