"""A fake DingTalk custom-robot service on 127.0.0.1 (the real one is outside
this network).

It checks each request as the real service does: the robot named by
`access_token` must exist, `timestamp` must be within an hour of now, and
`sign` must equal the Base64 of the HMAC-SHA256, keyed with the robot's own
secret, over the timestamp, a line feed and the secret (query values decoded
first, so a "+" sent unencoded reads as a blank and fails).  Every request is
recorded; accepted ones are answered with {"errcode":0,"errmsg":"ok"} unless a
reply was set for the robot's token.
"""

import base64
import dataclasses
import hashlib
import hmac
import json
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

from fakes.loopback import LoopbackServer

MAX_SKEW_MS = 3600 * 1000
OK_REPLY = b'{"errcode":0,"errmsg":"ok"}'

# Reply action: close the connection without answering.
DROP = "drop"


def robot_sign(timestamp, secret):
    digest = hmac.new(secret.encode(), f"{timestamp}\n{secret}".encode(), hashlib.sha256).digest()
    return base64.b64encode(digest).decode()


@dataclasses.dataclass
class Reply:
    body: bytes
    status: int = 200
    content_type: str = "application/json"


@dataclasses.dataclass
class Received:
    token: str
    timestamp: str
    sign: str
    raw_query: str
    query_names: list
    content_type: str
    raw_body: bytes
    content: object  # the message text, or None when the body holds none
    refusal: object  # why the request was refused, or None when accepted


class DingtalkRobot:
    def __init__(self, robots):
        """`robots`: access token -> secret."""
        self.robots = dict(robots)
        self.replies = {}  # access token -> Reply or DROP
        self._received = []
        self._lock = threading.Lock()
        fake = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                fake._handle(self)

            def do_GET(self):
                self.send_error(404)

            def log_message(self, *args):
                pass

        self._http = LoopbackServer(Handler)
        self.port = self._http.port
        self.url = self._http.url

    def received(self):
        with self._lock:
            return list(self._received)

    def stop(self):
        self._http.stop()

    def _check(self, token, timestamp, sign, content_type, content):
        if token not in self.robots:
            return 300001, "token is not exist"
        if not timestamp.isdigit() or abs(time.time() * 1000 - int(timestamp)) > MAX_SKEW_MS:
            return 310000, "timestamp is not in the valid range"
        if not hmac.compare_digest(sign, robot_sign(timestamp, self.robots[token])):
            return 310000, "sign not match"
        if not content_type.startswith("application/json"):
            return 43004, "invalid content type"
        if content is None:
            return 40035, "missing text content"
        return None

    def _handle(self, req):
        path, _, raw_query = req.path.partition("?")
        raw_body = req.rfile.read(int(req.headers.get("Content-Length") or 0))
        if path != "/robot/send":
            req.send_error(404)
            return
        pairs = urllib.parse.parse_qsl(raw_query, keep_blank_values=True)
        query = dict(pairs)
        content_type = req.headers.get("Content-Type", "")
        try:
            message = json.loads(raw_body)
            content = message["text"]["content"] if message.get("msgtype") == "text" else None
        except (ValueError, KeyError, TypeError, AttributeError):
            content = None
        token = query.get("access_token", "")
        refusal = self._check(token, query.get("timestamp", ""), query.get("sign", ""), content_type, content)
        with self._lock:
            self._received.append(Received(
                token=token, timestamp=query.get("timestamp", ""), sign=query.get("sign", ""),
                raw_query=raw_query, query_names=[name for name, _ in pairs], content_type=content_type,
                raw_body=raw_body, content=content, refusal=refusal and refusal[1]))
        if refusal:
            reply = Reply(json.dumps({"errcode": refusal[0], "errmsg": refusal[1]}).encode())
        else:
            reply = self.replies.get(token, Reply(OK_REPLY))
        if reply == DROP:
            req.close_connection = True
            return
        req.send_response(reply.status)
        req.send_header("Content-Type", reply.content_type)
        req.send_header("Content-Length", str(len(reply.body)))
        req.end_headers()
        req.wfile.write(reply.body)
