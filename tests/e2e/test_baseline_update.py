"""/updatenacosstandardconf through the real binary: the background task that
backs up the configuration, rebaselines every service from a fake Nacos,
rewrites the file and reports to a fake notification interface."""

import json
import os
import re
import urllib.parse
from datetime import datetime, timedelta

import pytest

from conftest import free_port, log_messages, require_curl, wait_until, write_config
from fakes.nacos import FakeNacos
from fakes.notify import FakeNotify

PATH = "/updatenacosstandardconf"
TEXT_PLAIN = "text/plain; charset=utf-8"
ANSWER = '{"code":"200","msg":"调用成功，异步执行更新操作。"}\n'.encode()

CALLED = "调用UpdateNacosStandardConf,开始更新配置流程"
AWAKE = "stop sleep,bengin update config.ini"
REREAD = "Reread the configuration file"
SENDING = "开始发送更新消息到群组"
SENT = "发送成功。"
SEND_FAILED = "调用告警连接失败。无法得到nacos配置更新状态,请检查。"
BUILD_FAILED = "配组告警连接失败。无法得到nacos配置更新状态,请检查。"

SUCCESS = "nacos基线配置更新反馈:alarmnacos生产者监控备份old配置成功,更新配置文件成功"
BACKUP_FAILED = "nacos基线配置更新反馈:alarnacos生产者备份old配置失败,更新配置文件失败,配置文件不变"
RELOAD_FAILED = "nacos基线配置更新反馈:重新读取配置文件失败,更新配置文件失败,配置文件不变"
WRITE_FAILED = "nacos基线配置更新反馈:alarmnacos生产者监控备份old配置成功,更新配置文件失败"

BACKUP_NAME = re.compile(r"^\d{14}\.ini$")


@pytest.fixture(autouse=True)
def _curl_installed():
    require_curl()


@pytest.fixture
def nacos():
    fake = FakeNacos()
    yield fake
    fake.stop()


@pytest.fixture
def notify():
    fake = FakeNotify()
    yield fake
    fake.stop()


def sleeping(delay):
    return f"back old standard config.ini, sleep {delay}s"


def status_line(result):
    return f"执行状态： {result}"


def global_section(port, nacos_port, notify_prefix, services, delay=None):
    text = (f"[global]\nserviceport = {port}\npushgatewayipport = 127.0.0.1:{free_port()}\n"
            f"nacosip = 127.0.0.1\nnacosport = {nacos_port}\npageNo = 1\npageSize = 10\n"
            f"namespaceId = public\nservicelist = {services}\nrukalarminterface = {notify_prefix}\n")
    if delay is not None:
        text += f"delayUpdateSeconds = {delay}\n"
    return text


def start(workdir, start_opsgate, text_for_port):
    port = free_port()
    path = write_config(workdir, text_for_port(port))
    proc = start_opsgate()
    proc.wait_listening(port)
    return proc, path


def call(proc):
    resp = proc.request("POST", PATH + "?ignored=1", body=b"ignored")
    assert resp.status == 200
    assert resp.headers.get("Content-Type") == TEXT_PLAIN
    assert resp.body == ANSWER
    return resp


def backups(workdir):
    return sorted(p.name for p in workdir.iterdir() if BACKUP_NAME.match(p.name))


def task_lines(proc):
    """The log messages of the tasks, without the handler's own line and the
    file watch's complaints about a file that it cannot load."""
    return [m for m in log_messages(proc.stderr_text())
            if m != CALLED and not m.startswith("error reading config file: ")]


def wait_for_log(proc, message, count=1):
    wait_until(lambda: log_messages(proc.stderr_text()).count(message) >= count, timeout=30,
               message=f"{count} x {message!r} in the log:\n{proc.stderr_text()}")


def sent_text(notice):
    assert notice.method == "GET"
    return notice.params["msg"][0]


# ---------------------------------------------------------------------------


def test_rebaseline_end_to_end(workdir, start_opsgate, nacos, notify):
    nacos.set_catalogue("Svc-A", [("prov-B", 1), ("prov-a", 1), ("prov-a", 3), ("x<&>", 2)])
    nacos.set_catalogue("svc-b", [])
    nacos.set_dropped("svc-c")
    nacos.set_answer("svc-d", 502, "<html>Bad Gateway</html>", "text/html")
    nacos.hold("Svc-A")
    prefix = f"{notify.url}/notify?token=abc&msg="

    def config(port):
        return (global_section(port, nacos.port, prefix, "Svc-A svc-b svc-c svc-d") +
                "\n[Svc-A]\nserviceList = {\"old-a\":\"1\"}\nnotifiedPerson = ops\n"
                "\n[svc-b]\nserviceList = {\"old-b\":\"2\"}\n"
                "\n[svc-c]\nserviceList = {\"keep-c\":\"4\"}\n"
                "\n[svc-d]\nserviceList = {\"keep-d\":\"5\"}\n")

    proc, path = start(workdir, start_opsgate, config)
    original = path.read_text(encoding="utf-8")
    gateway_address = re.search(r"pushgatewayipport = (\S+)", original).group(1)

    before = datetime.now().replace(microsecond=0)
    # Answered while the task is still waiting for Nacos.
    call(proc)
    wait_until(lambda: "Svc-A" in nacos.services_asked(), message="the catalogue query")
    nacos.release("Svc-A")
    (notice,) = notify.wait_for(1)
    after = datetime.now()

    # The notification: the success text, percent-encoded after the prefix.
    assert notice.path == "/notify"
    assert notice.raw_query == "token=abc&msg=" + urllib.parse.quote_plus(SUCCESS, safe="")
    assert sent_text(notice) == SUCCESS
    wait_for_log(proc, SENT)
    assert log_messages(proc.stderr_text()) == [
        CALLED, sleeping(""), AWAKE, REREAD, "Get svc-c producers err.", status_line(SUCCESS), SENDING, SENT]
    assert nacos.services_asked() == ["Svc-A", "svc-b", "svc-c", "svc-d"]

    common = (f"[global]\nnacosip=127.0.0.1\nnacosport={nacos.port}\nnamespaceid=public\npageno=1\n"
              f"pagesize=10\npushgatewayipport={gateway_address}\nrukalarminterface={prefix}\n"
              f"servicelist=Svc-A svc-b svc-c svc-d\nserviceport={proc.port}\n\n"
              "[svc-a]\nnotifiedperson=ops\n")
    # The backup: the store as it was, named by the time it was written.
    (backup,) = backups(workdir)
    written = datetime.strptime(backup[:14], "%Y%m%d%H%M%S")
    assert before <= written <= after
    assert (workdir / backup).read_text(encoding="utf-8") == (
        common + 'servicelist={"old-a":"1"}\n\n[svc-b]\nservicelist={"old-b":"2"}\n\n'
        '[svc-c]\nservicelist={"keep-c":"4"}\n\n[svc-d]\nservicelist={"keep-d":"5"}\n')
    # The rewritten file: lowercase names, sorted keys, new baselines as sorted
    # JSON text; the services whose query failed keep theirs.
    assert path.read_text(encoding="utf-8") == (
        common + r'servicelist={"prov-B":"1","prov-a":"3","x\u003c\u0026\u003e":"2"}' + "\n\n"
        '[svc-b]\nservicelist={}\n\n[svc-c]\nservicelist={"keep-c":"4"}\n\n'
        '[svc-d]\nservicelist={"keep-d":"5"}\n')

    # The monitor compares against the new baselines once the watch has
    # loaded the rewritten file.
    proc.wait_for_stdout("Config file changed:")
    resp = proc.request("GET", "/updateNacosproducerMonitor")
    assert json.loads(resp.body)["code"] == "400"  # nothing listens at the Pushgateway address
    assert (workdir / "Status.txt").read_text(encoding="utf-8") == (
        'qavserviceproducersum{name="Svc-A",currentcount="4",servicename="Svc-A",notifiedperson="ops",'
        'normalcount="3"} 0\n'
        'qavonserviceproducerhealthycount{name="prov-B",healthytcount="1",servicename="Svc-A",'
        'notifiedperson="ops",normalcount="1"} 2\n'
        'qavonserviceproducerhealthycount{name="prov-a",healthytcount="1",servicename="Svc-A",'
        'notifiedperson="ops",normalcount="3"} 1\n'
        'qavonserviceproducerhealthycount{name="x<&>",healthytcount="2",servicename="Svc-A",'
        'notifiedperson="ops",normalcount="2"} 2\n'
        'qavserviceproducersum{name="svc-b",currentcount="0",servicename="svc-b",notifiedperson="",'
        'normalcount="0"} 1\n'
        'qavserviceproducersum{name="svc-c",currentcount="0",servicename="svc-c",notifiedperson="",'
        'normalcount="1"} 0\n'
        'qavonserviceproducerhealthycount{name="keep-c",healthytcount="0",normalcount="4"} 0\n'
        'qavserviceproducersum{name="svc-d",currentcount="0",servicename="svc-d",notifiedperson="",'
        'normalcount="1"} 0\n'
        'qavonserviceproducerhealthycount{name="keep-d",healthytcount="0",normalcount="5"} 0\n')


def test_quick_calls_run_one_after_the_other(workdir, start_opsgate, nacos, notify):
    nacos.set_catalogue("svc", [("p", 2)])
    proc, path = start(workdir, start_opsgate, lambda port: global_section(
        port, nacos.port, f"{notify.url}/n?msg=", "svc", delay=1) + '\n[svc]\nserviceList = {"p":"1"}\n')

    call(proc)
    call(proc)
    notices = notify.wait_for(2)
    wait_for_log(proc, SENT, count=2)

    assert [sent_text(n) for n in notices] == [SUCCESS, SUCCESS]
    one_task = [sleeping("1"), AWAKE, REREAD, status_line(SUCCESS), SENDING, SENT]
    assert task_lines(proc) == one_task * 2
    assert log_messages(proc.stderr_text()).count(CALLED) == 2
    # The second task backed up the store that the first one left in the slot.
    first, second = backups(workdir)
    assert 'servicelist={"p":"1"}' in (workdir / first).read_text()
    assert 'servicelist={"p":"2"}' in (workdir / second).read_text()
    assert 'servicelist={"p":"2"}' in path.read_text()


@pytest.mark.parametrize("outcome", ["error-status", "unreachable", "malformed"])
def test_notification_outcomes(workdir, start_opsgate, nacos, notify, outcome):
    nacos.set_catalogue("svc", [("p", 1)])
    prefix = {"error-status": f"{notify.url}/n?msg=",
              "unreachable": f"http://127.0.0.1:{free_port()}/n?msg=",
              "malformed": "http://[::1/n?msg="}[outcome]
    notify.status = 500
    proc, path = start(workdir, start_opsgate, lambda port: global_section(
        port, nacos.port, prefix, "svc", delay=0) + '\n[svc]\nserviceList = {"p":"9"}\n')

    call(proc)
    last = {"error-status": SENT, "unreachable": SEND_FAILED, "malformed": BUILD_FAILED}[outcome]
    wait_for_log(proc, last)
    tail = {"error-status": [SENDING, SENT], "unreachable": [SENDING, SEND_FAILED],
            "malformed": [BUILD_FAILED]}[outcome]
    assert task_lines(proc) == [sleeping("0"), AWAKE, REREAD, status_line(SUCCESS), *tail]
    assert len(notify.notices()) == (1 if outcome == "error-status" else 0)
    assert 'servicelist={"p":"1"}' in path.read_text()


def test_backup_failure_changes_nothing(workdir, start_opsgate, nacos, notify):
    nacos.set_catalogue("svc", [("p", 1)])
    proc, path = start(workdir, start_opsgate, lambda port: global_section(
        port, nacos.port, f"{notify.url}/n?msg=", "svc") + '\n[svc]\nserviceList = {"p":"9"}\n')
    original = path.read_text()
    # Folders in the way of every backup name of the next minute.
    now = datetime.now()
    for second in range(-2, 60):
        (workdir / (now + timedelta(seconds=second)).strftime("%Y%m%d%H%M%S.ini")).mkdir(exist_ok=True)

    call(proc)
    (notice,) = notify.wait_for(1)
    text = sent_text(notice)
    assert text.endswith(" " + BACKUP_FAILED) and len(text) > len(BACKUP_FAILED) + 1, text
    wait_for_log(proc, SENT)
    assert task_lines(proc) == [sleeping(""), AWAKE, status_line(text), SENDING, SENT]
    assert path.read_text() == original
    assert nacos.queries() == []


def test_reload_failure_keeps_file_and_slot(workdir, start_opsgate, nacos, notify):
    nacos.set_catalogue("svc", [("p", 1)])
    proc, path = start(workdir, start_opsgate, lambda port: global_section(
        port, nacos.port, f"{notify.url}/n?msg=", "svc") + '\n[svc]\nserviceList = {"p":"9"}\n')
    broken = "[global]\nthis line has no separator\n"
    # Replaced in one step: a rewrite in place could be loaded while empty,
    # and that empty content would then stay.
    staged = path.with_name("config.ini.staged")
    staged.write_text(broken)
    os.replace(staged, path)
    proc.wait_for_stdout("Config file changed:")

    call(proc)
    (notice,) = notify.wait_for(1)  # sent with the prefix of the store kept in the slot
    text = sent_text(notice)
    assert text.endswith(" " + RELOAD_FAILED) and len(text) > len(RELOAD_FAILED) + 1, text
    wait_for_log(proc, SENT)
    assert task_lines(proc) == [sleeping(""), AWAKE, REREAD, "配置文件出错..", status_line(text), SENDING, SENT]
    assert path.read_text() == broken
    assert nacos.queries() == []
    # The backup was taken from the store as it was before the file broke.
    (backup,) = backups(workdir)
    assert 'servicelist={"p":"9"}' in (workdir / backup).read_text()


def test_write_back_failure(workdir, start_opsgate, nacos, notify):
    nacos.set_catalogue("svc", [("p", 1)])
    nacos.hold("svc")
    proc, path = start(workdir, start_opsgate, lambda port: global_section(
        port, nacos.port, f"{notify.url}/n?msg=", "svc") + '\n[svc]\nserviceList = {"p":"9"}\n')

    call(proc)
    wait_until(lambda: nacos.queries(), message="the catalogue query")
    # The file gives way to a folder between the reload and the write-back.
    original = path.read_text()
    os.replace(path, path.with_name("config.ini.saved"))
    path.mkdir()
    nacos.release("svc")
    (notice,) = notify.wait_for(1)
    text = sent_text(notice)
    assert text.endswith(" " + WRITE_FAILED) and "config.ini" in text, text
    wait_for_log(proc, SENT)
    assert task_lines(proc) == [sleeping(""), AWAKE, REREAD, status_line(text), SENDING, SENT]
    assert path.is_dir() and list(path.iterdir()) == []
    assert path.with_name("config.ini.saved").read_text() == original
