"""/updatetargetlogMetrics through the real binary: a fake Loki holding the log
lines, the real curl and a real Pushgateway."""

import json
import os
import subprocess
import time

import pytest

from conftest import free_port, log_messages, require_curl, write_config
from fakes.loki import FakeLoki

PATH = "/updatetargetlogMetrics"
TEXT_PLAIN = "text/plain; charset=utf-8"
PROMTOOL = "/usr/bin/promtool"
STARTED = "调用接口产出日志"
PUSHED = ["DELETE serviceproducer SECCESS", "UPLOAD serviceproducer SECCESS"]
OK_BODY = '{"code":"200","msg":"调用成功。"}\n'.encode()
SECOND = 10**9


@pytest.fixture(autouse=True)
def _curl_installed():
    require_curl()


@pytest.fixture
def loki():
    fake = FakeLoki()
    yield fake
    fake.stop()


def start(workdir, start_opsgate, loki_address, gateway_address, logs, sections,
          include="Exception", exclude="timeout", label_list='{"job":"orders"}'):
    port = free_port()
    write_config(workdir, (
        f"[global]\nserviceport = {port}\npushgatewayipport = {gateway_address}\n\n"
        f"[mixedformat]\nlogs = {logs}\ncollectionscopeseconds = 7200\n"
        f"latencycollectionseconds = 3600\nlokiipport = {loki_address}\n\n"
        f"[can_logs]\nlabel_list = {label_list}\nlokire = {include}\nlokiexclre = {exclude}\n"
        f"recordslimit = 100\n\n{sections}"))
    proc = start_opsgate()
    proc.wait_listening(port)
    return proc


def call(proc):
    resp = proc.request("GET", PATH)
    assert resp.status == 200
    assert resp.headers.get("Content-Type") == TEXT_PLAIN
    return resp.body


def answer(code, msg):
    return json.dumps({"code": code, "msg": msg}, ensure_ascii=False, separators=(",", ":")).encode() + b"\n"


def job_messages(proc):
    messages = log_messages(proc.stderr_text())
    return messages[messages.index(STARTED):]


def sample(metric, value, **labels):
    return (metric, tuple(sorted(labels.items())), float(value))


def assert_valid_metrics(path):
    with open(path, "rb") as f:
        run = subprocess.run([PROMTOOL, "check", "metrics"], stdin=f, capture_output=True, timeout=60)
    output = (run.stdout + run.stderr).decode("utf-8", "replace")
    # Lint notes (no HELP lines) are expected; a parsing error is not.
    assert "error while linting" not in output and run.returncode != 1, output


def test_worked_example(workdir, start_opsgate, loki, pushgateway):
    now = time.time_ns()
    orders = {"job": "orders", "filename": "order.log"}
    loki.add(orders, now - 10 * SECOND, "ERROR order 17 failed: java.lang.NullPointerException")
    loki.add(orders, now - 20 * SECOND, "ERROR read failed: IOException")
    loki.add(orders, now - 15 * SECOND, "ERROR upstream timeout: SocketTimeoutException")
    loki.add(orders, now - 12 * SECOND, "INFO all good")
    loki.add(orders, now - 7300 * SECOND, "ERROR too old: OldException")
    loki.add({"job": "billing"}, now - 5 * SECOND, "ERROR other: BillingException")
    proc = start(workdir, start_opsgate, loki.address, pushgateway.address, "orderapi",
                 "[orderapi]\nlabel_name = level cls\nregex = (ERROR) .*?(\\w+Exception)\n")

    before = time.time_ns()
    assert call(proc) == OK_BODY
    after = time.time_ns()

    assert (workdir / "LogStatus.txt").read_text(encoding="utf-8") == (
        'errorlognum{name="orderapi",type="|~`Exception`!~`timeout`"} 2\n'
        'orderapi{re="|~`Exception`!~`timeout`",flag="1",level="ERROR",cls="NullPointerException"} 1\n'
        'orderapi{re="|~`Exception`!~`timeout`",flag="2",level="ERROR",cls="IOException"} 1\n')
    assert_valid_metrics(workdir / "LogStatus.txt")
    chain = "|~`Exception`!~`timeout`"
    assert pushgateway.job_samples("orderapimetrics_errors") == {
        sample("errorlognum", 2, name="orderapi", type=chain),
        sample("orderapi", 1, re=chain, flag="1", level="ERROR", cls="NullPointerException"),
        sample("orderapi", 1, re=chain, flag="2", level="ERROR", cls="IOException"),
    }

    # The query that reached Loki: selector, filters, a window of 7200 s that
    # lies 3600 s back, cut to whole seconds.
    (query,) = loki.queries()
    assert query["query"] == '{job="orders"}|~`Exception`!~`timeout`'
    assert query["limit"] == "100"
    start_ns, end_ns = int(query["start"]), int(query["end"])
    assert start_ns % SECOND == 0 and end_ns - start_ns == 7200 * SECOND - 1
    assert (before // SECOND - 3600) * SECOND <= start_ns <= (after // SECOND - 3600) * SECOND

    shown = (f"http://{loki.address}/loki/api/v1/query_range?query={query['query']}"
             f"&start={start_ns}&end={end_ns}&limit=100")
    assert job_messages(proc) == [
        STARTED, "[orderapi]", f"开始时间： {start_ns} 结束时间： {end_ns}",
        '访问的loki接口是 job="orders",', f"访问的loki接口是 {shown}", "orderapi 的数据是: 2", *PUSHED]
    assert proc.stdout_text().splitlines()[-1] == "2"


def test_flags_run_across_log_names_and_values_are_escaped(workdir, start_opsgate, loki, pushgateway):
    now = time.time_ns()
    loki.add({"job": "orders"}, now - 1 * SECOND, 'ERROR 1 said "hi" \\ bye')
    loki.add({"job": "orders"}, now - 2 * SECOND, "WARN 2")
    loki.add({"job": "orders"}, now - 3 * SECOND, "ERROR 3 x")
    loki.add({"job": "orders"}, now - 4 * SECOND, "ERROR no digits")
    proc = start(workdir, start_opsgate, loki.address, pushgateway.address, "first second",
                 "[first]\nlabel_name = code\nregex = (NOMATCH)\n\n"
                 "[second]\nlabel_name = level msg\nregex = (ERROR) (.*)\n",
                 include="\\d+", exclude="")

    assert call(proc) == OK_BODY

    chain = "|~`\\d+`"
    escaped = "|~`\\\\d+`"
    assert (workdir / "LogStatus.txt").read_text(encoding="utf-8") == (
        f'errorlognum{{name="first",type="{escaped}"}} 3\n'
        f'errorlognum{{name="second",type="{escaped}"}} 3\n'
        f'second{{re="{escaped}",flag="4",level="ERROR",msg="1 said \\"hi\\" \\\\ bye"}} 1\n'
        f'second{{re="{escaped}",flag="6",level="ERROR",msg="3 x"}} 1\n')
    assert_valid_metrics(workdir / "LogStatus.txt")

    first = {sample("errorlognum", 3, name="first", type=chain)}
    assert pushgateway.job_samples("firstmetrics_errors") == first
    assert pushgateway.job_samples("secondmetrics_errors") == first | {
        sample("errorlognum", 3, name="second", type=chain),
        sample("second", 1, re=chain, flag="4", level="ERROR", msg='1 said "hi" \\ bye'),
        sample("second", 1, re=chain, flag="6", level="ERROR", msg="3 x"),
    }
    assert [q["query"] for q in loki.queries()] == ['{job="orders"}|~`\\d+`'] * 2
    assert "first 的数据是: 3" in job_messages(proc)


def test_empty_log_list_cuts_the_file_and_does_nothing_else(workdir, start_opsgate, loki):
    (workdir / "LogStatus.txt").write_text('old{a="b"} 1\n')
    # Any upload would fail against this address and turn the answer into "400".
    proc = start(workdir, start_opsgate, loki.address, f"127.0.0.1:{free_port()}", "", "")

    assert call(proc) == OK_BODY
    assert (workdir / "LogStatus.txt").read_bytes() == b""
    assert loki.requests == []
    assert job_messages(proc) == [STARTED, "[]"]


@pytest.mark.parametrize("case", ["loki down", "second query fails"])
def test_failed_query_ends_the_job_with_400(workdir, start_opsgate, loki, pushgateway, case):
    now = time.time_ns()
    loki.add({"job": "orders"}, now - SECOND, "ERROR boom Exception")
    if case == "loki down":
        address, queries, jobs = f"127.0.0.1:{free_port()}", 0, set()
    else:
        loki.drop_queries_from = 1
        address, queries, jobs = loki.address, 2, {"ametrics_errors"}
    proc = start(workdir, start_opsgate, address, pushgateway.address, "a b c",
                 "[a]\nregex = boom\n\n[b]\nregex = boom\n\n[c]\nregex = boom\n", exclude="")

    body = json.loads(call(proc))
    assert body["code"] == "400"
    assert body["msg"].startswith(f'GET http://{address}/loki/api/v1/query_range: '), body

    assert len(loki.queries()) == queries
    groups = {g["labels"]["job"] for g in pushgateway.groups()}
    assert groups == jobs
    line = 'errorlognum{name="a",type="|~`Exception`"} 1\na{re="|~`Exception`",flag="1"} 1\n'
    assert (workdir / "LogStatus.txt").read_text() == ("" if case == "loki down" else line)
    messages = job_messages(proc)
    assert any(m.startswith(f"Get http://{address}/loki/api/v1/query_range?query=") and m.endswith("  err.")
               for m in messages), messages
    assert not any(m.startswith(("b ", "c ")) for m in messages)


def test_answer_cut_short_is_a_read_failure(workdir, start_opsgate, loki, pushgateway):
    loki.cut_queries_short = True
    proc = start(workdir, start_opsgate, loki.address, pushgateway.address, "a b", "[a]\nregex = x\n")

    body = json.loads(call(proc))
    assert body["code"] == "400" and body["msg"], body
    messages = job_messages(proc)
    assert messages[-1] == "read resp error log read err.", messages
    assert len(loki.queries()) == 1
    assert pushgateway.groups() == []


def test_invalid_pattern_ends_the_job_with_400(workdir, start_opsgate, loki, pushgateway):
    loki.add({"job": "orders"}, time.time_ns() - SECOND, "ERROR boom Exception")
    proc = start(workdir, start_opsgate, loki.address, pushgateway.address, "good bad after",
                 "[good]\nregex = boom\n\n[bad]\nregex = (unclosed\n\n[after]\nregex = boom\n", exclude="")

    assert call(proc) == answer("400", "error parsing regexp of bad.regex: missing ): (unclosed")
    assert {g["labels"]["job"] for g in pushgateway.groups()} == {"goodmetrics_errors"}
    assert len(loki.queries()) == 2
    assert (workdir / "LogStatus.txt").read_text() == (
        'errorlognum{name="good",type="|~`Exception`"} 1\ngood{re="|~`Exception`",flag="1"} 1\n')


@pytest.mark.parametrize("case", ["cannot be created", "cannot be written"])
def test_metrics_file_problems(workdir, start_opsgate, loki, case):
    loki.add({"job": "orders"}, time.time_ns() - SECOND, "ERROR boom Exception")
    if case == "cannot be created":
        (workdir / "LogStatus.txt").mkdir()
    else:
        os.symlink("/dev/full", workdir / "LogStatus.txt")
    # An upload would log its deletion failure against this address.
    proc = start(workdir, start_opsgate, loki.address, f"127.0.0.1:{free_port()}", "orderapi",
                 "[orderapi]\nregex = boom\n")

    body = call(proc)
    messages = job_messages(proc)
    if case == "cannot be created":
        assert body == answer("400", "open LogStatus.txt: Is a directory")
        assert loki.requests == []
    else:
        # The job ends without an answer after the failed write.
        assert body == b""
        assert messages[-1] == "写入orderapi错误日志数量失败 退出"
        assert len(loki.queries()) == 1
    assert not any("serviceproducer" in m for m in messages)
