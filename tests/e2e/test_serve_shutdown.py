"""`serve` in a terminal, black-box: the ready line, the graceful shutdown on SIGINT and SIGTERM (idle
connections closed at once, a request in flight finished, every instance's process tree stopped), a
management port that is taken, and a standard output that nobody reads."""

import json
import os
import pathlib
import signal
import socket
import subprocess
import time
import urllib.request

from api_fixtures import (READY_PREFIX, DataDir, HeldRequest, ServeProcess, create_body, free_port,
                          wait_until)


def health_answers(port):
    try:
        request = urllib.request.Request(f"http://127.0.0.1:{port}/health", headers={"Host": f"localhost:{port}"})
        with urllib.request.urlopen(request, timeout=2) as response:
            return response.status == 200
    except OSError:
        return False


def processes_mentioning(text):
    """Pids of the processes whose command line mentions `text` (an instance's directory)."""
    pids = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes()
        except OSError:
            continue
        if text.encode() in cmdline:
            pids.append(int(entry.name))
    return pids


def alive(pid):
    """Whether the process exists and has not yet ended (a zombie waiting for its reaper has ended)."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] not in ("Z", "X")


def idle_connection(server):
    """A kept-alive connection that has had one answer and now waits for its next request."""
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    sock.sendall(f"GET /health HTTP/1.1\r\nHost: {server.host}\r\n\r\n".encode())
    answer = b""
    while not answer.endswith(b"}"):
        answer += sock.recv(4096)
    assert answer.startswith(b"HTTP/1.1 200 "), answer
    return sock


def test_sigint_closes_idle_connections_finishes_requests_and_stops_every_instance(
        manager_bin, community_server_bin, tmp_path):
    data = DataDir(tmp_path, community_server_bin, free_port())

    # First run: one instance that starts with the manager, whose server keeps two idle children.
    first = ServeProcess(manager_bin, data)
    instance = first.create_instance(autostart=True)
    instance_dir = data.path / "instances" / instance
    (instance_dir / "community-server-test.json").write_text(json.dumps({"children": 2}))
    assert first.stop() == 0
    assert first.stderr_text(settle=0) == ""

    # Second run: autostart brings the instance up.
    server = ServeProcess(manager_bin, data)

    def running():
        listed = server.request("GET", "/api/v1/instances", server.bearer()).expect_json()["instances"]
        return [i for i in listed if i["instance"]["id"] == instance and i["status"] == "running"]

    assert wait_until(running), server.stderr_text()
    tree = wait_until(lambda: (lambda p: p if len(p) >= 3 else None)(processes_mentioning(str(instance_dir))))
    assert tree and len(tree) >= 3, tree

    idle = idle_connection(server)
    held = HeldRequest(server, create_body())
    held.wait_taken()
    server.proc.send_signal(signal.SIGINT)

    # The idle connection is closed at once; the manager keeps draining the held request.
    idle.settimeout(3)
    assert idle.recv(1) == b""
    idle.close()
    assert server.proc.poll() is None
    assert processes_mentioning(str(instance_dir)), "instances are stopped only after the drain"

    assert held.finish() == "HTTP/1.1 200 OK"
    assert server.proc.wait(timeout=30) == 0
    assert server.stderr_text() == ""
    assert processes_mentioning(str(instance_dir)) == []
    assert [pid for pid in tree if alive(pid)] == []


def test_sigterm_in_a_terminal_and_a_closed_standard_output(manager_bin, community_server_bin, tmp_path):
    data = DataDir(tmp_path, community_server_bin, free_port())
    read_end, write_end = os.pipe()
    os.close(read_end)  # the ready line goes nowhere: EPIPE, not the end of the manager
    proc = subprocess.Popen([manager_bin, "serve", "--data-dir", str(data.path)], stdin=subprocess.DEVNULL,
                            stdout=write_end, stderr=subprocess.PIPE)
    os.close(write_end)
    try:
        assert wait_until(lambda: health_answers(data.admin_port) or proc.poll() is not None)
        assert proc.poll() is None
        assert health_answers(data.admin_port)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
        assert proc.stderr.read() == b""
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_ready_line_is_written_at_once(manager_bin, community_server_bin, tmp_path):
    data = DataDir(tmp_path, community_server_bin, free_port())
    # ServeProcess reads the line while the manager runs: a line held in a buffer would never come.
    server = ServeProcess(manager_bin, data)
    assert health_answers(data.admin_port)
    assert server.stop() == 0


def test_management_port_in_use_fails_with_the_os_error_and_no_ready_line(
        manager_bin, community_server_bin, tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        data = DataDir(tmp_path, community_server_bin, taken.getsockname()[1])
        result = subprocess.run([manager_bin, "serve", "--data-dir", str(data.path)], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=30)
    assert result.returncode == 1
    assert result.stdout == ""
    assert not result.stdout.startswith(READY_PREFIX)
    assert result.stderr == "Error: Address already in use (os error 98)\n"
