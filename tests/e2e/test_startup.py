"""Start-up of opsgate: flags, configuration loading and watching, and the
behaviour of its HTTP front while no endpoint is registered."""

import http.client
import os
import re
import resource
import socket

import pytest

from conftest import DEFAULT_TIMEOUT, LOG_PREFIX, free_port, http_request, listening_ports, write_config

NOT_FOUND_BODY = b"404 page not found\n"
TEXT_PLAIN = "text/plain; charset=utf-8"

# Each flag with the usage text that the listing shows for it.
FLAG_USAGE = {
    "istask": "-istask false;-istask true",
    "project": "-project qaverrorserverlogtopg",
    "operate": "-operate qavserverlogtopg;-operate qavservertypelogtopg",
    "logtype": "-logtype ERROR;-logtype INFO",
}


def assert_not_found(resp, head=False):
    assert resp.status == 404
    assert resp.headers.get("Content-Type") == TEXT_PLAIN
    assert resp.body == (b"" if head else NOT_FOUND_BODY)


def assert_usage(text):
    for flag, usage in FLAG_USAGE.items():
        assert re.search(rf"-{flag}\b", text), f"usage lacks -{flag}: {text!r}"
        assert usage in text, f"usage lacks {usage!r}: {text!r}"


# --------------------------------------------------------------------------
# Flags


@pytest.mark.parametrize("args", [
    ["-istask", "true", "-project", "x"],
    ["-operate=qavservertypelogtopg", "--logtype", "INFO"],
    ["--istask=false", "-logtype=ERROR", "-project", "p", "-operate", "o"],
    # Parsing stops at the first argument that is not a flag.
    ["-istask", "true", "positional", "-foo", "-bar"],
], ids=["space", "equals-and-double-dash", "all-four", "stops-at-positional"])
def test_accepted_flags_keep_serving(workdir, start_opsgate, args):
    port = free_port()
    write_config(workdir, f"[global]\nserviceport = {port}\n")
    proc = start_opsgate(*args)
    proc.wait_listening(port)
    assert_not_found(proc.request("GET", "/anything"))
    assert proc.proc.poll() is None
    assert proc.stdout_text() == ""
    assert proc.stderr_text() == ""


@pytest.mark.parametrize("args, named", [
    (["-foo"], "foo"),
    (["-istask", "true", "--undefined=1"], "undefined"),
    (["-istask"], "istask"),
    (["-project", "x", "--logtype"], "logtype"),
], ids=["unknown", "unknown-after-good", "missing-value", "missing-value-last"])
def test_bad_flags_exit_2_with_error_and_usage(workdir, start_opsgate, args, named):
    port = free_port()
    write_config(workdir, f"[global]\nserviceport = {port}\n")
    proc = start_opsgate(*args)
    assert proc.wait_exit() == 2
    err = proc.stderr_text()
    assert proc.stdout_text() == ""
    first_line = err.splitlines()[0]
    assert named in first_line, f"error line does not name the flag: {err!r}"
    assert_usage(err)
    assert not listening_ports(proc.pid)


@pytest.mark.parametrize("flag", ["-h", "-help", "--h", "--help"])
def test_help_prints_usage_and_exits_0(workdir, start_opsgate, flag):
    port = free_port()
    write_config(workdir, f"[global]\nserviceport = {port}\n")
    proc = start_opsgate(flag)
    assert proc.wait_exit() == 0
    assert proc.stderr_text() == ""
    out = proc.stdout_text()
    assert_usage(out)
    assert "找不到配置文件" not in out and "配置文件出错" not in out


# --------------------------------------------------------------------------
# Configuration at start-up


def test_without_config_file_serves_on_system_chosen_port(start_opsgate):
    proc = start_opsgate()
    port = proc.wait_listening_port()
    assert proc.stdout_text().splitlines() == ["找不到配置文件.."]
    err_lines = proc.stderr_text().splitlines()
    assert any(LOG_PREFIX.match(line) and LOG_PREFIX.sub("", line).startswith("error: ")
               and len(LOG_PREFIX.sub("", line)) > len("error: ") for line in err_lines), err_lines
    assert_not_found(proc.request("GET", "/registereditem_not_here"))
    assert_not_found(http_request(port, "GET", "/"))


@pytest.mark.parametrize("broken_line", [
    "this line has no separator",
    "[unclosed section",
])
def test_malformed_config_gives_empty_store_and_still_serves(workdir, start_opsgate, broken_line):
    configured = free_port()
    path = write_config(workdir, f"[global]\nserviceport = {configured}\n{broken_line}\n")
    proc = start_opsgate()
    port = proc.wait_listening_port()
    # The store is empty, so the configured port is not used.
    assert port != configured
    assert configured not in listening_ports(proc.pid)
    assert proc.stdout_text().splitlines() == ["配置文件出错.."]
    assert_not_found(proc.request("GET", "/x"))

    # The watch runs all the same: a corrected file is noticed.
    path.write_text(f"[global]\nserviceport = {configured}\n", encoding="utf-8")
    proc.wait_for_stdout(f"Config file changed: {path}\n")


# --------------------------------------------------------------------------
# Configuration watch


def changed_lines(proc):
    return [l for l in proc.stdout_text().splitlines() if l.startswith("Config file changed:")]


def test_config_edits_are_reported(workdir, start_opsgate):
    port = free_port()
    path = write_config(workdir, f"[global]\nserviceport = {port}\n")
    proc = start_opsgate()
    proc.wait_listening(port)
    assert proc.stdout_text() == ""
    expected = f"Config file changed: {workdir}/conf/config.ini"

    # Another file in the same folder changes first: it is not reported.
    (workdir / "conf" / "other.ini").write_text("[x]\na = 1\n", encoding="utf-8")

    # Rewritten in place.
    path.write_text(f"[global]\nserviceport = {port}\nconsulipport = 127.0.0.1:1\n", encoding="utf-8")
    proc.wait_for_stdout(expected + "\n")
    after_write = changed_lines(proc)
    assert after_write and all(line == expected for line in after_write), proc.stdout_text()

    # Written to a temporary file and renamed onto the name.
    tmp = workdir / "conf" / "config.ini.tmp"
    tmp.write_text(f"[global]\nserviceport = {port}\nconsulipport = 127.0.0.1:2\n", encoding="utf-8")
    os.replace(tmp, path)
    proc.wait_for_stdout(expected + "\n", count=len(after_write) + 1)
    lines = changed_lines(proc)
    assert all(line == expected for line in lines), proc.stdout_text()
    assert proc.stdout_text() == "".join(line + "\n" for line in lines)

    # A broken edit is reported as well, and the service keeps serving.
    count = len(lines)
    path.write_text("no separator here\n", encoding="utf-8")
    proc.wait_for_stdout(expected + "\n", count=count + 1)
    proc.wait_for_stderr("error reading config file: ")
    assert_not_found(proc.request("GET", "/after-reload"))


# --------------------------------------------------------------------------
# HTTP front


@pytest.mark.parametrize("path", [
    "/",
    "/nothing",
    "/nothing/",
    "/nothing?x=1&y=2",
    "/RegisteredItem",
    "/REGISTEREDITEM",
    "/RegisteredItems?a=b",
    "/UpdateNacosProducerMonitor",
    "/%E4%B8%AD%E6%96%87",
])
def test_unknown_path_gets_404(served, path):
    assert_not_found(served.request("GET", path))


@pytest.mark.parametrize("path, location", [
    ("//a", "/a"),
    ("/a//b", "/a/b"),
    ("/a///b/", "/a/b/"),
    ("/a/./b", "/a/b"),
    ("/./a", "/a"),
    ("/a/../b", "/b"),
    ("/../a", "/a"),
    ("/a/b/../../c/", "/c/"),
    ("/a//b?x=1&y=2", "/a/b?x=1&y=2"),
    ("/a/../RegisteredItem?q=%20v", "/RegisteredItem?q=%20v"),
])
def test_unclean_path_redirects_to_clean_form(served, path, location):
    resp = served.request("GET", path)
    assert resp.status == 301, (path, resp)
    assert resp.headers.get("Location") == location


@pytest.mark.parametrize("method", ["GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "BREW", "X-CUSTOM"])
def test_any_method_reaches_routing(served, method):
    body = b'{"a":1}' if method in ("POST", "PUT", "PATCH", "BREW") else None
    assert_not_found(served.request(method, "/unregistered", body=body))
    # An unclean path is redirected whatever the method.
    resp = served.request(method, "/a//b", body=body)
    assert resp.status == 301 and resp.headers.get("Location") == "/a/b"


def test_head_gets_404_without_body(served):
    assert_not_found(served.request("HEAD", "/unregistered"), head=True)


def test_keep_alive_serves_several_requests_on_one_connection(served):
    conn = http.client.HTTPConnection("127.0.0.1", served.port, timeout=DEFAULT_TIMEOUT)
    try:
        sock = None
        for i, (method, path, body) in enumerate([
            ("GET", "/one", None),
            ("POST", "/two", b"x" * 5000),
            ("BREW", "/three?q=1", None),
            ("GET", "/a//b", None),
            ("HEAD", "/four", None),
            ("GET", "/five", None),
        ]):
            conn.request(method, path, body=body)
            resp = conn.getresponse()
            data = resp.read()
            if path == "/a//b":
                assert resp.status == 301
            else:
                assert resp.status == 404
                assert data == (b"" if method == "HEAD" else NOT_FOUND_BODY)
            assert not resp.will_close, f"server closed the connection after request {i}"
            if sock is None:
                sock = conn.sock
            assert conn.sock is sock, f"a new connection was opened for request {i}"
    finally:
        conn.close()


def read_until_closed(sock, timeout=DEFAULT_TIMEOUT):
    sock.settimeout(timeout)
    chunks = []
    while True:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            raise AssertionError(f"connection not closed; got {b''.join(chunks)!r}")
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


@pytest.mark.parametrize("request_line", [
    b"NONSENSE\r\n\r\n",
    b"GET / NOT-HTTP/1.1\r\n\r\n",
])
def test_malformed_request_line_gets_400_and_close(served, request_line):
    # A healthy keep-alive connection opened before the bad one.
    healthy = http.client.HTTPConnection("127.0.0.1", served.port, timeout=DEFAULT_TIMEOUT)
    try:
        healthy.request("GET", "/before")
        assert healthy.getresponse().read() == NOT_FOUND_BODY

        with socket.create_connection(("127.0.0.1", served.port), timeout=DEFAULT_TIMEOUT) as bad:
            # The valid request after the bad line must never be answered.
            bad.sendall(request_line + b"GET /after HTTP/1.1\r\nHost: x\r\n\r\n")
            reply = read_until_closed(bad)
        assert reply.startswith(b"HTTP/1.1 400"), reply
        assert b"HTTP/1.1 404" not in reply, reply

        healthy.request("GET", "/still-there")
        resp = healthy.getresponse()
        assert resp.status == 404 and resp.read() == NOT_FOUND_BODY
        assert_not_found(served.request("GET", "/new-connection"))
        assert served.proc.poll() is None
    finally:
        healthy.close()


def test_port_in_use_exits_0_at_once_without_output(workdir, start_opsgate):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as blocker:
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        port = blocker.getsockname()[1]
        write_config(workdir, f"[global]\nserviceport = {port}\n")
        proc = start_opsgate()
        assert proc.wait_exit() == 0
    assert proc.stdout_text() == ""
    assert proc.stderr_text() == ""


def ipv6_loopback_available():
    if not socket.has_ipv6:
        return False
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not ipv6_loopback_available(), reason="no IPv6 loopback on this host")
def test_serves_ipv6_loopback_too(served):
    assert_not_found(served.request("GET", "/v6", host="::1"))
    assert_not_found(served.request("GET", "/v4", host="127.0.0.1"))



def first_byte(sock):
    """The first byte of the answer on `sock`, or b"" when it was closed without one."""
    sock.settimeout(DEFAULT_TIMEOUT)
    try:
        return sock.recv(1)
    except ConnectionResetError:
        return b""


def test_connection_without_a_thread_is_closed_and_serving_goes_on(served):
    # Leave the process no room for more thread stacks, so that some of the
    # connections below cannot get a thread of their own.
    with open(f"/proc/{served.pid}/status", encoding="ascii") as f:
        vm_kb = int(re.search(r"^VmSize:\s+(\d+) kB", f.read(), re.M).group(1))
    limit = (vm_kb + 16 * 1024) * 1024
    resource.prlimit(served.pid, resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    idle = []
    try:
        for _ in range(64):
            try:
                idle.append(socket.create_connection(("127.0.0.1", served.port), timeout=DEFAULT_TIMEOUT))
            except ConnectionRefusedError:
                break  # the process is gone; the assertion below tells
        for sock in idle:
            try:
                sock.sendall(b"GET /idle HTTP/1.1\r\nHost: x\r\n\r\n")
            except (BrokenPipeError, ConnectionResetError):
                pass  # already closed; first_byte tells
        answers = [first_byte(sock) for sock in idle]
    finally:
        for sock in idle:
            sock.close()
        if served.proc.poll() is None:
            resource.prlimit(served.pid, resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    assert served.proc.poll() is None, served.describe()
    assert b"" in answers, answers
    assert_not_found(served.request("GET", "/afterwards"))
