"""Update with rollback and restore from a snapshot, over HTTP against the built manager: a batch
update of three running instances to a second staged release of the stand-in, in which the second
instance fails its health check on the new release, then a restore of the first from the snapshot the
update took of it."""

import json
import pathlib
import subprocess
import uuid

import pytest

from api_fixtures import ServeProcess, DataDir, free_port, next_source, sha256_hex, wait_until

# Appended to the stand-in's bytes: a distinct release that still runs, and the marker that the
# behaviour side file of one instance names to fail its health check on exactly this release.
SECOND_RELEASE_MARKER = "\nsecond release of the stand-in"
SIDE_FILE = "community-server-test.json"


@pytest.fixture()
def serving(manager_bin, community_server_bin, tmp_path):
    data_dir = DataDir(tmp_path, community_server_bin, free_port())
    server = ServeProcess(manager_bin, data_dir)
    yield server
    server.stop()


def api(server, method, target, body=None, source="127.0.0.1"):
    headers = server.bearer(("Content-Type", "application/json")) if body is not None else server.bearer()
    return server.request(method, target, headers, json.dumps(body) if body is not None else None, source=source)


def instances(server):
    reply = api(server, "GET", "/api/v1/instances")
    assert reply.status == 200, reply
    return {item["instance"]["id"]: {**item["instance"], "status": item["status"]}
            for item in reply.json()["instances"]}


def run_job(server, operation):
    reply = api(server, "POST", "/api/v1/jobs", {"request_id": str(uuid.uuid4()), "operation": operation})
    assert reply.status == 202, reply
    job_id = reply.json()["job"]["id"]

    # The job list is polled from an address of its own, so that the polls and the test's other requests
    # never share one rate window.
    polling = next_source()

    def finished():
        for job in api(server, "GET", "/api/v1/jobs", source=polling).expect_json()["jobs"]:
            if job["id"] == job_id and job["status"] not in ("queued", "running"):
                return job
        return None

    job = wait_until(finished, timeout=90)
    assert job, f"the job did not finish within 90 s: {api(server, 'GET', '/api/v1/jobs', source=polling)!r}"
    return job


def test_batch_update_rolls_back_the_failing_instance_and_restore_brings_the_old_release_back(
        serving, manager_bin, community_server_bin, tmp_path):
    server = serving
    first_release = sha256_hex(pathlib.Path(community_server_bin).read_bytes())
    second_binary = tmp_path / "server-two"
    second_binary.write_bytes(pathlib.Path(community_server_bin).read_bytes() + SECOND_RELEASE_MARKER.encode())
    second_binary.chmod(0o700)
    second_release = sha256_hex(second_binary.read_bytes())
    staged = subprocess.run([manager_bin, "stage-release", "--data-dir", str(server.data_dir.path),
                             "--server-binary", str(second_binary), "--server-sha256", second_release,
                             "--version", "Second"], capture_output=True, text=True)
    assert staged.returncode == 0, staged.stderr

    ids = [server.create_instance(label=f"Community {n}") for n in range(3)]
    # The second instance carries a side file that fails its health check on the second release only.
    (server.data_dir.path / "instances" / ids[1] / SIDE_FILE).write_text(
        json.dumps({"unhealthy_release_suffix": SECOND_RELEASE_MARKER}))
    for instance_id in ids:
        reply = api(server, "POST", f"/api/v1/instances/{instance_id}/start")
        assert reply.status == 200, reply
    before = instances(server)

    job = run_job(server, {"action": "update", "instance_ids": ids, "release": second_release})
    assert job["status"] == "failed"
    assert [r["status"] for r in job["results"]] == ["completed", "failed"]
    assert job["results"][0]["instance_id"] == ids[0]
    assert job["results"][1]["instance_id"] == ids[1]
    safety_id = job["results"][0]["result"]["backup_id"]
    assert job["results"][0]["result"]["restored_backup_id"] is None

    after = instances(server)
    assert after[ids[0]]["release"] == second_release
    assert after[ids[0]]["revision"] == before[ids[0]]["revision"] + 1
    assert after[ids[0]]["status"] == "running"
    # Rolled back: the old release, record and data, and running again.
    assert after[ids[1]]["release"] == first_release
    assert after[ids[1]]["revision"] == before[ids[1]]["revision"]
    assert after[ids[1]]["status"] == "running"
    # Untouched.
    assert after[ids[2]] == before[ids[2]]
    failed = f"Maintenance for {ids[1]} failed: "
    assert failed in server.stderr_once_it_holds(failed)
    leftovers = [p.name for p in (server.data_dir.path / "instances").iterdir() if p.name.startswith(".")]
    assert leftovers == []
    assert not (server.data_dir.path / "transaction.json").exists()

    audit = api(server, "GET", "/api/v1/audit").json()
    actions = [(e["action"], e["outcome"]) for e in audit["events"] if e.get("instance") == ids[1]]
    assert ("maintenance-rollback", "ok") in actions

    # Restore the first instance from the snapshot the update took of it.
    reply = api(server, "POST", f"/api/v1/instances/{ids[0]}/stop")
    assert reply.status == 200, reply
    restore = run_job(server, {"action": "restore_backup", "instance_id": ids[0], "backup_id": safety_id})
    assert restore["status"] == "completed", restore
    assert restore["results"][0]["result"]["restored_backup_id"] == safety_id
    restored = instances(server)[ids[0]]
    assert restored["release"] == first_release
    assert restored["settings"] == before[ids[0]]["settings"]
    assert restored["ports"] == before[ids[0]]["ports"]
    assert restored["status"] == "stopped"
