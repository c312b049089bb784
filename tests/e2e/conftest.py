"""Shared fixtures and helpers for the opsgate end-to-end tests.

Every test gets its own working directory; every process a test starts is
stopped by its process id when the test ends.  Servers started here bind
127.0.0.1 on a port chosen by the kernel.  All waits poll with a deadline.
"""

import collections
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

OPSGATE_BIN = os.environ.get("OPSGATE_BIN", "/work/main/build/opsgate")
OPSGATE_TOOLS = os.environ.get("OPSGATE_TOOLS", "/work/main/build/tools")
PUSHGATEWAY_BIN = "/usr/bin/prometheus-pushgateway"

DEFAULT_TIMEOUT = 10.0

# "YYYY/MM/DD HH:MM:SS " in front of every line of the standard logger.
LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")

Response = collections.namedtuple("Response", "status headers body")


# --------------------------------------------------------------------------
# Small helpers


def wait_until(predicate, timeout=DEFAULT_TIMEOUT, interval=0.02, message="condition"):
    """Polls `predicate` until it returns a true value; returns that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {message}")
        time.sleep(interval)


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def can_connect(port, host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(1.0)
        try:
            s.connect((host, port))
            return True
        except OSError:
            return False


def write_config(workdir, text):
    """Writes `text` as ./conf/config.ini of `workdir`; returns its path.

    The file is replaced in one step, so that a running service never loads
    it half written."""
    conf = Path(workdir) / "conf"
    conf.mkdir(parents=True, exist_ok=True)
    path = conf / "config.ini"
    staged = conf / ".config.ini.staged"
    staged.write_text(text, encoding="utf-8")
    os.replace(staged, path)
    return path


def http_request(port, method, path, body=None, headers=None, host="127.0.0.1", timeout=DEFAULT_TIMEOUT):
    """One request on a fresh connection; returns Response(status, headers, body bytes)."""
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return Response(resp.status, resp.headers, resp.read())
    finally:
        conn.close()


def log_messages(stderr_text):
    """The messages of the standard logger's lines, prefix removed.

    Fails when a non-empty line lacks the date-and-time prefix.
    """
    messages = []
    for line in stderr_text.splitlines():
        if not line:
            continue
        assert LOG_PREFIX.match(line), f"log line without date/time prefix: {line!r}"
        messages.append(LOG_PREFIX.sub("", line, count=1))
    return messages


def listening_ports(pid):
    """TCP ports on which process `pid` holds listening sockets (IPv4 and IPv6)."""
    inodes = set()
    fd_dir = f"/proc/{pid}/fd"
    try:
        fds = os.listdir(fd_dir)
    except OSError:
        return set()
    for fd in fds:
        try:
            link = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        m = re.fullmatch(r"socket:\[(\d+)\]", link)
        if m:
            inodes.add(m.group(1))
    ports = set()
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}", encoding="ascii") as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            # fields: sl local_address rem_address st ... uid timeout inode
            if len(fields) > 9 and fields[3] == "0A" and fields[9] in inodes:
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def stop_process(proc, timeout=5.0):
    """Terminates `proc` by its pid, escalating to kill; always reaps it."""
    if proc.poll() is not None:
        return
    try:
        os.kill(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        try:
            os.kill(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(timeout=timeout)


def child_env(env=None):
    merged = dict(os.environ)
    merged.update(env or {})
    return merged


def run_tool(name, *args, cwd, env=None, timeout=60):
    """Runs a test tool from OPSGATE_TOOLS to completion; returns CompletedProcess (text)."""
    tool = os.path.join(OPSGATE_TOOLS, name)
    if not os.access(tool, os.X_OK):
        pytest.fail(f"test tool {tool} is missing; build the project first")
    return subprocess.run(
        [tool, *args],
        cwd=cwd,
        env=child_env(env),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=timeout,
        encoding="utf-8",
        errors="replace",
    )


# --------------------------------------------------------------------------
# The service process


class Opsgate:
    """One opsgate process, started in `workdir`, output captured in files."""

    def __init__(self, workdir, logdir, args=(), env=None):
        self.workdir = Path(workdir)
        self.args = list(args)
        self.port = None
        self.stdout_path = Path(logdir) / "stdout.txt"
        self.stderr_path = Path(logdir) / "stderr.txt"
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [OPSGATE_BIN, *self.args],
                cwd=self.workdir,
                env=child_env(env),
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=err,
            )

    @property
    def pid(self):
        return self.proc.pid

    def stdout_text(self):
        return self.stdout_path.read_bytes().decode("utf-8", errors="replace")

    def stderr_text(self):
        return self.stderr_path.read_bytes().decode("utf-8", errors="replace")

    def describe(self):
        return (f"exit status {self.proc.poll()}\n--- stdout ---\n{self.stdout_text()}"
                f"--- stderr ---\n{self.stderr_text()}")

    def _check_running(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"opsgate exited early\n{self.describe()}")

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"opsgate still running after {timeout}s\n{self.describe()}")

    def wait_listening(self, port, timeout=DEFAULT_TIMEOUT, host="127.0.0.1"):
        """Waits until `port` accepts connections; remembers it for request()."""
        def ready():
            self._check_running()
            return can_connect(port, host)
        wait_until(ready, timeout, message=f"opsgate to listen on {host}:{port}")
        self.port = port
        return port

    def wait_listening_port(self, timeout=DEFAULT_TIMEOUT):
        """Waits until the process listens on some port (found through /proc); returns it."""
        def found():
            self._check_running()
            ports = listening_ports(self.pid)
            return ports if len(ports) == 1 else None
        (port,) = wait_until(found, timeout, message="opsgate to open a listening socket")
        return self.wait_listening(port, timeout)

    def wait_for_stdout(self, substring, timeout=DEFAULT_TIMEOUT, count=1):
        """Waits until `substring` occurs at least `count` times on standard output."""
        wait_until(lambda: self.stdout_text().count(substring) >= count, timeout,
                   message=f"{count} x {substring!r} on stdout; got {self.stdout_text()!r}")
        return self.stdout_text()

    def wait_for_stderr(self, substring, timeout=DEFAULT_TIMEOUT, count=1):
        wait_until(lambda: self.stderr_text().count(substring) >= count, timeout,
                   message=f"{count} x {substring!r} on stderr; got {self.stderr_text()!r}")
        return self.stderr_text()

    def request(self, method, path, body=None, headers=None, host="127.0.0.1", port=None):
        port = port or self.port
        assert port, "no port known yet: call wait_listening first"
        return http_request(port, method, path, body=body, headers=headers, host=host)

    def stop(self):
        stop_process(self.proc)


# --------------------------------------------------------------------------
# Fixtures


@pytest.fixture
def workdir(tmp_path):
    """The working directory of the processes of one test (real path, created)."""
    path = Path(os.path.realpath(tmp_path)) / "work"
    path.mkdir()
    return path


@pytest.fixture
def start_opsgate(workdir, tmp_path):
    """Factory: start_opsgate(*args, env=None, cwd=workdir) -> Opsgate.

    Every process started is stopped when the test ends.
    """
    if not os.access(OPSGATE_BIN, os.X_OK):
        pytest.fail(f"opsgate binary {OPSGATE_BIN} is missing; build the project first")
    started = []

    def start(*args, env=None, cwd=None):
        logdir = tmp_path / f"opsgate-{len(started)}"
        logdir.mkdir()
        proc = Opsgate(cwd or workdir, logdir, args=args, env=env)
        started.append(proc)
        return proc

    yield start
    for proc in started:
        proc.stop()


@pytest.fixture
def served(workdir, start_opsgate):
    """A running opsgate with a minimal configuration, listening on its port."""
    port = free_port()
    write_config(workdir, f"[global]\nserviceport = {port}\n")
    proc = start_opsgate()
    proc.wait_listening(port)
    return proc


class Pushgateway:
    """A real Pushgateway on 127.0.0.1 with its own persistence file."""

    def __init__(self, datadir):
        self.port = free_port()
        self.address = f"127.0.0.1:{self.port}"
        self.url = f"http://{self.address}"
        self.log_path = Path(datadir) / "pushgateway.log"
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                [PUSHGATEWAY_BIN,
                 f"--web.listen-address={self.address}",
                 f"--persistence.file={Path(datadir) / 'pg.data'}"],
                cwd=datadir, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            )

    def _ready(self):
        if self.proc.poll() is not None:
            raise AssertionError("pushgateway exited early:\n" + self.log_path.read_text(errors="replace"))
        try:
            with urllib.request.urlopen(self.url + "/-/ready", timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    def wait_ready(self, timeout=DEFAULT_TIMEOUT):
        wait_until(self._ready, timeout, message="pushgateway to become ready")

    def groups(self):
        with urllib.request.urlopen(self.url + "/api/v1/metrics", timeout=DEFAULT_TIMEOUT) as r:
            return json.load(r)["data"]

    def job_samples(self, job):
        """The pushed samples of `job` as a set of (name, sorted labels, value).

        The job and instance labels and the gateway's own push-time series are left out.
        """
        skip = {"labels", "last_push_successful", "push_time_seconds", "push_failure_time_seconds"}
        samples = set()
        for group in self.groups():
            if group.get("labels", {}).get("job") != job:
                continue
            for name, family in group.items():
                if name in skip or not isinstance(family, dict):
                    continue
                for metric in family.get("metrics", []):
                    labels = {k: v for k, v in metric.get("labels", {}).items()
                              if k not in ("job", "instance")}
                    samples.add((name, tuple(sorted(labels.items())), float(metric["value"])))
        return samples

    def stop(self):
        stop_process(self.proc)


@pytest.fixture
def pushgateway(tmp_path):
    if not os.access(PUSHGATEWAY_BIN, os.X_OK):
        pytest.skip(f"{PUSHGATEWAY_BIN} is not installed")
    datadir = tmp_path / "pushgateway"
    datadir.mkdir()
    gateway = Pushgateway(datadir)
    try:
        gateway.wait_ready()
        yield gateway
    finally:
        gateway.stop()


@pytest.fixture
def empty_path_dir(tmp_path):
    """An empty directory, to be used as PATH so that no program is found."""
    path = tmp_path / "empty-path"
    path.mkdir()
    return path


def require_curl():
    if shutil.which("curl") is None:
        pytest.skip("curl is not installed")
