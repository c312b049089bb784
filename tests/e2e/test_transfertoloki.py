"""Forwarding single log records to Loki through /transfertoloki."""

import json
import re
import time
from datetime import datetime, timezone

import pytest

from conftest import free_port, log_messages, write_config
from fakes.loki import FakeLoki

METHODS = "POST,GET,PUT,DELETE,OPTIONS"
PUSH_HEADERS = "Origin, X-Requested-With, Content-Type, Accept"
LABEL_NAMES = ("project", "hostname", "filename", "host", "elasticEnv", "environment", "job")
LABELS = {"project": "shop", "hostname": "node7", "filename": "app.log", "host": "node7",
          "elasticEnv": "prod", "environment": "prod", "job": "orders"}
ORIGIN = "https://ops.example"


@pytest.fixture
def loki():
    fake = FakeLoki()
    yield fake
    fake.stop()


def start(workdir, start_opsgate, loki_address):
    port = free_port()
    write_config(workdir, f"[global]\nserviceport = {port}\n\n"
                          f"[qaverrorserverlogtopg]\nlokiipport = {loki_address}\n")
    proc = start_opsgate(env={"TZ": "UTC"})
    proc.wait_listening(port)
    return proc


def utc_line_time(ns):
    """The line's time for a process whose local time is UTC."""
    text = datetime.fromtimestamp(ns // 10**9, timezone.utc).strftime("%Y-%m-%d %H:%M:%S")
    millis = (ns % 10**9) // 10**6
    return text + (f".{millis:03d}".rstrip("0") if millis else "")


def answer_fields(resp):
    names = ("Access-Control-Allow-Origin", "Content-Type", "Access-Control-Allow-Methods",
             "Access-Control-Allow-Headers", "Access-Control-Max-Age", "Access-Control-Allow-Credentials")
    return {name: resp.headers.get(name) for name in names}


def expected_fields(origin, allow_headers, credentials):
    return {"Access-Control-Allow-Origin": origin, "Content-Type": "application/json",
            "Access-Control-Allow-Methods": METHODS, "Access-Control-Allow-Headers": allow_headers,
            "Access-Control-Max-Age": "31536000",
            "Access-Control-Allow-Credentials": "true" if credentials else None}


@pytest.mark.parametrize("labels_key, origin", [("Labels", ORIGIN), ("labels", None)])
def test_record_reaches_loki_with_seven_labels_and_exact_line(workdir, start_opsgate, loki, labels_key, origin):
    proc = start(workdir, start_opsgate, loki.address)
    record = {"type": "ERROR", "content": 'payment <failed> & "x"', labels_key: LABELS}
    headers = {"Content-Type": "application/json"}
    if origin:
        headers["Origin"] = origin
    before = time.time_ns()
    resp = proc.request("POST", "/transfertoloki", body=json.dumps(record), headers=headers)
    after = time.time_ns()

    assert (resp.status, resp.body) == (200, b"seccess\n")
    assert answer_fields(resp) == expected_fields(origin, PUSH_HEADERS, credentials=True)

    (push,) = loki.pushes()
    assert push.method == "POST" and push.headers["Content-Type"] == "application/json"
    m = re.search(rb'"values":\[\["(\d+)"', push.body)
    assert m, push.body
    ns = int(m.group(1))
    assert before <= ns <= after
    expected = ('{"streams":[{"stream":{"project":"shop","hostname":"node7","filename":"app.log",'
                '"host":"node7","elasticEnv":"prod","environment":"prod","job":"orders"},'
                f'"values":[["{ns}","{utc_line_time(ns)} ERROR payment \\u003cfailed\\u003e \\u0026 \\"x\\""]]}}]}}')
    assert push.body.decode("utf-8") == expected
    assert loki.streams() == {
        tuple(sorted(LABELS.items())): [(ns, f'{utc_line_time(ns)} ERROR payment <failed> & "x"')]}

    out = proc.wait_for_stdout("response Status:")
    assert out.splitlines()[-2:] == [expected, "response Status: 204 No Content"]


def test_preflight_is_answered_without_a_push(workdir, start_opsgate, loki):
    proc = start(workdir, start_opsgate, loki.address)
    resp = proc.request("OPTIONS", "/transfertoloki", headers={"Origin": ORIGIN})
    assert (resp.status, resp.body) == (200, b"no content\n")
    assert answer_fields(resp) == expected_fields(ORIGIN, "content-type", credentials=True)
    proc.wait_for_stderr("Received options request")
    assert loki.requests == []


@pytest.mark.parametrize("method", ["GET", "options"])
def test_refused_push_is_a_failure(workdir, start_opsgate, loki, method):
    """A body-less request (a lower-case "options" included) pushes seven empty
    labels; Loki refuses that stream, and the answer says so."""
    proc = start(workdir, start_opsgate, loki.address)
    resp = proc.request(method, "/transfertoloki", headers={"Origin": ORIGIN})

    assert resp.status == 403
    assert resp.body == (b"Loki refused the push: 400 Bad Request: "
                         b"error at least one label pair is required per stream")
    assert answer_fields(resp) == expected_fields(ORIGIN, PUSH_HEADERS, credentials=False)

    (push,) = loki.pushes()
    doc = json.loads(push.body)
    (stream,) = doc["streams"]
    assert list(stream["stream"].items()) == [(name, "") for name in LABEL_NAMES]
    ((ns, line),) = stream["values"]
    assert line == utc_line_time(int(ns)) + "  "
    assert loki.streams() == {}
    # The decoding failure is logged and the push goes ahead.
    assert any("unexpected end of input" in m for m in log_messages(proc.stderr_text()))
    proc.wait_for_stdout("response Status: 400 Bad Request")


@pytest.mark.parametrize("address, reason", [
    (f"127.0.0.1:{free_port()}", "Couldn't connect to server"),
    ("bad host:1", "Bad hostname"),
])
def test_failed_exchange_answers_403_with_the_error(workdir, start_opsgate, address, reason):
    proc = start(workdir, start_opsgate, address)
    record = {"type": "INFO", "content": "c", "Labels": LABELS}
    resp = proc.request("POST", "/transfertoloki", body=json.dumps(record), headers={"Origin": ORIGIN})

    assert resp.status == 403
    text = resp.body.decode("utf-8")
    assert text.startswith(f'POST http://{address}/loki/api/v1/push: ') and reason in text, text
    assert not text.endswith("\n")
    assert answer_fields(resp) == expected_fields(ORIGIN, PUSH_HEADERS, credentials=False)
    assert "response Status:" not in proc.stdout_text()
