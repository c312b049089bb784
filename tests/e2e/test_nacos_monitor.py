"""/updateNacosproducerMonitor through the real binary: a fake Nacos catalogue,
the real curl and a real Pushgateway."""

import json
import re
import subprocess
import threading
import time
import urllib.request

import pytest

from conftest import free_port, log_messages, require_curl, write_config
from fakes.nacos import CATALOGUE_PATH, FakeNacos

PATH = "/updateNacosproducerMonitor"
TEXT_PLAIN = "text/plain; charset=utf-8"
PROMTOOL = "/usr/bin/promtool"

STARTED = "调用接口产生nacos生产者状态"
PUSHED = ["DELETE serviceproducer SECCESS", "UPLOAD serviceproducer SECCESS"]
OK_BODY = '{"code":"200","msg":"调用成功。"}\n'.encode()


@pytest.fixture(autouse=True)
def _curl_installed():
    require_curl()


@pytest.fixture
def nacos():
    fake = FakeNacos()
    yield fake
    fake.stop()


def config_text(port, nacos_port, gateway_address, services, sections, page_no="1"):
    return (f"[global]\nserviceport = {port}\npushgatewayipport = {gateway_address}\n"
            f"nacosip = 127.0.0.1\nnacosport = {nacos_port}\npageNo = {page_no}\npageSize = 10\n"
            f"namespaceId = public\nservicelist = {services}\n\n{sections}")


def start(workdir, start_opsgate, text_for_port):
    port = free_port()
    write_config(workdir, text_for_port(port))
    proc = start_opsgate()
    proc.wait_listening(port)
    return proc


def call(proc):
    resp = proc.request("GET", PATH)
    assert resp.status == 200
    assert resp.headers.get("Content-Type") == TEXT_PLAIN
    return resp.body


# ---------------------------------------------------------------------------
# Metric lines, as the text format reads them

LINE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)\{(.*)\} (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\.)*)"(?:,|$)')


def unescape(value):
    return re.sub(r'\\(.)', lambda m: {"n": "\n"}.get(m.group(1), m.group(1)), value)


def samples_of(text):
    samples = set()
    for line in text.splitlines():
        m = LINE.match(line)
        assert m, f"not a sample line: {line!r}"
        labels = [(k, unescape(v)) for k, v in LABEL.findall(m.group(2))]
        samples.add((m.group(1), tuple(sorted(labels)), float(m.group(3))))
    return samples


def assert_promtool_parses(path):
    with open(path, "rb") as f:
        result = subprocess.run([PROMTOOL, "check", "metrics"], stdin=f, capture_output=True, timeout=60)
    output = (result.stdout + result.stderr).decode(errors="replace")
    # Lint notes ("no help text") are expected; a parse error is not.
    assert "error while linting" not in output and result.returncode != 1, output


def sum_line(service, count, entries, value, person="ops"):
    return (f'qavserviceproducersum{{name="{service}",currentcount="{count}",servicename="{service}",'
            f'notifiedperson="{person}",normalcount="{entries}"}} {value}\n')


def matched(service, provider, healthy, expected, value, person="ops"):
    return (f'qavonserviceproducerhealthycount{{name="{provider}",healthytcount="{healthy}",'
            f'servicename="{service}",notifiedperson="{person}",normalcount="{expected}"}} {value}\n')


def unmatched(provider, expected):
    return f'qavonserviceproducerhealthycount{{name="{provider}",healthytcount="0",normalcount="{expected}"}} 0\n'


def section(service, baseline=None, person="ops"):
    text = f"[{service}]\n"
    if baseline is not None:
        text += f"serviceList = {json.dumps(baseline, separators=(',', ':'))}\n"
    return text + f"notifiedperson = {person}\n\n"


def two_catalogues(nacos):
    nacos.set_catalogue("svc-b", [("x", 1)])
    nacos.set_catalogue("svc-none", [])


# Each case: services, sections, how the fake answers (setup may give another
# Nacos port instead), the file expected, the log lines between the start line
# and the upload lines.
CASES = {
    "matched-unmatched-repeated": dict(
        services="svc-a",
        sections=section("svc-a", {"p-a": "2", "p-b": "1", "p-c": "3", "p-d": "1"}),
        setup=lambda n: n.set_catalogue("svc-a", [("p-a", 2), ("p-b", 3), ("p-c", 0), ("p-c", 2), ("P-D", 1)],
                                        count=4),
        status=(sum_line("svc-a", 4, 4, 1) + matched("svc-a", "p-a", 2, "2", 2) + matched("svc-a", "p-b", 3, "1", 1)
                + matched("svc-a", "p-c", 2, "3", 1) + unmatched("p-d", "1")),
        logs=[]),
    "02-and-abc": dict(
        services="svc-a",
        sections=section("svc-a", {"p": "02", "q": "abc"}),
        setup=lambda n: n.set_catalogue("svc-a", [("p", 2), ("q", 0), ("extra", 1)]),
        status=sum_line("svc-a", 3, 2, 0) + matched("svc-a", "p", 2, "02", 2) + matched("svc-a", "q", 0, "abc", 2),
        logs=[]),
    "two-services-one-without-baseline": dict(
        services="svc-b  svc-none",
        sections=section("svc-b", {"x": "1"}) + section("svc-none", None, person="nobody"),
        setup=two_catalogues,
        status=(sum_line("svc-b", 1, 1, 1) + matched("svc-b", "x", 1, "1", 2)
                + sum_line("svc-none", 0, 0, 1, person="nobody")),
        logs=[]),
    "quote-in-notified-person": dict(
        services="svc-a",
        sections=section("svc-a", {"p": "1", "q": "1"}, person='Li "Si" \\ ops'),
        setup=lambda n: n.set_catalogue("svc-a", [("p", 1)]),
        status=(sum_line("svc-a", 1, 2, 0, person='Li \\"Si\\" \\\\ ops')
                + matched("svc-a", "p", 1, "1", 2, person='Li \\"Si\\" \\\\ ops') + unmatched("q", "1")),
        logs=[]),
    "nacos-unreachable": dict(
        services="svc-a",
        sections=section("svc-a", {"p": "1", "q": "2"}),
        setup=lambda n: free_port(),
        status=sum_line("svc-a", 0, 2, 0) + unmatched("p", "1") + unmatched("q", "2"),
        logs=["Get svc-a producers err."]),
    "url-that-does-not-parse": dict(
        services="svc-a",
        sections=section("svc-a", {"p": "1"}),
        setup=lambda n: "abc",
        status=sum_line("svc-a", 0, 1, 0) + unmatched("p", "1"),
        logs=["wraps  svc-a nacos producers url err."]),
    "connection-dropped": dict(
        services="svc-a",
        sections=section("svc-a", {"p": "1"}),
        setup=lambda n: n.set_dropped("svc-a"),
        status=sum_line("svc-a", 0, 1, 0) + unmatched("p", "1"),
        logs=["Get svc-a producers err."]),
    "body-cut-short": dict(
        services="svc-a",
        sections=section("svc-a", {"p": "1"}),
        setup=lambda n: n.set_cut_short("svc-a"),
        status=sum_line("svc-a", 0, 1, 0) + unmatched("p", "1"),
        logs=["read resp error, svc-a producers read err."]),
    "error-page": dict(
        services="svc-a",
        sections=section("svc-a", {"p": "1"}),
        setup=lambda n: n.set_answer("svc-a", 502, "<html><body>Bad Gateway</body></html>", "text/html"),
        status=sum_line("svc-a", 0, 1, 0) + unmatched("p", "1"),
        logs=[]),
    "count-without-list": dict(
        services="svc-a",
        sections=section("svc-a", {"p": "0"}),
        setup=lambda n: n.set_answer("svc-a", 200, '{"count":1}'),
        status=sum_line("svc-a", 1, 1, 1) + unmatched("p", "0"),
        logs=[]),
}


@pytest.mark.parametrize("case", list(CASES.values()), ids=list(CASES))
def test_status_file_job_and_answer(workdir, start_opsgate, nacos, pushgateway, case):
    other_port = case["setup"](nacos)
    nacos_port = nacos.port if other_port is None else other_port
    proc = start(workdir, start_opsgate,
                 lambda port: config_text(port, nacos_port, pushgateway.address, case["services"], case["sections"]))

    assert call(proc) == OK_BODY
    status = (workdir / "Status.txt").read_text(encoding="utf-8")
    assert status == case["status"]
    assert pushgateway.job_samples("serviceproducer") == samples_of(status)
    assert_promtool_parses(workdir / "Status.txt")
    assert log_messages(proc.stderr_text()) == [STARTED, *case["logs"], *PUSHED]


def test_query_sent_to_nacos(workdir, start_opsgate, nacos, pushgateway):
    odd = "odd&name#x+y"
    for service in ("svc-a", odd, "svc-b"):
        nacos.set_catalogue(service, [])
    proc = start(workdir, start_opsgate, lambda port: config_text(
        port, nacos.port, pushgateway.address, f"`svc-a {odd} svc-b`", "", page_no=""))

    assert call(proc) == OK_BODY
    queries = nacos.queries()
    assert [q.service for q in queries] == ["svc-a", odd, "svc-b"]
    assert {q.path for q in queries} == {CATALOGUE_PATH}
    assert queries[0].raw_query == ("hasIpCount=true&withInstances=false&pageNo=&pageSize=10"
                                    "&serviceNameParam=providers.*svc-a&groupNameParam=&namespaceId=public")
    # Characters with a meaning in a query reach Nacos as part of the name.
    assert "serviceNameParam=providers.*odd%26name%23x%2By&" in queries[1].raw_query
    assert queries[1].params["namespaceId"] == ["public"]


def push_marker(gateway):
    req = urllib.request.Request(gateway.url + "/metrics/job/serviceproducer",
                                 data=b'marker{x="1"} 5\n', method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        assert r.status == 200
    assert gateway.job_samples("serviceproducer") == {("marker", (("x", "1"),), 5.0)}


def test_empty_service_list_empties_file_and_job(workdir, start_opsgate, nacos, pushgateway):
    (workdir / "Status.txt").write_text("left over\n")
    push_marker(pushgateway)
    proc = start(workdir, start_opsgate, lambda port: config_text(port, nacos.port, pushgateway.address, "", ""))

    assert call(proc) == OK_BODY
    assert (workdir / "Status.txt").read_bytes() == b""
    assert pushgateway.job_samples("serviceproducer") == set()
    assert nacos.queries() == []


def test_status_file_that_cannot_be_created(workdir, start_opsgate, nacos, pushgateway):
    (workdir / "Status.txt").mkdir()
    push_marker(pushgateway)
    nacos.set_catalogue("svc-a", [("p", 1)])
    proc = start(workdir, start_opsgate, lambda port: config_text(
        port, nacos.port, pushgateway.address, "svc-a svc-b", section("svc-a", {"p": "1"})))

    answer = json.loads(call(proc))
    assert answer["code"] == "400"
    assert "Status.txt" in answer["msg"] and "directory" in answer["msg"].lower(), answer
    assert log_messages(proc.stderr_text()) == [
        STARTED, "写入svc-aqavserviceproducercount失败 退出", "写入svc-bqavserviceproducercount失败 退出"]
    # Nothing of this call was published.
    assert pushgateway.job_samples("serviceproducer") == {("marker", (("x", "1"),), 5.0)}


def test_unreachable_pushgateway_answers_400(workdir, start_opsgate, nacos):
    nacos.set_catalogue("svc-a", [("p", 1)])
    proc = start(workdir, start_opsgate, lambda port: config_text(
        port, nacos.port, f"127.0.0.1:{free_port()}", "svc-a", section("svc-a", {"p": "1"})))

    answer = json.loads(call(proc))
    assert answer["code"] == "400" and answer["msg"], answer
    assert (workdir / "Status.txt").read_text() == sum_line("svc-a", 1, 1, 1) + matched("svc-a", "p", 1, "1", 2)
    assert log_messages(proc.stderr_text()) == [STARTED, "删除 serviceproducer 指标报错 err 继续执行"]


def test_overlapping_calls_run_one_after_the_other(workdir, start_opsgate, nacos, pushgateway):
    nacos.set_catalogue("svc-a", [("p", 1)])
    nacos.set_catalogue("svc-b", [("q", 2)])
    nacos.hold("svc-a")
    proc = start(workdir, start_opsgate, lambda port: config_text(
        port, nacos.port, pushgateway.address, "svc-a svc-b",
        section("svc-a", {"p": "1"}) + section("svc-b", {"q": "2"})))

    bodies = []
    first = threading.Thread(target=lambda: bodies.append(call(proc)))
    first.start()
    wait_for_queries(nacos, 1)
    second = threading.Thread(target=lambda: bodies.append(call(proc)))
    second.start()
    # Give the second call the chance to overtake while the first is held.
    time.sleep(0.5)
    nacos.release("svc-a")
    first.join(30)
    second.join(30)

    assert bodies == [OK_BODY, OK_BODY]
    # Each call's queries stand together: the second began after the first ended.
    assert nacos.services_asked() == ["svc-a", "svc-b", "svc-a", "svc-b"]
    status = (workdir / "Status.txt").read_text()
    assert status == (sum_line("svc-a", 1, 1, 1) + matched("svc-a", "p", 1, "1", 2)
                      + sum_line("svc-b", 1, 1, 1) + matched("svc-b", "q", 2, "2", 2))
    assert pushgateway.job_samples("serviceproducer") == samples_of(status)


def wait_for_queries(nacos, count, timeout=10.0):
    deadline = time.monotonic() + timeout
    while len(nacos.queries()) < count:
        assert time.monotonic() < deadline, "Nacos was not queried"
        time.sleep(0.02)
