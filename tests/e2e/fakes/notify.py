"""A fake notification interface: records every request and answers with a
status chosen by the test."""

import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

from fakes.loopback import LoopbackServer


class Notice:
    """One recorded request."""

    def __init__(self, method, target):
        self.method = method
        self.target = target
        self.path, _, self.raw_query = target.partition("?")
        self.params = urllib.parse.parse_qs(self.raw_query, keep_blank_values=True)


class FakeNotify:
    def __init__(self, status=200):
        self.status = status
        self._lock = threading.Lock()
        self._notices = []
        fake = self

        class Handler(BaseHTTPRequestHandler):
            def _record(self):
                with fake._lock:
                    fake._notices.append(Notice(self.command, self.path))
                body = b"ok"
                self.send_response(fake.status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = _record
            do_POST = _record

            def log_message(self, *args):
                pass

        self._http = LoopbackServer(Handler)
        self.port = self._http.port
        self.url = self._http.url

    def notices(self):
        with self._lock:
            return list(self._notices)

    def wait_for(self, count, timeout=30.0):
        """Waits until `count` requests have arrived; returns them all."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.notices()
            if len(got) >= count:
                return got
            if time.monotonic() >= deadline:
                raise AssertionError(f"timed out waiting for {count} notification(s); got {len(got)}")
            time.sleep(0.02)

    def stop(self):
        self._http.stop()
