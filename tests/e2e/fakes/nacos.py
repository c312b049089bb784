"""A fake Nacos naming service: the catalogue query only.

Each test sets, per service name, what the catalogue answers: a catalogue, any
body with any status, a body cut short, or a dropped connection. Every query is
recorded.  A service can be held: its answers wait until the test releases it.
"""

import json
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler

from fakes.loopback import LoopbackServer

CATALOGUE_PATH = "/nacos/v1/ns/catalog/services"
NAME_PREFIX = "providers.*"
HOLD_LIMIT = 30.0  # seconds a held answer waits at most


def catalogue(providers, count=None):
    """A catalogue body: `providers` is a list of (name, healthy count)."""
    entries = [{"name": name, "groupName": "DEFAULT_GROUP", "clusterCount": 1,
                "ipCount": healthy + 1, "healthyInstanceCount": healthy, "triggerFlag": "false"}
               for name, healthy in providers]
    return json.dumps({"count": len(entries) if count is None else count, "serviceList": entries})


class Query:
    """One recorded catalogue query."""

    def __init__(self, path, raw_query):
        self.path = path
        self.raw_query = raw_query
        self.params = urllib.parse.parse_qs(raw_query, keep_blank_values=True)
        names = self.params.get("serviceNameParam", [""])
        self.service = names[0][len(NAME_PREFIX):] if names[0].startswith(NAME_PREFIX) else None


class FakeNacos:
    def __init__(self):
        self._lock = threading.Lock()
        self._answers = {}
        self._holds = {}
        self._queries = []
        fake = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                fake._serve(self)

            def log_message(self, *args):
                pass

        self._http = LoopbackServer(Handler)
        self.port = self._http.port

    # -- what the catalogue answers

    def set_catalogue(self, service, providers, count=None):
        self.set_answer(service, 200, catalogue(providers, count))

    def set_answer(self, service, status, body, content_type="application/json"):
        with self._lock:
            self._answers[service] = ("answer", status, body, content_type)

    def set_cut_short(self, service):
        """Announces a longer body than it sends, then closes."""
        with self._lock:
            self._answers[service] = ("short",)

    def set_dropped(self, service):
        """Closes the connection without any answer."""
        with self._lock:
            self._answers[service] = ("drop",)

    def hold(self, service):
        """Holds the answers for `service` until release(service)."""
        with self._lock:
            self._holds[service] = threading.Event()

    def release(self, service):
        with self._lock:
            event = self._holds.pop(service, None)
        if event:
            event.set()

    # -- what was asked

    def queries(self):
        with self._lock:
            return list(self._queries)

    def services_asked(self):
        return [q.service for q in self.queries()]

    def stop(self):
        with self._lock:
            holds = list(self._holds.values())
            self._holds.clear()
        for event in holds:
            event.set()
        self._http.stop()

    # -- serving

    def _serve(self, handler):
        path, _, raw_query = handler.path.partition("?")
        query = Query(path, raw_query)
        with self._lock:
            self._queries.append(query)
            hold = self._holds.get(query.service)
            answer = self._answers.get(query.service)
        if hold:
            hold.wait(HOLD_LIMIT)
        if path != CATALOGUE_PATH or answer is None:
            answer = ("answer", 404, "service not found", "text/plain")
        if answer[0] == "drop":
            handler.close_connection = True
            return
        if answer[0] == "short":
            handler.send_response(200)
            handler.send_header("Content-Type", "application/json")
            handler.send_header("Content-Length", "1000")
            handler.end_headers()
            handler.wfile.write(b'{"count":1,"serviceList":[')
            handler.wfile.flush()
            handler.close_connection = True
            return
        _, status, body, content_type = answer
        data = body.encode("utf-8")
        handler.send_response(status)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)
