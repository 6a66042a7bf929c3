"""A small example calculation service.

It answers POST /calculate/single with a summary of the graph it received
instead of computing it, which is enough to see what TableBuilder.execute sends:

    {"result": {"node_count": 12, "nodes_by_kind": {"SqlValueNode": 5, ...},
                "target_node_name": "...", "target_kind": "Table",
                "params": {...}, "output": null}}

Other paths get 404, bodies that are not a calculation request get 400 with a
JSON error. Run it on its own (it prints its URL and serves on 127.0.0.1
until Ctrl-C or for --seconds, an hour by default):

    python examples/calculation_service.py --port 0

or start it from Python with start_service(), which serves from a daemon thread.
"""

import argparse
import json
import threading
from collections import Counter
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CALCULATE_PATH = "/calculate/single"
MAX_BODY = 64 * 1024 * 1024  # refuse anything larger rather than buffer it


class BadRequest(Exception):
    pass


def summarize(request: object) -> dict:
    """The summary of one calculation request, or BadRequest."""
    if not isinstance(request, dict):
        raise BadRequest("the body must be a JSON object")
    nodes = request.get("graph_nodes")
    target = request.get("target_node_name")
    params = request.get("params", {})
    output = request.get("output")
    if not isinstance(nodes, list):
        raise BadRequest("graph_nodes must be a list")
    if not isinstance(target, str):
        raise BadRequest("target_node_name must be a string")
    if not isinstance(params, dict):
        raise BadRequest("params must be an object")
    if output is not None and not isinstance(output, str):
        raise BadRequest("output must be a string")

    kinds: Counter[str] = Counter()
    kind_of: dict[str, str] = {}
    for i, item in enumerate(nodes):
        node = item if isinstance(item, dict) else {}
        content = node.get("spec")  # {"type": kind, ...}
        kind = content.get("type") if isinstance(content, dict) else None
        if not isinstance(node.get("name"), str) or not isinstance(kind, str):
            raise BadRequest(f"graph_nodes[{i}] needs a string 'name' and a string 'type' in its content")
        kinds[kind] += 1
        kind_of[node["name"]] = kind
    if target not in kind_of:
        raise BadRequest(f"target node {target!r} is not in graph_nodes")

    return {
        "node_count": len(nodes),
        "nodes_by_kind": dict(sorted(kinds.items())),
        "target_node_name": target,
        "target_kind": kind_of[target],
        "params": params,
        "output": output,
    }


class Handler(BaseHTTPRequestHandler):
    server_version = "QueltExampleService/1.0"
    disable_nagle_algorithm = True  # headers and body are separate writes: send each at once

    def do_POST(self) -> None:
        if self.path.split("?", 1)[0] != CALCULATE_PATH:
            self.send_json(404, {"error": f"no such endpoint: {self.path}"})
            return
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            self.send_json(411, {"error": "a Content-Length is required"})
            return
        if not 0 <= length <= MAX_BODY:
            self.send_json(413, {"error": "request body too large"})
            return
        body = self.rfile.read(length)
        try:
            summary = summarize(json.loads(body))
        except (ValueError, BadRequest) as e:  # JSONDecodeError and bad UTF-8 are ValueErrors
            self.send_json(400, {"error": f"invalid calculation request: {e}"})
            return
        self.send_json(200, {"result": summary})

    def do_GET(self) -> None:
        self.send_json(404, {"error": f"no such endpoint: GET {self.path}"})

    def send_json(self, status: int, payload: dict) -> None:
        data = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, format: str, *args: object) -> None:
        pass  # keep the output of the scripts using it clean


def start_service(host: str = "127.0.0.1", port: int = 0) -> tuple[ThreadingHTTPServer, str]:
    """Starts the service in a daemon thread; returns the server and its base URL.

    Stop it with server.shutdown() and server.server_close().
    """
    server = ThreadingHTTPServer((host, port), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, name="calculation-service", daemon=True).start()
    return server, f"http://{host}:{server.server_port}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--seconds", type=float, default=3600.0, help="stop after this long")
    args = parser.parse_args()
    # Local only: this is an example, not something to expose.
    server, url = start_service("127.0.0.1", args.port)
    print(url, flush=True)
    try:
        threading.Event().wait(args.seconds)
    except KeyboardInterrupt:
        pass
    finally:
        server.shutdown()
        server.server_close()


if __name__ == "__main__":
    main()
