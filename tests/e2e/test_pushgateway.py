"""Replacing a Pushgateway job with a metrics file, through the real curl and
a real Pushgateway, driven by the opsgate_push_metrics tool."""

import pytest

from conftest import free_port, log_messages, require_curl, run_tool, write_config

TOOL = "opsgate_push_metrics"

DELETE_OK = "DELETE serviceproducer SECCESS"
UPLOAD_OK = "UPLOAD serviceproducer SECCESS"
DELETE_FAILED = "删除 serviceproducer 指标报错 err 继续执行"
UPLOAD_FAILED = "上传指标报错 err 继续执行"


@pytest.fixture(autouse=True)
def _curl_installed():
    require_curl()


def configure(workdir, gateway_address):
    write_config(workdir, f"[global]\npushgatewayipport = {gateway_address}\n")


def push(workdir, filename, text, job, env=None):
    (workdir / filename).write_text(text, encoding="utf-8")
    return run_tool(TOOL, filename, job, cwd=workdir, env=env)


def assert_pushed(result):
    assert (result.returncode, result.stdout) == (0, "ok\n"), result
    assert log_messages(result.stderr) == [DELETE_OK, UPLOAD_OK]


def sample(name, value, **labels):
    return (name, tuple(sorted(labels.items())), float(value))


FIRST = (
    'nacos_provider{service="a",provider="p"} 1\n'
    'nacos_provider{service="a",provider="q"} 0\n'
    'nacos_provider{service="b",provider="p"} 3\n'
)
FIRST_SAMPLES = {
    sample("nacos_provider", 1, service="a", provider="p"),
    sample("nacos_provider", 0, service="a", provider="q"),
    sample("nacos_provider", 3, service="b", provider="p"),
}
SECOND = (
    'nacos_provider{service="c",provider="r"} 2\n'
    'log_errors_total{log="app",level="ERROR"} 7\n'
)
SECOND_SAMPLES = {
    sample("nacos_provider", 2, service="c", provider="r"),
    sample("log_errors_total", 7, log="app", level="ERROR"),
}


def test_push_sets_and_replaces_exactly_one_job(workdir, pushgateway):
    configure(workdir, pushgateway.address)

    assert_pushed(push(workdir, "Status.txt", FIRST, "serviceproducer"))
    assert pushgateway.job_samples("serviceproducer") == FIRST_SAMPLES

    # Another job, pushed the same way, is left alone by later replacements.
    other = 'app_errors{log="other"} 4\n'
    assert_pushed(push(workdir, "LogStatus.txt", other, "othermetrics_errors"))
    assert pushgateway.job_samples("othermetrics_errors") == {sample("app_errors", 4, log="other")}

    # The second push replaces the job's samples: the old ones are gone.
    assert_pushed(push(workdir, "Status.txt", SECOND, "serviceproducer"))
    assert pushgateway.job_samples("serviceproducer") == SECOND_SAMPLES
    assert pushgateway.job_samples("othermetrics_errors") == {sample("app_errors", 4, log="other")}

    # The log lines name "serviceproducer" whatever the job is.
    assert_pushed(push(workdir, "LogStatus.txt", 'app_errors{log="other"} 5\n', "othermetrics_errors"))
    assert pushgateway.job_samples("othermetrics_errors") == {sample("app_errors", 5, log="other")}


def test_rejected_upload_fails_after_delete_and_leaves_job_empty(workdir, pushgateway):
    configure(workdir, pushgateway.address)
    assert_pushed(push(workdir, "Status.txt", FIRST, "serviceproducer"))
    assert pushgateway.job_samples("serviceproducer") == FIRST_SAMPLES

    result = push(workdir, "Status.txt", "this is not a metric line\n", "serviceproducer")
    assert result.returncode == 1, result
    lines = result.stdout.splitlines()
    assert len(lines) == 1 and lines[0].startswith("error: "), result.stdout
    assert "400" in lines[0], result.stdout
    assert log_messages(result.stderr) == [DELETE_OK, UPLOAD_FAILED]
    # Deleted before the upload failed: the job holds nothing now.
    assert pushgateway.job_samples("serviceproducer") == set()


def test_unreachable_gateway_fails_at_delete_without_upload(workdir):
    configure(workdir, f"127.0.0.1:{free_port()}")
    result = push(workdir, "Status.txt", FIRST, "serviceproducer")
    assert result.returncode == 1, result
    lines = result.stdout.splitlines()
    assert len(lines) == 1 and lines[0].startswith("error: ") and len(lines[0]) > len("error: "), result.stdout
    assert log_messages(result.stderr) == [DELETE_FAILED]


def test_missing_curl_fails_at_delete_and_changes_nothing(workdir, pushgateway, empty_path_dir):
    configure(workdir, pushgateway.address)
    assert_pushed(push(workdir, "Status.txt", FIRST, "serviceproducer"))

    result = push(workdir, "Status.txt", SECOND, "serviceproducer", env={"PATH": str(empty_path_dir)})
    assert result.returncode == 1, result
    lines = result.stdout.splitlines()
    assert len(lines) == 1 and lines[0].startswith("error: "), result.stdout
    assert "curl" in lines[0] and "not found" in lines[0].lower(), result.stdout
    assert log_messages(result.stderr) == [DELETE_FAILED]
    assert pushgateway.job_samples("serviceproducer") == FIRST_SAMPLES
