"""scripts/demo.sh run as a user runs it, against a scratch data directory and the built binaries: a first
run, a second run on the same directory with another port asked for, and a run whose manager cannot start.
Every process the demo started is checked by pid to be gone once the demo has ended, whichever way it
ended."""

import json
import os
import pathlib
import random
import signal
import socket
import subprocess
import threading
import urllib.request

from conftest import BUILD, PROXY_VARIABLES, ROOT

DEMO = ROOT / "scripts" / "demo.sh"
HANG = 180  # seconds; only catches a hang


def free_port():
    """A free management port outside the instance pools that init gives a new directory (10000-10999,
    20000-20999, 30000-30999, 40000-49999)."""
    for port in random.sample(range(50000, 60000), 200):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port between 50000 and 59999")


def proc_stat(pid):
    """(ppid, session id, start time) of a live process, or None once it is gone or a zombie."""
    try:
        text = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    if fields[0] in ("Z", "X"):
        return None
    return int(fields[1]), int(fields[3]), int(fields[19])


def all_pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def descendants(root):
    """Every live process below `root`, with its start time, so that a reused pid is never mistaken."""
    children = {}
    for pid in all_pids():
        stat = proc_stat(pid)
        if stat:
            children.setdefault(stat[0], []).append((pid, stat[2]))
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child[0])
    return found


def alive(pid, start_time):
    stat = proc_stat(pid)
    return stat is not None and stat[2] == start_time


def left_behind(demo_pid, data):
    """Processes of the demo's session, or any process naming the scratch data directory."""
    left = []
    for pid in all_pids():
        stat = proc_stat(pid)
        if not stat:
            continue
        try:
            cmdline = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode()
        except OSError:
            continue
        if stat[1] == demo_pid or str(data) in cmdline:
            left.append((pid, cmdline))
    return left


class Demo:
    """The demo script in a session of its own, as in a terminal, with its output collected."""

    def __init__(self, data, port):
        env = {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES}
        env.update(SAROVEL_BUILD_DIR=str(BUILD), SAROVEL_DEMO_DATA=str(data), SAROVEL_DEMO_PORT=str(port))
        self.data = data
        # As from a terminal: Ctrl-C and kill take their default course, even when the suite itself was
        # started with them ignored (as a background job of a script is), which the script could not undo.
        self.proc = subprocess.Popen(["env", "--default-signal=INT,TERM", "bash", str(DEMO)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env, start_new_session=True)
        self.out, self.err = [], []
        self.ready = threading.Event()
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.out), daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, self.err), daemon=True)]
        for reader in self.readers:
            reader.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        """A failed test stops whatever the demo still runs, as Ctrl-C would, then for good."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGINT)
            try:
                self.proc.wait(HANG)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()

    def _read(self, stream, lines):
        for line in stream:
            lines.append(line)
            if line.startswith("Press Ctrl-C"):
                self.ready.set()
        if stream is self.proc.stdout:
            self.ready.set()  # the demo ended before it was ready

    def wait_ready(self):
        assert self.ready.wait(HANG), "the demo hung"
        assert self.proc.poll() is None, self.text()

    def finish(self):
        code = self.proc.wait(HANG)
        for reader in self.readers:
            reader.join(HANG)
        return code

    def text(self):
        return "".join(self.out) + "".join(self.err)

    def api(self, port, path):
        token = (self.data / "bootstrap-token.txt").read_text()
        request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers={
            "Authorization": f"Bearer {token}", "Host": f"localhost:{port}"})
        with urllib.request.urlopen(request, timeout=30) as answer:
            return json.load(answer)


def check_running(demo, port):
    """The manager serves on `port` with the demo's instance running; returns every process the demo
    started that is alive now (the manager, its instance, the manager's helpers)."""
    listed = demo.api(port, "/api/v1/instances")["instances"]
    assert [e["status"] for e in listed] == ["running"], listed
    processes = descendants(demo.proc.pid)
    pids = [pid for pid, _ in processes]
    assert listed[0]["pid"] in pids, (listed, processes)
    assert any("serve --data-dir" in pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode()
               for pid in pids)
    return processes


def check_nothing_left(demo, processes):
    still = [(pid, start) for pid, start in processes if alive(pid, start)]
    assert still == [], demo.text()
    assert left_behind(demo.proc.pid, demo.data) == [], demo.text()


def test_demo_runs_twice_and_leaves_nothing_behind(tmp_path):
    data = tmp_path / "demo" / "manager"
    port = free_port()

    # First run: a new directory; Ctrl-C in the terminal reaches the whole foreground group.
    with Demo(data, port) as first:
        first.wait_ready()
        assert f"The manager runs at http://localhost:{port}" in first.text()
        assert f"Console:             http://localhost:{port}\n" in first.text()
        processes = check_running(first, port)
        os.killpg(first.proc.pid, signal.SIGINT)
        assert first.finish() == 130, first.text()
        check_nothing_left(first, processes)

    # Second run on the same directory, asking for another port: the directory's port holds, and the
    # demo says so. This time only the script is told to stop, as `kill` would.
    other = free_port()
    with Demo(data, other) as second:
        second.wait_ready()
        assert (f"demo: {data} was initialised with management port {port}; serving there "
                "(SAROVEL_DEMO_PORT applies to a new data directory only)") in second.text()
        assert f"The manager runs at http://localhost:{port}" in second.text()
        assert "Traceback" not in second.text()
        processes = check_running(second, port)
        second.proc.send_signal(signal.SIGTERM)
        assert second.finish() == 143, second.text()
        check_nothing_left(second, processes)


def test_demo_whose_manager_cannot_start_leaves_nothing_behind(tmp_path):
    data = tmp_path / "demo" / "manager"
    port = free_port()
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", port))
        taken.listen()
        with Demo(data, port) as demo:
            code = demo.finish()
    assert code == 1, demo.text()
    assert "demo: the manager did not start" in demo.text()
    assert left_behind(demo.proc.pid, data) == [], demo.text()
