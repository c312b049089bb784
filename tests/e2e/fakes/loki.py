"""A small Loki for the tests: the push and range-query endpoints.

POST /loki/api/v1/push takes the JSON push format, drops labels whose value
is empty, refuses a stream left without labels (or a body of another shape)
with status 400 and a text, and answers 204 otherwise.

GET /loki/api/v1/query_range applies the stream selector (name="value"
matchers), the |~ and !~ line filters as regular expressions, start
(inclusive) and end (exclusive) in nanoseconds, limit (default 100) and the
default direction (newest first), and answers with the streams result.

Every request is recorded, so a test can see exactly what arrived.
"""

import collections
import json
import re
import threading
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit

from fakes.loopback import LoopbackServer

Request = collections.namedtuple("Request", "method path query body headers")

_SELECTOR = re.compile(r"^\s*\{(?P<matchers>[^{}]*)\}(?P<pipeline>.*)$", re.S)
_MATCHER = re.compile(r'\s*([A-Za-z_][A-Za-z0-9_]*)\s*=\s*"((?:[^"\\]|\\.)*)"\s*(,|$)', re.S)
_FILTER = re.compile(r'\s*(\|~|!~)\s*(`[^`]*`|"(?:[^"\\]|\\.)*")', re.S)


class QueryError(Exception):
    pass


def _unquote(text):
    if text.startswith("`"):
        return text[1:-1]
    return json.loads(text)


def parse_logql(query):
    """(matchers dict, [(op, compiled regex)]) of a log query, or QueryError."""
    m = _SELECTOR.match(query)
    if not m:
        raise QueryError(f"parse error : syntax error in {query!r}")
    matchers = {}
    rest = m.group("matchers")
    pos = 0
    while pos < len(rest) and rest[pos:].strip():
        mm = _MATCHER.match(rest, pos)
        if not mm:
            raise QueryError(f"parse error : bad matcher at {rest[pos:]!r}")
        matchers[mm.group(1)] = json.loads('"' + mm.group(2) + '"')
        pos = mm.end()
    if not any(matchers.values()):
        raise QueryError("parse error : queries require at least one regexp or equality matcher "
                         "that does not have an empty-compatible value")
    filters = []
    pipeline = m.group("pipeline")
    pos = 0
    while pos < len(pipeline) and pipeline[pos:].strip():
        fm = _FILTER.match(pipeline, pos)
        if not fm:
            raise QueryError(f"parse error : bad line filter at {pipeline[pos:]!r}")
        try:
            filters.append((fm.group(1), re.compile(_unquote(fm.group(2)))))
        except re.error as e:
            raise QueryError(f"parse error : invalid regex: {e}")
        pos = fm.end()
    return matchers, filters


class FakeLoki:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        # frozenset of label pairs -> list of (ns, line)
        self.entries = collections.defaultdict(list)
        # Queries from this index on (0-based) are answered by closing the
        # connection without a reply; None: never.
        self.drop_queries_from = None
        # (status, text): every query is answered with it instead.
        self.query_answer = None
        # True: every query is answered with a body shorter than announced.
        self.cut_queries_short = False
        self.query_count = 0

        fake = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _record(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                split = urlsplit(self.path)
                query = {k: v[0] for k, v in parse_qs(split.query, keep_blank_values=True).items()}
                req = Request(self.command, split.path, query, body, dict(self.headers))
                with fake.lock:
                    fake.requests.append(req)
                return req

            def _answer(self, status, body, content_type="text/plain; charset=utf-8"):
                data = body.encode("utf-8") if isinstance(body, str) else body
                self.send_response(status)
                if data:
                    self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                req = self._record()
                if req.path != "/loki/api/v1/push":
                    return self._answer(404, "404 page not found\n")
                status, text = fake._push(req)
                self._answer(status, text)

            def do_GET(self):
                req = self._record()
                if req.path != "/loki/api/v1/query_range":
                    return self._answer(404, "404 page not found\n")
                with fake.lock:
                    index = fake.query_count
                    fake.query_count += 1
                if fake.drop_queries_from is not None and index >= fake.drop_queries_from:
                    self.close_connection = True
                    return
                if fake.cut_queries_short:
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", "1000")
                    self.end_headers()
                    self.wfile.write(b'{"status":"success","data":')
                    self.wfile.flush()
                    self.close_connection = True
                    return
                if fake.query_answer is not None:
                    return self._answer(*fake.query_answer)
                status, body = fake._query(req.query)
                if status == 200:
                    self._answer(200, json.dumps(body), "application/json; charset=UTF-8")
                else:
                    self._answer(status, body)

        self._http = LoopbackServer(Handler)
        self.port = self._http.port
        self.address = self._http.address

    # -- test side -------------------------------------------------------

    def add(self, labels, ns, line):
        """Stores one entry as if it had been pushed."""
        with self.lock:
            self.entries[frozenset(labels.items())].append((int(ns), line))

    def pushes(self):
        with self.lock:
            return [r for r in self.requests if r.path == "/loki/api/v1/push"]

    def queries(self):
        with self.lock:
            return [r.query for r in self.requests if r.path == "/loki/api/v1/query_range"]

    def streams(self):
        """{labels dict as sorted tuple: [(ns, line), ...]} of everything stored."""
        with self.lock:
            return {tuple(sorted(k)): list(v) for k, v in self.entries.items()}

    def stop(self):
        self._http.stop()

    # -- Loki side -------------------------------------------------------

    def _push(self, req):
        if not req.headers.get("Content-Type", "").startswith("application/json"):
            return 400, "loghttp: unsupported content type for a push request\n"
        try:
            doc = json.loads(req.body)
            streams = doc["streams"]
            parsed = []
            for s in streams:
                labels = {str(k): v for k, v in s["stream"].items()}
                if not all(isinstance(v, str) for v in labels.values()):
                    raise ValueError("label values must be strings")
                values = [(int(ts), line) for ts, line in s["values"]]
                if not all(isinstance(line, str) for _, line in values):
                    raise ValueError("lines must be strings")
                parsed.append(({k: v for k, v in labels.items() if v != ""}, values))
        except (ValueError, KeyError, TypeError, AttributeError) as e:
            return 400, f"loghttp: error parsing push request: {e}\n"
        for labels, _ in parsed:
            if not labels:
                return 400, "error at least one label pair is required per stream\n"
        with self.lock:
            for labels, values in parsed:
                self.entries[frozenset(labels.items())].extend(values)
        return 204, ""

    def _query(self, params):
        try:
            matchers, filters = parse_logql(params.get("query", ""))
            start = int(params["start"])
            end = int(params["end"])
            limit = int(params.get("limit") or 100)
        except QueryError as e:
            return 400, str(e) + "\n"
        except (KeyError, ValueError) as e:
            return 400, f"invalid parameter: {e}\n"
        if params.get("direction", "backward") not in ("backward", "forward"):
            return 400, "invalid direction\n"
        found = []
        with self.lock:
            for key, values in self.entries.items():
                labels = dict(key)
                if any(labels.get(k) != v for k, v in matchers.items()):
                    continue
                for ns, line in values:
                    if not start <= ns < end:
                        continue
                    if all((op == "|~") == bool(rx.search(line)) for op, rx in filters):
                        found.append((ns, line, key))
        backward = params.get("direction", "backward") == "backward"
        found.sort(key=lambda e: e[0], reverse=backward)
        found = found[:limit]
        result = []
        by_stream = {}
        for ns, line, key in found:
            if key not in by_stream:
                by_stream[key] = {"stream": dict(key), "values": []}
                result.append(by_stream[key])
            by_stream[key]["values"].append([str(ns), line])
        stats = {"summary": {"bytesProcessedPerSecond": 0, "linesProcessedPerSecond": 0,
                             "totalBytesProcessed": 0, "totalLinesProcessed": len(found),
                             "execTime": 0.001},
                 "querier": {"store": {"totalChunksRef": 0}},
                 "ingester": {"totalReached": 1, "totalLinesSent": len(found)}}
        return 200, {"status": "success",
                     "data": {"resultType": "streams", "result": result, "stats": stats}}
