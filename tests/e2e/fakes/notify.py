"""A fake notification interface: records every request and answers with a
status chosen by the test."""

import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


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

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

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
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)
