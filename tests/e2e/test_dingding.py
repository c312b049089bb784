"""Alert batches and test messages to DingTalk robots, through the real
binary and a fake robot service that checks signatures as the real one does."""

import json
import os
import subprocess
import time
import urllib.parse
import urllib.request

import pytest

from conftest import free_port, log_messages, stop_process, wait_until
from fakes.dingtalk_robot import DROP, DingtalkRobot, Reply, robot_sign

LABELLED = "alert这是bu普通消息"
DEFAULT = "alert这是普通消息"
TEST_TEXT = "alert this is test"
SENT = "发送消息成功，消息为"
FAILED = "发送消息失败，失败信息为: "
RECORD = "此次告警数据为: "

SECRETS = {
    "tok-default-51a9": "SEC-default-8c1e",
    "tok-shop-prod-2b7d": "SEC-shop-prod-90f4",
    "tok-shop-test-c3e0": "SEC-shop-test-17aa",
    "tok-pay-prod-6d12": "SEC-pay-prod-4e5b",
    "tok-bad-0f93": "SEC-bad-a2c8",
}


def robot_entry(token):
    return {"accessToken": token, "secret": SECRETS[token]}


TABLE = {
    "default": {"default": robot_entry("tok-default-51a9")},
    "shop": {"prod": robot_entry("tok-shop-prod-2b7d"), "test": robot_entry("tok-shop-test-c3e0"),
             "bad": robot_entry("tok-bad-0f93")},
    "pay": {"prod": robot_entry("tok-pay-prod-6d12")},
}

EMPTY_RECORD = (
    '{Receiver:"" Status:"" Alerts:[] GroupLabels:{Alertname:""} CommonLabels:{Alertname:"" App:"" Env:"" '
    'Instance:"" Job:"" MType:"" Project:"" Severity:""} CommonAnnotations:{Description:"" Summary:""} '
    'ExternalURL:"" Version:"" GroupKey:"" TruncatedAlerts:0}')


def config_text(port, base_url, table):
    text = f"[global]\nserviceport = {port}\n\n[dingdingwebhook]\nrobotbaseurl = {base_url}\n"
    if table is not None:
        text += "listrebots = " + json.dumps(table, separators=(",", ":"), ensure_ascii=False) + "\n"
    return text


class Service:
    """A running opsgate whose robot base address points at `base_url`."""

    def __init__(self, workdir, start_opsgate, base_url, table):
        self.workdir = workdir
        self.port = free_port()
        self.base_url = base_url
        self.write_config(table)
        self.proc = start_opsgate()
        self.proc.wait_listening(self.port)

    def write_config(self, table):
        # Written aside and renamed, so a reload never sees a half-written file.
        conf = self.workdir / "conf"
        conf.mkdir(exist_ok=True)
        (conf / "config.new").write_text(config_text(self.port, self.base_url, table), encoding="utf-8")
        os.replace(conf / "config.new", conf / "config.ini")

    def call(self, path, body=None, method="POST"):
        """Sends one request; returns the standard-output lines it produced."""
        before = len(self.proc.stdout_text().splitlines())
        res = self.proc.request(method, path, body=body)
        assert (res.status, res.body) == (200, b"")
        return self.proc.stdout_text().splitlines()[before:]

    def send_alerts(self, alerts, **record):
        return self.call("/dingdingrobotsend", json.dumps({"receiver": "opsgate", "alerts": alerts, **record}))


def alert(project=None, env=None, **labels):
    if project is not None:
        labels["project"] = project
    if env is not None:
        labels["env"] = env
    return {"status": "firing", "labels": {"alertname": "HighLoad", **labels},
            "startsAt": "2024-05-01T10:20:30Z", "endsAt": "0001-01-01T00:00:00Z"}


def label_line(project, env):
    return f" j.Labels.Env is: {env or ''} j.Labels.Project is: {project or ''}"


@pytest.fixture
def robot():
    fake = DingtalkRobot(SECRETS)
    yield fake
    fake.stop()


def assert_no_credentials(service, robot):
    """No token, secret or signature, in any form, on either output channel."""
    output = service.proc.stdout_text() + service.proc.stderr_text()
    forbidden = set(SECRETS) | set(SECRETS.values())
    for r in robot.received():
        forbidden |= {r.sign, urllib.parse.quote(r.sign, safe="")}
    leaked = sorted(f for f in forbidden if f and f in output)
    assert not leaked, f"credentials on the output: {leaked}\n{output}"


@pytest.fixture
def start_service(workdir, start_opsgate, robot):
    """Factory: start_service(table=TABLE, base_url=robot.url) -> Service.

    Every service started is checked for leaked credentials at the end.
    """
    services = []

    def start(table=TABLE, base_url=None):
        service = Service(workdir, start_opsgate, base_url or robot.url, table)
        services.append(service)
        return service

    yield start
    for service in services:
        assert_no_credentials(service, robot)


def accepted(robot):
    """(token, text) of every request the robot received; all must be accepted."""
    got = robot.received()
    assert [r.refusal for r in got] == [None] * len(got), got
    return [(r.token, r.content) for r in got]


def test_robot_is_chosen_by_project_then_env_else_default(start_service, robot):
    service = start_service()
    batch = [("shop", "prod"), ("shop", "test"), ("pay", "prod"),
             (None, "prod"), ("shop", None), (None, None), ("", "prod")]
    lines = service.send_alerts([alert(p, e) for p, e in batch])

    assert lines[0].startswith(RECORD + '{Receiver:"opsgate" Status:"" Alerts:[{Status:"firing" Labels:')
    assert 'Project:"shop"' in lines[0] and 'StartsAt:2024-05-01T10:20:30Z' in lines[0]
    expected = []
    for p, e in batch:
        expected += [label_line(p, e), SENT]
    assert lines[1:] == expected
    # An env without a project ends its line with a blank; the reverse doubles one.
    assert lines[7] == " j.Labels.Env is: prod j.Labels.Project is: "
    assert lines[9] == " j.Labels.Env is:  j.Labels.Project is: shop"

    assert accepted(robot) == [
        ("tok-shop-prod-2b7d", LABELLED), ("tok-shop-test-c3e0", LABELLED), ("tok-pay-prod-6d12", LABELLED),
        ("tok-default-51a9", DEFAULT), ("tok-default-51a9", DEFAULT), ("tok-default-51a9", DEFAULT),
        ("tok-default-51a9", DEFAULT)]
    for r in robot.received():
        assert r.query_names == ["access_token", "timestamp", "sign"]
        assert r.content_type == "application/json"
        assert r.raw_body == json.dumps({"msgtype": "text", "text": {"content": r.content}},
                                        separators=(",", ":"), ensure_ascii=False).encode()


def test_signatures_with_plus_and_slash_travel_encoded(start_service, robot):
    # Each signature holds a "+" (and a "/") about every other time; forty
    # messages make missing either one all but impossible.
    service = start_service()
    service.send_alerts([alert() for _ in range(40)])
    assert accepted(robot) == [("tok-default-51a9", DEFAULT)] * 40
    raw_signs = [dict(p.split("=", 1) for p in r.raw_query.split("&"))["sign"] for r in robot.received()]
    assert all(s.endswith("%3D") and "+" not in s and "/" not in s for s in raw_signs), raw_signs
    assert any("%2B" in s for s in raw_signs) and any("%2F" in s for s in raw_signs), raw_signs


@pytest.mark.parametrize("reply, failure", [
    pytest.param(Reply(b'{"errcode":310000,"errmsg":"keywords not in content"}'),
                 'response error: {"errcode":310000,"errmsg":"keywords not in content"}', id="errcode"),
    pytest.param(Reply(b"<html>502 Bad Gateway</html>", status=502, content_type="text/html"),
                 None, id="not-json"),
    pytest.param(DROP, 'POST ROBOT/robot/send: ', id="dropped-connection"),
])
def test_a_failed_send_does_not_stop_the_batch(start_service, robot, reply, failure):
    robot.replies["tok-bad-0f93"] = reply
    service = start_service()
    lines = service.send_alerts([alert("shop", "prod"), alert("shop", "bad"), alert("pay", "prod")])

    assert lines[1:4] == [label_line("shop", "prod"), SENT, label_line("shop", "bad")]
    if failure is None:
        # The decoding error's own text, not the reply.
        assert lines[4].startswith(FAILED) and len(lines[4]) > len(FAILED)
        assert "response error" not in lines[4] and "Bad Gateway" not in lines[4]
    elif failure.startswith("response error"):
        assert lines[4] == FAILED + failure
    else:
        assert lines[4].startswith(FAILED + failure.replace("ROBOT", robot.url)), lines[4]
    assert lines[5:] == [label_line("pay", "prod"), SENT]
    assert [t for t, _ in accepted(robot)] == ["tok-shop-prod-2b7d", "tok-bad-0f93", "tok-pay-prod-6d12"]


def test_an_errcode_of_zero_or_none_succeeds_whatever_the_status(start_service, robot):
    robot.replies["tok-shop-prod-2b7d"] = Reply(b'{"errmsg":"ok"}', status=500)
    robot.replies["tok-pay-prod-6d12"] = Reply(b'{"errcode":0}', status=404)
    service = start_service()
    lines = service.send_alerts([alert("shop", "prod"), alert("pay", "prod")])
    assert lines[1:] == [label_line("shop", "prod"), SENT, label_line("pay", "prod"), SENT]


def table_with(project, env, robot_value):
    table = json.loads(json.dumps(TABLE))
    table.setdefault(project, {})[env] = robot_value
    return table


NO_DEFAULT = {k: v for k, v in TABLE.items() if k != "default"}


@pytest.mark.parametrize("table, labels, failure", [
    pytest.param(TABLE, ("nope", "prod"), 'no member "nope"', id="project"),
    pytest.param(TABLE, ("Shop", "prod"), 'no member "Shop"', id="project-case"),
    pytest.param(TABLE, ("shop", "dev"), 'no member "shop"."dev"', id="env"),
    pytest.param(NO_DEFAULT, (None, "prod"), 'no member "default"', id="default"),
    pytest.param({**TABLE, "ops": "text"}, ("ops", "prod"), 'member "ops" is not an object', id="project-kind"),
    pytest.param(table_with("shop", "qa", [1]), ("shop", "qa"), 'member "shop"."qa" is not an object',
                 id="robot-kind"),
    pytest.param(table_with("shop", "qa", {"secret": "x"}), ("shop", "qa"),
                 'no member "shop"."qa"."accessToken"', id="token"),
    pytest.param(table_with("shop", "qa", {"accessToken": "t", "secret": 5}), ("shop", "qa"),
                 'member "shop"."qa"."secret" is not a string', id="secret-kind"),
])
def test_a_missing_table_member_is_named_and_the_batch_goes_on(start_service, robot, table, labels, failure):
    service = start_service(table)
    lines = service.send_alerts([alert(*labels), alert("shop", "prod")])
    assert lines[1:] == [label_line(*labels), FAILED + "dingdingwebhook.listrebots: " + failure,
                         label_line("shop", "prod"), SENT]
    assert accepted(robot) == [("tok-shop-prod-2b7d", LABELLED)]


@pytest.mark.parametrize("method, path, body", [
    ("GET", "/dingdingrobotsendtest", None),
    ("POST", "/dingdingrobotsendtest?project=shop&env=prod",
     json.dumps({"alerts": [alert("shop", "prod")]})),
    ("DELETE", "/dingdingrobotsendtest", "not json"),
])
def test_the_test_endpoint_uses_the_default_robot(start_service, robot, method, path, body):
    service = start_service()
    assert service.call(path, body, method) == ["发送消息成功"]
    assert accepted(robot) == [("tok-default-51a9", TEST_TEXT)]


@pytest.mark.parametrize("table, failure", [
    pytest.param(None, 'dingdingwebhook.listrebots: no member "default"', id="no-table"),
    pytest.param(table_with("default", "default", {"accessToken": "tok-default-51a9"}),
                 'dingdingwebhook.listrebots: no member "default"."default"."secret"', id="no-secret"),
])
def test_the_test_endpoint_reports_a_missing_default_robot(start_service, robot, table, failure):
    service = start_service(table)
    assert service.call("/dingdingrobotsendtest") == [FAILED + failure]
    assert robot.received() == []


@pytest.mark.parametrize("body", ["", "not json", '{"alerts":"x"}', "[1,2]"])
def test_an_undecodable_notification_is_logged_and_sends_nothing(start_service, robot, body):
    service = start_service()
    assert service.call("/dingdingrobotsend", body) == [RECORD + EMPTY_RECORD]
    assert len(log_messages(service.proc.stderr_text())) == 1
    assert robot.received() == []


def test_an_empty_alert_list_prints_only_the_record(start_service, robot):
    service = start_service()
    lines = service.send_alerts([], status="resolved", truncatedAlerts=3)
    assert lines == [RECORD + EMPTY_RECORD.replace('Status:""', 'Status:"resolved"', 1)
                     .replace('Receiver:""', 'Receiver:"opsgate"').replace("TruncatedAlerts:0", "TruncatedAlerts:3")]
    assert log_messages(service.proc.stderr_text()) == []
    assert robot.received() == []


def test_an_unreachable_robot_fails_without_showing_the_query(start_service, robot):
    base = f"http://127.0.0.1:{free_port()}"
    service = start_service(base_url=base)
    lines = service.send_alerts([alert("shop", "prod"), alert()])
    assert [lines[1], lines[3]] == [label_line("shop", "prod"), label_line(None, None)]
    for line in (lines[2], lines[4], *service.call("/dingdingrobotsendtest")):
        assert line.startswith(FAILED + f'POST {base}/robot/send: '), line
        assert "access_token" not in line and "sign" not in line


def test_the_robot_table_is_read_afresh_for_every_message(start_service, robot):
    service = start_service()
    assert service.call("/dingdingrobotsendtest") == ["发送消息成功"]

    table = json.loads(json.dumps(TABLE))
    table["default"]["default"] = robot_entry("tok-pay-prod-6d12")
    service.write_config(table)
    service.proc.wait_for_stdout("Config file changed:")
    assert service.call("/dingdingrobotsendtest") == ["发送消息成功"]
    assert accepted(robot) == [("tok-default-51a9", TEST_TEXT), ("tok-pay-prod-6d12", TEST_TEXT)]


# The fake must refuse what the real service refuses, or the checks above
# would prove nothing.
def fresh_sign_with_plus(secret):
    def found():
        ts = str(int(time.time() * 1000))
        sign = robot_sign(ts, secret)
        return (ts, sign) if "+" in sign else None
    return wait_until(found, timeout=5, interval=0.001, message="a signature holding '+'")


@pytest.mark.parametrize("case", ["stale", "wrong-secret", "unencoded-plus", "unknown-token"])
def test_the_fake_robot_refuses_bad_requests(robot, case):
    token, secret = "tok-default-51a9", SECRETS["tok-default-51a9"]
    ts = str(int(time.time() * 1000))
    sign = urllib.parse.quote(robot_sign(ts, secret), safe="")
    if case == "stale":
        ts = str(int(time.time() * 1000) - 2 * 3600 * 1000)
        sign = urllib.parse.quote(robot_sign(ts, secret), safe="")
    elif case == "wrong-secret":
        sign = urllib.parse.quote(robot_sign(ts, "other"), safe="")
    elif case == "unencoded-plus":
        ts, raw = fresh_sign_with_plus(secret)
        sign = raw.replace("/", "%2F").replace("=", "%3D")
    else:
        token = "tok-unknown"
    body = json.dumps({"msgtype": "text", "text": {"content": "x"}}).encode()
    req = urllib.request.Request(f"{robot.url}/robot/send?access_token={token}&timestamp={ts}&sign={sign}",
                                 data=body, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as res:
        assert json.load(res)["errcode"] != 0
    (got,) = robot.received()
    assert got.refusal


# ---------------------------------------------------------------------------
# A real client: Alertmanager with a webhook receiver pointing at the service.

ALERTMANAGER_BIN = "/usr/bin/prometheus-alertmanager"

ALERTMANAGER_CONFIG = """\
route:
  receiver: opsgate
  group_by: ['alertname']
  group_wait: 1s
  group_interval: 1s
  repeat_interval: 1h
receivers:
  - name: opsgate
    webhook_configs:
      - url: http://127.0.0.1:{port}/dingdingrobotsend
        send_resolved: false
"""


@pytest.fixture
def alertmanager(tmp_path):
    """Factory: alertmanager(opsgate_port) -> base URL of a ready Alertmanager."""
    if not os.access(ALERTMANAGER_BIN, os.X_OK):
        pytest.skip(f"{ALERTMANAGER_BIN} is not installed")
    procs = []

    def start(opsgate_port):
        datadir = tmp_path / "alertmanager"
        datadir.mkdir()
        (datadir / "am.yml").write_text(ALERTMANAGER_CONFIG.format(port=opsgate_port), encoding="utf-8")
        url = f"http://127.0.0.1:{free_port()}"
        log_path = datadir / "alertmanager.log"
        with open(log_path, "wb") as log:
            proc = subprocess.Popen(
                [ALERTMANAGER_BIN, f"--config.file={datadir / 'am.yml'}", f"--storage.path={datadir / 'data'}",
                 f"--web.listen-address={url[len('http://'):]}", "--cluster.listen-address="],
                cwd=datadir, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        procs.append(proc)

        def ready():
            if proc.poll() is not None:
                raise AssertionError("alertmanager exited early:\n" + log_path.read_text(errors="replace"))
            try:
                with urllib.request.urlopen(url + "/-/ready", timeout=2) as res:
                    return res.status == 200
            except OSError:
                return False
        wait_until(ready, timeout=30, message="alertmanager to become ready")
        return url

    yield start
    for proc in procs:
        stop_process(proc)


def test_alertmanager_batches_arrive_as_one_signed_message_per_alert(start_service, robot, alertmanager):
    service = start_service()
    am_url = alertmanager(service.port)
    posted = [
        {"labels": {"alertname": "DiskFull", "project": "shop", "env": "prod", "instance": "a:9100"},
         "annotations": {"summary": "disk full on a"}},
        {"labels": {"alertname": "DiskFull", "project": "pay", "env": "prod", "instance": "b:9100"},
         "annotations": {"summary": "disk full on b"}},
        {"labels": {"alertname": "DiskFull", "instance": "c:9100"}, "annotations": {"summary": "disk full on c"}},
    ]
    req = urllib.request.Request(am_url + "/api/v2/alerts", data=json.dumps(posted).encode(),
                                 headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(req, timeout=10) as res:
        assert res.status == 200

    wait_until(lambda: len(robot.received()) >= 3, timeout=30, message="three robot messages")
    assert sorted(accepted(robot)) == sorted([
        ("tok-shop-prod-2b7d", LABELLED), ("tok-pay-prod-6d12", LABELLED), ("tok-default-51a9", DEFAULT)])
    (record,) = [line for line in service.proc.stdout_text().splitlines() if line.startswith(RECORD)]
    for part in ('Receiver:"opsgate" Status:"firing"', 'GroupLabels:{Alertname:"DiskFull"}', 'Version:"4"',
                 'Summary:"disk full on c"', 'Instance:"b:9100"'):
        assert part in record
