"""The manager killed outright (SIGKILL) while instances run: no instance process outlives it, and the
next `serve` on the same data directory starts cleanly and can start them again."""

import json
import subprocess

from api_fixtures import DataDir, ServeProcess, free_port, wait_until
from test_serve_shutdown import alive


def ps_lines_mentioning(text):
    """The lines of `ps` whose command mentions `text`, zombies excluded (they have ended)."""
    listing = subprocess.run(["ps", "-eo", "pid=,stat=,args="], capture_output=True, text=True, check=True)
    return [line for line in listing.stdout.splitlines() if text in line and line.split()[1][0] not in "ZX"]


def statuses(server):
    listed = server.request("GET", "/api/v1/instances", server.bearer()).expect_json()["instances"]
    return {item["instance"]["id"]: item["status"] for item in listed}


def test_sigkill_leaves_no_instance_and_the_next_serve_starts_them_again(manager_bin, community_server_bin,
                                                                          tmp_path):
    data = DataDir(tmp_path, community_server_bin, free_port())
    server = ServeProcess(manager_bin, data)
    instances = [server.create_instance(label=f"Crash {n}") for n in range(2)]
    for instance in instances:
        # Each server keeps two children of its own: the whole tree must go.
        (data.path / "instances" / instance / "community-server-test.json").write_text(json.dumps({"children": 2}))
        assert server.request("POST", f"/api/v1/instances/{instance}/start", server.bearer()).status == 200
    assert wait_until(lambda: all(statuses(server).get(i) == "running" for i in instances), timeout=90), \
        server.stderr_text()
    directories = [str(data.path / "instances" / i) for i in instances]
    trees = {d: wait_until(lambda d=d: (lambda lines: lines if len(lines) >= 3 else None)(ps_lines_mentioning(d)))
             for d in directories}
    assert all(trees.values()), trees
    pids = [int(line.split()[0]) for lines in trees.values() for line in lines]

    server.proc.kill()
    server.proc.wait()

    # No instance process survives its manager.
    assert wait_until(lambda: all(not ps_lines_mentioning(d) for d in directories), timeout=30), \
        [ps_lines_mentioning(d) for d in directories]
    assert [pid for pid in pids if alive(pid)] == []

    # The next run opens the same data directory cleanly and starts the instances again.
    again = ServeProcess(manager_bin, data)
    try:
        assert set(statuses(again)) == set(instances)
        assert all(status != "running" for status in statuses(again).values())
        for instance in instances:
            started = again.request("POST", f"/api/v1/instances/{instance}/start", again.bearer())
            assert started.status == 200, started
        assert wait_until(lambda: all(statuses(again).get(i) == "running" for i in instances), timeout=90)
        assert all(ps_lines_mentioning(d) for d in directories)
    finally:
        assert again.stop() == 0
    assert again.stderr_text() == ""
    assert all(not ps_lines_mentioning(d) for d in directories)
