"""A fake Consul agent on 127.0.0.1: the parts of its HTTP API that opsgate uses.

- PUT /v1/agent/service/register: the body must be one JSON object, else
  400 and a text starting "Request decode failed"; the service is kept under
  its id (member "ID" in any letter case) and the answer is 200, empty.
- PUT /v1/agent/service/deregister/<id>: 200, empty, for a known id (it is
  forgotten); 404 and a text for an unknown one.
- PUT and DELETE /v1/kv/<key>: store (the raw body) or delete the entry and
  answer "true" (or `kv_reply`, when a test sets one).

Every request is recorded: method, raw path, raw query, body. A service id
in `drop_ids` has its registration answered by closing the connection.
"""

import collections
import json
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler

from fakes.loopback import LoopbackServer

Request = collections.namedtuple("Request", "method path query body")

REGISTER = "/v1/agent/service/register"
DEREGISTER = "/v1/agent/service/deregister/"
KV = "/v1/kv/"


class FakeConsulAgent:
    def __init__(self, services=()):
        self.services = {sid: {} for sid in services}  # service id -> registered document
        self.kv = {}  # key -> raw value
        self.kv_reply = b"true"
        self.drop_ids = set()
        self._requests = []
        self._lock = threading.Lock()
        fake = self

        class Handler(BaseHTTPRequestHandler):
            def do_PUT(self):
                fake._handle(self)

            def do_DELETE(self):
                fake._handle(self)

            def do_GET(self):
                fake._handle(self)

            def do_POST(self):
                fake._handle(self)

            def log_message(self, *args):
                pass

        self._http = LoopbackServer(Handler)
        self.port = self._http.port
        self.address = self._http.address

    def requests(self):
        with self._lock:
            return list(self._requests)

    def stop(self):
        self._http.stop()

    def _handle(self, req):
        path, _, query = req.path.partition("?")
        body = req.rfile.read(int(req.headers.get("Content-Length") or 0))
        with self._lock:
            self._requests.append(Request(req.command, path, query, body))
            status, text = self._answer(req.command, path, body)
        if status is None:
            req.close_connection = True
            return
        req.send_response(status)
        req.send_header("Content-Type", "text/plain; charset=utf-8")
        req.send_header("Content-Length", str(len(text)))
        req.end_headers()
        req.wfile.write(text)

    def _answer(self, method, path, body):
        """(status, body bytes); status None closes the connection unanswered."""
        if path == REGISTER and method == "PUT":
            try:
                doc = json.loads(body.decode("utf-8", errors="replace"))
                if not isinstance(doc, dict):
                    raise ValueError(f"expected an object, got {type(doc).__name__}")
            except ValueError as err:
                return 400, f"Request decode failed: {err}".encode()
            sid = next((v for k, v in doc.items() if k.lower() == "id"), "")
            if sid in self.drop_ids:
                return None, b""
            self.services[sid] = doc
            return 200, b""
        if path.startswith(DEREGISTER) and method == "PUT":
            sid = urllib.parse.unquote(path[len(DEREGISTER):])
            if sid not in self.services:
                return 404, f'Unknown service ID "{sid}". Ensure that the service ID is passed.'.encode()
            del self.services[sid]
            return 200, b""
        if path.startswith(KV) and method in ("PUT", "DELETE"):
            key = urllib.parse.unquote(path[len(KV):])
            if method == "PUT":
                self.kv[key] = body
            else:
                self.kv.pop(key, None)
            return 200, self.kv_reply
        return 404, b"404 page not found"
