"""`service` under a service manager, black-box: the test binds the notification socket, names it in
NOTIFY_SOCKET and reads what the manager reports over its life; signals stand for the controls."""

import fcntl
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import time
import uuid

import pytest

from api_fixtures import DataDir, free_port
from test_serve_shutdown import HeldRequest, health_answers, wait_until

START_PENDING = "STATUS=Starting (checkpoint 1)\nEXTEND_TIMEOUT_USEC=30000000"
RUNNING = "READY=1\nSTATUS=Running"
ERROR_FILE = "last-service-error.txt"
LOCKED = "Another manager already owns this data directory"


def stop_pending(checkpoint):
    return f"STOPPING=1\nSTATUS=Stopping (checkpoint {checkpoint})\nEXTEND_TIMEOUT_USEC=30000000"


class NotifySocket:
    """The service manager's end: a datagram socket at a path."""

    def __init__(self, directory):
        self.path = str(pathlib.Path(directory) / "notify.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)

    def receive(self, timeout=15.0):
        """The next notification, or None after `timeout` seconds of silence."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(4096).decode()
        except socket.timeout:
            return None

    def close(self):
        self.sock.close()


class ServiceRun:
    """The manager started as `service` with NOTIFY_SOCKET set (or not)."""

    def __init__(self, manager_bin, data_dir, notify_path):
        env = dict(os.environ)
        env.pop("NOTIFY_SOCKET", None)
        if notify_path is not None:
            env["NOTIFY_SOCKET"] = notify_path
        self.data_dir = data_dir
        self.port = data_dir.admin_port
        self.host = f"localhost:{self.port}"
        self.token = data_dir.token
        self.proc = subprocess.Popen([manager_bin, "service", "--data-dir", str(data_dir.path)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env, text=True)

    def finish(self, timeout=30):
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out, err

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


@pytest.fixture()
def notify(tmp_path):
    sock = NotifySocket(tmp_path)
    yield sock
    sock.close()


@pytest.fixture()
def data(community_server_bin, tmp_path):
    return DataDir(tmp_path, community_server_bin, free_port())


@pytest.fixture()
def run_service(manager_bin):
    runs = []

    def start(data_dir, notify_path):
        run = ServiceRun(manager_bin, data_dir, notify_path)
        runs.append(run)
        return run

    yield start
    for run in runs:
        run.kill()


def tree_state(path):
    """Every entry below `path` with its size and modification time."""
    return {str(p.relative_to(path)): (p.stat().st_size, p.stat().st_mtime_ns) for p in sorted(path.rglob("*"))}


def test_life_of_a_service_with_a_slow_stop(data, notify, run_service):
    service = run_service(data, notify.path)
    assert notify.receive() == START_PENDING
    assert notify.receive() == RUNNING
    assert health_answers(data.admin_port)

    # SIGHUP, SIGUSR1 and SIGUSR2 are controls the service does not take: nothing happens.
    for sig in (signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2):
        service.proc.send_signal(sig)
    assert notify.receive(timeout=0.5) is None
    assert service.proc.poll() is None
    assert health_answers(data.admin_port)

    # A request in flight keeps the graceful stop going, so the stop reports can be watched.
    held = HeldRequest(service, {"request_id": str(uuid.uuid4()),
                                 "settings": {"label": "Held", "region": "eu-west", "relay_enabled": False,
                                              "relay_mbps": 100, "memory_mib": 1024, "autostart": False}})
    held.wait_taken()
    service.proc.send_signal(signal.SIGTERM)
    stop_asked = time.monotonic()
    # The waits and bounds below only catch a hang; the lower bound is the report interval itself.
    assert notify.receive(timeout=30) == stop_pending(2)
    first_report = time.monotonic()
    assert first_report - stop_asked <= 30
    # A second stop request changes nothing.
    service.proc.send_signal(signal.SIGTERM)
    assert notify.receive(timeout=30) == stop_pending(3)
    assert 4.0 <= time.monotonic() - first_report

    assert held.finish() == "HTTP/1.1 200 OK"
    status, out, err = service.finish()
    assert (status, err) == (0, "")
    assert out == f"Sarovel Cluster Manager 0.1.0 ready at http://localhost:{data.admin_port}\n"
    assert not (data.path / ERROR_FILE).exists()


def test_failed_opening_leaves_its_message_and_exits_1(data, notify, run_service):
    lock = os.open(data.path / "manager.lock", os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        service = run_service(data, notify.path)
        assert notify.receive() == START_PENDING
        status, out, err = service.finish()
        assert status == 1
        assert out == ""
        assert err.startswith(f"Error: {LOCKED}\n")
        # No READY=1, no stop reports: the exit status is the last word.
        assert notify.receive(timeout=0.3) is None
        assert (data.path / ERROR_FILE).read_bytes() == LOCKED.encode()
    finally:
        os.close(lock)

    # A later clean run leaves the earlier error file as it is.
    before = (data.path / ERROR_FILE).stat().st_mtime_ns
    service = run_service(data, notify.path)
    assert notify.receive() == START_PENDING
    assert notify.receive() == RUNNING
    service.proc.send_signal(signal.SIGTERM)
    status, _, err = service.finish()
    assert (status, err) == (0, "")
    assert (data.path / ERROR_FILE).read_bytes() == LOCKED.encode()
    assert (data.path / ERROR_FILE).stat().st_mtime_ns == before


@pytest.mark.parametrize("notify_socket", [None, "missing.sock", "relative/notify.sock"])
def test_without_a_service_manager_nothing_is_touched(data, run_service, tmp_path, notify_socket):
    before = tree_state(data.path)
    path = None if notify_socket is None else (notify_socket if "/" in notify_socket
                                               else str(tmp_path / notify_socket))
    status, out, err = run_service(data, path).finish()
    assert status == 1
    assert out == ""
    assert err.startswith("Error: ") and "`serve`" in err.splitlines()[0], err
    assert tree_state(data.path) == before


def test_missing_data_directory_fails_before_the_dispatcher(data, notify, run_service, tmp_path):
    data.path = tmp_path / "nowhere"
    status, out, err = run_service(data, notify.path).finish()
    assert (status, out, err) == (1, "", "Error: No such file or directory (os error 2)\n")
    assert notify.receive(timeout=0.3) is None


def systemd_user_manager():
    """Why a transient notify unit cannot be run here, or None when it can."""
    if shutil.which("systemd-run") is None or shutil.which("systemctl") is None:
        return "systemd-run is not installed"
    if not pathlib.Path("/run/systemd/system").is_dir():
        return "the machine is not running systemd"
    probe = subprocess.run(["systemctl", "--user", "is-system-running"], capture_output=True, text=True)
    if probe.returncode != 0 and probe.stdout.strip() not in ("running", "degraded", "starting"):
        return f"no systemd user manager: {(probe.stdout + probe.stderr).strip()}"
    return None


def test_runs_as_a_transient_notify_unit(manager_bin, data):
    reason = systemd_user_manager()
    if reason:
        pytest.skip(reason)
    unit = f"sarovel-test-{uuid.uuid4().hex[:12]}"
    started = subprocess.run(
        ["systemd-run", "--user", f"--unit={unit}", "--collect", "--property=Type=notify",
         "--property=KillMode=mixed", "--property=TimeoutStopSec=60",
         manager_bin, "service", "--data-dir", str(data.path)],
        capture_output=True, text=True, timeout=60)
    try:
        # With Type=notify, systemd-run returns once READY=1 arrived (or the start failed).
        assert started.returncode == 0, started.stderr
        active = subprocess.run(["systemctl", "--user", "is-active", unit], capture_output=True, text=True)
        assert active.stdout.strip() == "active"
        assert health_answers(data.admin_port)
        subprocess.run(["systemctl", "--user", "stop", unit], check=True, timeout=90)
        assert wait_until(lambda: not health_answers(data.admin_port), timeout=10)
        assert not (data.path / ERROR_FILE).exists()
    finally:
        subprocess.run(["systemctl", "--user", "stop", unit], capture_output=True, timeout=90)
