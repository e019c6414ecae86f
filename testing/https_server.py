#!/usr/bin/env python3
"""Stand-in HTTPS server for tests and local runs.

Serves HTTPS on 127.0.0.1 with a self-signed certificate made at start
(openssl). With --reporting-routes, /api/registry, /api/event,
/api/arm-state and /health answer as a quiet reporting server does until
routes.json says otherwise; without it every path not in routes.json is a
404. Everything lives in one state directory:

  cert.pem, key.pem   the certificate (trust cert.pem through SSL_CERT_FILE)
  port                the listening port, written once the server is ready
  routes.json         {path: {"status": int, "body": latin-1 text, "mode": m,
                      "cycle": [latin-1 text, ...]}} re-read on every request;
                      mode "answer", "hang" (accept and never answer) or "cut"
                      (announce the whole body, send half of it, close); a
                      non-empty cycle is served in turn instead of the body
  requests.jsonl      one JSON line per request received: method, path,
                      headers, body (latin-1 text)

usage: https_server.py STATE_DIR [--port N] [--alt-names NAMES] [--reporting-routes]
  NAMES is the certificate's subjectAltName (default IP:127.0.0.1,DNS:localhost)
"""

import argparse
import json
import os
import ssl
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REPORTING_ROUTES = {
    "/health": {"status": 200, "body": '{"status": "ok"}', "mode": "answer"},
    "/api/event": {"status": 200, "body": '{"ok": true}', "mode": "answer"},
    "/api/arm-state": {"status": 200, "body": '{"level": "monitor"}', "mode": "answer"},
    "/api/registry": {"status": 404, "body": '{"error": "no registry"}', "mode": "answer"},
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("state")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--alt-names", default="IP:127.0.0.1,DNS:localhost")
    parser.add_argument("--reporting-routes", action="store_true")
    args = parser.parse_args()
    state = args.state
    defaults = REPORTING_ROUTES if args.reporting_routes else {}
    cert = os.path.join(state, "cert.pem")
    key = os.path.join(state, "key.pem")
    if not os.path.exists(cert):
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
             "-days", "2", "-subj", "/CN=bastrel test",
             "-addext", "subjectAltName=" + args.alt_names],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    routes_file = os.path.join(state, "routes.json")
    if not os.path.exists(routes_file):
        with open(routes_file, "w") as f:
            json.dump({}, f)
    lock = threading.Lock()
    served = {}

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            with lock:
                with open(os.path.join(state, "requests.jsonl"), "a") as f:
                    f.write(json.dumps({"method": self.command, "path": self.path,
                                        "headers": list(self.headers.items()),
                                        "body": body.decode("latin-1")}) + "\n")
            try:
                with open(routes_file) as f:
                    routes = json.load(f)
            except (OSError, ValueError):
                routes = {}
            path = self.path.split("?")[0]
            route = routes.get(path) or defaults.get(path) or \
                {"status": 404, "body": "", "mode": "answer"}
            if route.get("mode") == "hang":
                time.sleep(3600)
                return
            text = route.get("body", "")
            if route.get("cycle"):
                with lock:
                    n = served.get(path, 0)
                    served[path] = n + 1
                text = route["cycle"][n % len(route["cycle"])]
            data = text.encode("latin-1")
            self.send_response(route.get("status", 200))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if route.get("mode") == "cut":
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                self.close_connection = True
                return
            self.wfile.write(data)

        do_GET = handle_any
        do_POST = handle_any

    class Server(ThreadingHTTPServer):
        def handle_error(self, request, client_address):
            pass  # refused handshakes and dropped clients are what some tests do

    server = Server(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                    do_handshake_on_connect=False)
    tmp = os.path.join(state, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, os.path.join(state, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
