"""Maintenance jobs through the management API of the built `serve`: a backup job of a running
stand-in server from submission to its snapshot on disk, its replay and a conflicting reuse of its
request UUID."""

import json
import uuid

from api_fixtures import _serve, source, wait_until  # noqa: F401

OPERATION_FAILED = {"error": "The operation could not complete. Check the instance state, revision, configured "
                             "limits and host ports."}


def post_job(server, body, source):
    return server.request("POST", "/api/v1/jobs", server.bearer(("Content-Type", "application/json")),
                          json.dumps(body), source=source)


def job_view(server, job_id, source):
    reply = server.request("GET", "/api/v1/jobs", server.bearer(), source=source)
    assert reply.status == 200, reply
    return next(job for job in reply.json()["jobs"] if job["id"] == job_id)


def instance_view(server, instance_id, source):
    reply = server.request("GET", "/api/v1/instances", server.bearer(), source=source)
    return next(item for item in reply.expect_json()["instances"] if item["instance"]["id"] == instance_id)


def test_backup_job_of_a_running_instance(manager_bin, community_server_bin, tmp_path, source):
    server = _serve(manager_bin, community_server_bin, tmp_path, tls=False)
    try:
        instance = server.create_instance(source)
        started = server.request("POST", f"/api/v1/instances/{instance}/start", server.bearer(), source=source)
        assert started.status == 200, started
        pid_before = instance_view(server, instance, source)["pid"]

        body = {"request_id": str(uuid.uuid4()), "operation": {"action": "backup", "instance_ids": [instance]}}
        accepted = post_job(server, body, source)
        assert accepted.status == 202, accepted
        assert accepted.header("content-type") == "application/json"
        job = accepted.json()["job"]
        assert list(job) == ["created_at", "id", "request", "request_id", "results", "status"]
        assert (job["status"], job["results"], job["request_id"]) == ("queued", [], body["request_id"])
        assert job["request"] == {"action": "backup", "instance_ids": [instance]}

        done = wait_until(lambda: (lambda j: j if j["status"] not in ("queued", "running") else None)(
            job_view(server, job["id"], source)), timeout=60)
        assert done and done["status"] == "completed", done
        [outcome] = done["results"]
        backup_id = outcome["result"]["backup_id"]
        assert outcome == {"instance_id": instance, "status": "completed", "result": {"backup_id": backup_id}}

        snapshot = server.data_dir.path / "backups" / instance / backup_id
        manifest = json.loads((snapshot / "manifest.json").read_text())
        assert manifest["id"] == backup_id and manifest["reason"] == "manual"
        assert manifest["instance"]["id"] == instance
        assert "server.json" in [entry["path"] for entry in manifest["files"]]
        assert (snapshot / "data" / "server.json").is_file()

        # The instance runs again (a new process: it was stopped for the copy).
        after = instance_view(server, instance, source)
        assert after["status"] == "running"
        assert after["pid"] != pid_before

        entries = server.request("GET", "/api/v1/audit", server.bearer(), source=source).json()["events"]
        backup_lines = [(e["action"], e["outcome"]) for e in entries
                        if e.get("instance") == instance and e["action"] == "backup"]
        assert sorted(backup_lines) == [("backup", "ok"), ("backup", "requested")]

        # The same submission again answers the same job as it stands now; nothing runs twice.
        replay = post_job(server, body, source)
        assert replay.status == 202
        assert replay.json()["job"] == done
        jobs = server.request("GET", "/api/v1/jobs", server.bearer(), source=source).json()["jobs"]
        assert [j["id"] for j in jobs] == [job["id"]]
        on_disk = json.loads((server.data_dir.path / "jobs.json").read_text())
        assert [j["id"] for j in on_disk] == [job["id"]] and on_disk[0]["status"] == "completed"

        # The same request UUID for another operation is refused.
        other = dict(body, operation={"action": "backup", "instance_ids": [instance, str(uuid.uuid4())]})
        refused = post_job(server, other, source)
        assert (refused.status, refused.json()) == (409, OPERATION_FAILED)
        used = "Manager operation failed: Request ID already used\n"
        assert used in server.stderr_once_it_holds(used)

        # A body that is no submission is the HTTP layer's refusal; the job list stays as it was.
        unknown = post_job(server, {"request_id": str(uuid.uuid4()), "operation": {"action": "reboot"}}, source)
        assert unknown.status == 422
        assert json.loads((server.data_dir.path / "jobs.json").read_text()) == on_disk
    finally:
        assert server.stop() == 0
