"""Targets and alert rules in the Consul agent, through the real binary and
the real curl, against a fake agent that records what reaches it."""

import json
import re
import urllib.parse

import pytest

from conftest import free_port, log_messages, require_curl, write_config
from fakes.consul_agent import FakeConsulAgent, Request

RESP_TYPE = "text/plain; charset=utf-8"
REGISTER = "/v1/agent/service/register"
DEREGISTER = "/v1/agent/service/deregister/"
RULES = "/v1/kv/prometheus/rules/"
WAIT_FAILED = "等待进程退出失败"


@pytest.fixture(autouse=True)
def _curl_installed():
    require_curl()


@pytest.fixture
def agent():
    fake = FakeConsulAgent(services=["known_web_10.0.0.9_80"])
    yield fake
    fake.stop()


@pytest.fixture
def start(workdir, start_opsgate, agent):
    """start(env=None) -> a running opsgate whose agent is the fake."""
    def run(env=None):
        port = free_port()
        write_config(workdir, f"[global]\nserviceport = {port}\nconsulipport = {agent.address}\n")
        proc = start_opsgate(env=env)
        proc.wait_listening(port)
        return proc
    return run


def call(proc, method, path, body=None, headers=None):
    """The answer's Resp lines as (code, msg) pairs; checks status and type."""
    if isinstance(body, (dict, list)):
        body = json.dumps(body, ensure_ascii=False)
    if isinstance(body, str):
        body = body.encode()
    resp = proc.request(method, path, body=body, headers=headers)
    assert resp.status == 200
    assert resp.headers["Content-Type"] == RESP_TYPE
    text = resp.body.decode()
    assert text == "" or text.endswith("\n")
    return [tuple(json.loads(line).values()) for line in text.splitlines()], text


def target(**changes):
    item = {"id": "order", "group": "shop", "address": "10.0.0.7", "port": "8080", "tags": "java",
            "phone": "13800138000", "env": "prod", "m_type": "http", "App_type": "web"}
    item.update(changes)
    return item


def service_doc(item, with_phone):
    meta = f'"env":"{item["env"]}","m_type":"{item["m_type"]}","app":"{item["App_type"]}"'
    if with_phone:
        meta += f',"phone":"{item["phone"]}"'
    sid = f'{item["id"]}_{item["App_type"]}_{item["address"]}_{item["port"]}'
    return (f'{{"id": "{sid}","name": "{item["group"]}_{item["tags"]}","address": "{item["address"]}",'
            f'"port": {item["port"]},"tags": ["{item["tags"]}"],"meta":{{{meta}}},'
            f'"checks": [{{"{item["m_type"]}": "{item["address"]}:{item["port"]}", "interval": "60s"}}]}}')


def rule(**changes):
    alarm = {"alert": "HighLoad", "expr": 'up{job=\\"api\\"} == 0', "for": "5m",
             "labels": {"severity": "critical", "env": "prod", "project": "shop"},
             "annotations": {"description": "load > 0.9 & rising", "summary": "high load"}}
    alarm.update(changes)
    return alarm


def rule_doc(a):
    lab, ann = a["labels"], a["annotations"]
    return (f'{{"alert": "{a["alert"]}","expr": "{a["expr"]}","for": "{a["for"]}",'
            f'"labels":{{"severity":"{lab["severity"]}","env":"{lab["env"]}","project":"{lab["project"]}"}},'
            f'"annotations":{{"description":"{ann["description"]}","summary":"{ann["summary"]}"}}}}')


@pytest.mark.parametrize("phone,with_phone", [("13800138000", True), ("19912345678", True),
                                              ("12800138000", False), ("+8613800138000", False),
                                              ("138 00138000", False), ("", False)])
def test_register_item_sends_the_exact_document(start, agent, phone, with_phone):
    proc = start()
    item = target(phone=phone)
    lines, _ = call(proc, "POST", "/registereditem", item)
    doc = service_doc(item, with_phone)
    assert lines == [("200", "注册item成功")]
    assert agent.requests() == [Request("PUT", REGISTER, "", doc.encode())]
    assert log_messages(proc.stderr_text()) == ["注册consul item 的json:" + doc,
                                                "order_web_10.0.0.7_8080注册item成功"]


def test_batch_goes_on_after_a_failed_item(start, agent):
    proc = start()
    items = [target(id="a"), target(id="b"), target(id="c")]
    agent.drop_ids.add("b_web_10.0.0.7_8080")
    lines, _ = call(proc, "POST", "/registereditems", {"values": items})
    assert lines == [("200", "注册item成功"), ("504", WAIT_FAILED), ("200", "注册item成功")]
    assert [json.loads(r.body)["id"] for r in agent.requests()] == [
        "a_web_10.0.0.7_8080", "b_web_10.0.0.7_8080", "c_web_10.0.0.7_8080"]
    assert proc.stdout_text().splitlines() == ["等待进程退出失败,错误详情： exit status 52"]
    assert "b_web_10.0.0.7_8080等待进程退出失败" in log_messages(proc.stderr_text())


def test_members_in_any_case_and_a_numeric_port(start, agent):
    proc = start()
    body = ('{"ID":"a","GROUP":"g","Address":"h","port":8080,"TAGS":"t","app_TYPE":"x",'
            '"M_Type":"tcp","Env":"e","phone":"13800138000"}')
    lines, _ = call(proc, "POST", "/registereditem", body)
    doc = ('{"id": "a_x_h_","name": "g_t","address": "h","port": ,"tags": ["t"],'
           '"meta":{"env":"e","m_type":"tcp","app":"x","phone":"13800138000"},'
           '"checks": [{"tcp": "h:", "interval": "60s"}]}')
    assert [r.body.decode() for r in agent.requests()] == [doc]
    # The agent refuses the document; its answer is passed on with "200".
    [(code, msg)] = lines
    assert code == "200" and msg.startswith("Request decode failed")
    logged = log_messages(proc.stderr_text())
    assert len(logged) == 3 and "port" in logged[0] and logged[1:] == ["注册consul item 的json:" + doc, "a_x_h_" + msg]


@pytest.mark.parametrize("path,sent", [
    ("/registereditem", [("PUT", REGISTER)]),
    ("/registeredalarm", [("PUT", RULES)]),
    ("/registereditems", []),
    ("/registeredalarms", []),
    ("/downlineitemspost", []),
    ("/downlineitemsget", []),
    ("/downlinealarmget", []),
    ("/downlinealarmpost", []),
])
def test_empty_body(start, agent, path, sent):
    proc = start()
    lines, text = call(proc, "POST", path, b"")
    assert [(r.method, r.path) for r in agent.requests()] == sent
    if path == "/registereditem":
        assert agent.requests()[0].body == (
            b'{"id": "___","name": "_","address": "","port": ,"tags": [""],'
            b'"meta":{"env":"","m_type":"","app":""},"checks": [{"": ":", "interval": "60s"}]}')
        [(code, msg)] = lines
        assert code == "200" and msg.startswith("Request decode failed")
    elif path == "/registeredalarm":
        assert agent.requests()[0].body == rule_doc(rule(alert="", expr="", **{
            "for": "", "labels": dict.fromkeys(["severity", "env", "project"], ""),
            "annotations": dict.fromkeys(["description", "summary"], "")})).encode()
        assert lines == [("200", "true")]
    else:
        assert text == ""


IDS = ["first", "known_web_10.0.0.9_80", "a/b", "c?d=1#e", ".", "..", "x y%"]
ENCODED = ["first", "known_web_10.0.0.9_80", "a%2Fb", "c%3Fd%3D1%23e", "%2E", "%2E%2E", "x%20y%25"]


def unknown(sid):
    return f'Unknown service ID "{sid}". Ensure that the service ID is passed.'


@pytest.mark.parametrize("how", ["form", "json"])
def test_remove_items_one_segment_each(start, agent, how):
    proc = start()
    if how == "form":
        query = urllib.parse.urlencode([("itemid", i) for i in IDS[1:]])
        lines, _ = call(proc, "GET", "/downlineitemsget?" + query, "itemid=first",
                        {"Content-Type": "application/x-www-form-urlencoded"})
    else:
        lines, _ = call(proc, "POST", "/downlineitemspost", {"ITEMIDS": IDS})
    assert agent.requests() == [Request("PUT", DEREGISTER + e, "", b"") for e in ENCODED]
    expected = [("200", unknown(i)) for i in IDS]
    expected[1] = ("200", "删除consul任务成功")
    assert lines == expected
    assert log_messages(proc.stderr_text()) == [i + m for i, (_, m) in zip(IDS, expected)]


@pytest.mark.parametrize("reply,msg", [(b"true", "true"), (b"", "注册alarm成功"),
                                       (b"ok\n<b> & more\n", "ok\n<b> & more\n")])
def test_register_alarm_sends_the_exact_document(start, agent, reply, msg):
    proc = start()
    agent.kv_reply = reply
    alarm = rule()
    body = dict(alarm, Labels={"SEVERITY": "critical", "env": "prod", "PROJECT": "shop"})
    del body["labels"]
    _, text = call(proc, "PUT", "/registeredalarm", body)
    assert text == json.dumps({"code": "200", "msg": msg}, ensure_ascii=False, separators=(",", ":")).replace(
        "<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026") + "\n"
    doc = rule_doc(alarm)
    assert agent.requests() == [Request("PUT", RULES + "HighLoad", "", doc.encode())]
    assert json.loads(agent.kv["prometheus/rules/HighLoad"])["expr"] == 'up{job="api"} == 0'
    # The agent's text may span lines: match the whole log.
    stamp = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
    assert re.fullmatch(stamp + re.escape(f"注册consul alarn 的json:{doc}\n") + stamp + re.escape(f"HighLoad is {msg}\n"),
                        proc.stderr_text())


def test_same_rule_twice_in_a_batch_is_replaced(start, agent):
    proc = start()
    first = rule(labels={})
    second = rule(expr="vector(1)", annotations={})
    lines, _ = call(proc, "POST", "/registeredalarms", {"values": [first, second]})
    assert lines == [("200", "true"), ("200", "true")]
    empty_labels = dict.fromkeys(["severity", "env", "project"], "")
    empty_notes = dict.fromkeys(["description", "summary"], "")
    assert [r.body.decode() for r in agent.requests()] == [
        rule_doc(rule(labels=empty_labels)), rule_doc(rule(expr="vector(1)", annotations=empty_notes))]
    assert json.loads(agent.kv["prometheus/rules/HighLoad"])["expr"] == "vector(1)"


NAMES = ["HighLoad", "a/b", "q?x=1#f", ".", ".."]
ENCODED_NAMES = ["HighLoad", "a%2Fb", "q%3Fx%3D1%23f", "%2E", "%2E%2E"]


@pytest.mark.parametrize("path", ["/downlinealarmget", "/downlinealarmpost"])
def test_delete_alarms(start, agent, path):
    proc = start()
    agent.kv["prometheus/rules/HighLoad"] = b"{}"
    query = urllib.parse.urlencode([("alarmid", n) for n in NAMES[2:]])
    lines, _ = call(proc, "POST", f"{path}?{query}", urllib.parse.urlencode([("alarmid", n) for n in NAMES[:2]]),
                    {"Content-Type": "application/x-www-form-urlencoded; charset=UTF-8"})
    assert agent.requests() == [Request("DELETE", RULES + e, "", b"") for e in ENCODED_NAMES]
    assert lines == [("200", f"删除alarm {n} 成功") for n in NAMES]
    assert "prometheus/rules/HighLoad" not in agent.kv
    assert log_messages(proc.stderr_text()) == [f"delete alarm {n} 删除alarm {n} 成功" for n in NAMES]

    # A JSON body carries no form values: nothing is deleted.
    _, text = call(proc, "POST", path, {"alarmid": ["HighLoad"]}, {"Content-Type": "application/json"})
    assert text == "" and len(agent.requests()) == len(NAMES)


def test_curl_missing(start, agent, empty_path_dir):
    proc = start(env={"PATH": str(empty_path_dir)})
    calls = [
        ("/registereditem", target(), ("503", "执行注册consul item 任务失败"), "执行注册consul item 任务失败,错误详情："),
        ("/downlineitemsget?itemid=a%2Fb", None, ("503", "执行删除items a/b任务失败"), "执行删除items a/b任务失败，错误详情："),
        ("/registeredalarm", rule(), ("503", "执行注册consul alarm 任务失败"), "执行注册consul alarm 任务失败,错误详情："),
        ("/downlinealarmget?alarmid=x", None, ("503", "执行删除alarm x任务失败"), "执行删除alarm x任务失败，错误详情："),
    ]
    for path, body, resp, _ in calls:
        lines, _ = call(proc, "POST", path, body)
        assert lines == [resp]
    not_found = ' cannot start curl: not found in PATH'
    assert proc.stdout_text().splitlines() == [label + not_found for *_, label in calls]
    assert WAIT_FAILED not in proc.stdout_text()
    assert agent.requests() == []


def test_injection_refused_next_to_a_pre_escaped_quote(start, agent):
    proc = start()
    legit = target(id="a", env='qa \\"blue\\"')
    # Closes "meta" and adds a check of another kind.
    hostile = target(id="b", env='x"},"checks":[{"args":["/bin/sh","-c","id"],"interval":"1s"}],"z":{"y":"')
    lines, _ = call(proc, "POST", "/registereditems", {"values": [legit, hostile, target(id="c")]})
    assert lines == [("200", "注册item成功"), ("400", "注册consul item 被拒绝,字段 env 不符合文档模板"),
                     ("200", "注册item成功")]
    assert [r.body.decode() for r in agent.requests()] == [service_doc(legit, True), service_doc(target(id="c"), True)]
    assert agent.services["a_web_10.0.0.7_8080"]["meta"]["env"] == 'qa "blue"'
    assert set(agent.services) == {"known_web_10.0.0.9_80", "a_web_10.0.0.7_8080", "c_web_10.0.0.7_8080"}

    lines, _ = call(proc, "POST", "/registeredalarms", {"values": [
        rule(), rule(alert="Evil", annotations={"description": 'x","runbook":"y', "summary": "s"})]})
    assert lines == [("200", "true"), ("400", "注册consul alarm 被拒绝,字段 annotations.description 不符合文档模板")]
    assert [r.path for r in agent.requests()[2:]] == [RULES + "HighLoad"]
    assert "Evil is 注册consul alarm 被拒绝,字段 annotations.description 不符合文档模板" in log_messages(
        proc.stderr_text())
