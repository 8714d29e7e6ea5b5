"""doctor, rotate-token and stage-release on a directory made by init."""

import fcntl
import hashlib
import json
import os
import subprocess

import pytest

DOCTOR_LINE = "Configuration, state, server SHA-256 pin and TLS files verified. Console: http://localhost:8443\n"
ROTATED_LINE = "Administrator token rotated. Read the private bootstrap-token.txt file, then restart the manager.\n"
LOCKED = "Error: Another manager already owns this data directory\n\nCaused by:\n"


def run(manager_bin, *args, env=None):
    return subprocess.run([manager_bin, *map(str, args)], capture_output=True, text=True, env=env, timeout=60)


@pytest.fixture()
def data_dir(manager_bin, platform_env, key_server, community_server_bin, tmp_path):
    digest = hashlib.sha256(open(community_server_bin, "rb").read()).hexdigest()
    path = tmp_path / "data"
    out = run(manager_bin, "init", "--data-dir", path, "--server-binary", community_server_bin, "--server-sha256",
              digest, "--domain", "localhost", "--development", "--public-bind", "127.0.0.1", env=platform_env)
    assert out.returncode == 0, out.stderr
    return path


@pytest.fixture()
def held_lock(data_dir):
    """manager.lock held by this (other) process, as a running manager would hold it."""
    fd = os.open(data_dir / "manager.lock", os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    yield
    os.close(fd)


def release_copy(community_server_bin, directory, suffix):
    """A distinct server release: the stand-in with bytes appended."""
    path = directory / f"server-{suffix}"
    path.write_bytes(open(community_server_bin, "rb").read() + suffix.encode())
    path.chmod(0o755)
    return path, hashlib.sha256(path.read_bytes()).hexdigest()


def test_doctor_verifies_and_stages_the_initial_release(manager_bin, data_dir):
    out = run(manager_bin, "doctor", "--data-dir", data_dir)
    assert (out.returncode, out.stdout, out.stderr) == (0, DOCTOR_LINE, "")
    digest = json.loads((data_dir / "manager.json").read_text())["server_sha256"]
    release = json.loads((data_dir / "releases" / digest / "release.json").read_text())
    assert release["version"] == "Initial server" and release["sha256"] == digest


def test_doctor_refuses_a_changed_pin(manager_bin, data_dir):
    assert run(manager_bin, "doctor", "--data-dir", data_dir).returncode == 0
    pinned = data_dir / "bin" / "sarovel-server.exe"
    pinned.write_bytes(pinned.read_bytes() + b"tampered")
    out = run(manager_bin, "doctor", "--data-dir", data_dir)
    assert out.returncode == 1 and out.stdout == ""
    # Opening re-stages the pinned executable before its pin check, and either step notices.
    assert out.stderr in ("Error: Pinned server binary has changed; refusing to execute it\n",
                          "Error: Server binary does not match supplied SHA-256\n")


def test_rotate_token_changes_only_the_token(manager_bin, data_dir):
    old_config = (data_dir / "manager.json").read_text()
    old_token = (data_dir / "bootstrap-token.txt").read_text()
    out = run(manager_bin, "rotate-token", "--data-dir", data_dir)
    assert (out.returncode, out.stdout, out.stderr) == (0, ROTATED_LINE, "")
    assert len(out.stdout.encode()) == 98
    token = (data_dir / "bootstrap-token.txt").read_text()
    assert token != old_token and len(token) == 64 and token == token.lower()
    new_config = (data_dir / "manager.json").read_text()
    old_hash = json.loads(old_config)["token_hash"]
    assert json.loads(new_config)["token_hash"] == hashlib.sha256(token.encode()).hexdigest()
    assert new_config == old_config.replace(old_hash, hashlib.sha256(token.encode()).hexdigest())


@pytest.mark.usefixtures("held_lock")
@pytest.mark.parametrize("command", ["doctor", "rotate-token"])
def test_lock_holder_keeps_doctor_and_rotate_token_out(manager_bin, data_dir, command):
    before = {p: (data_dir / p).read_bytes() for p in ("manager.json", "bootstrap-token.txt", "state.json")}
    out = run(manager_bin, command, "--data-dir", data_dir)
    assert out.returncode == 1 and out.stdout == ""
    assert out.stderr.startswith(LOCKED), out.stderr
    assert out.stderr.count("\n") == 4  # one cause, the OS error
    assert {p: (data_dir / p).read_bytes() for p in before} == before


def test_stage_release_table(manager_bin, data_dir, community_server_bin, tmp_path):
    binary, digest = release_copy(community_server_bin, tmp_path, "two")
    staged = run(manager_bin, "stage-release", "--data-dir", data_dir, "--server-binary", binary,
                 "--server-sha256", digest, "--version", "2.1")
    assert (staged.returncode, staged.stderr) == (0, "")
    assert staged.stdout == f"Staged 2.1 ({digest}). Select it in the dashboard or JSON API to update instances.\n"
    entry = data_dir / "releases" / digest
    assert (entry / "sarovel-server.exe").read_bytes() == binary.read_bytes()
    assert json.loads((entry / "release.json").read_text())["version"] == "2.1"

    # The same digest again returns the stored entry, whatever label is given now.
    again = run(manager_bin, "stage-release", "--data-dir", data_dir, "--server-binary", binary,
                "--server-sha256", digest, "--version", "other label")
    assert again.stdout == staged.stdout

    other, other_digest = release_copy(community_server_bin, tmp_path, "three")
    cases = [
        # The digest is checked before the file is read: the file does not even exist.
        (tmp_path / "missing", digest.upper(), "3", "Error: Invalid release digest\n"),
        (tmp_path / "missing", "abc", "3", "Error: Invalid release digest\n"),
        (other, other_digest, "", "Error: Invalid version label\n"),
        (other, other_digest, "   ", "Error: Invalid version label\n"),
        (other, other_digest, "x" * 81, "Error: Invalid version label\n"),
        (other, other_digest, "a\tb", "Error: Invalid version label\n"),
        (other, digest, "3", "Error: Server binary does not match supplied SHA-256\n"),
    ]
    for path, sha, version, expected in cases:
        out = run(manager_bin, "stage-release", "--data-dir", data_dir, "--server-binary", path,
                  "--server-sha256", sha, "--version", version)
        assert (out.returncode, out.stdout, out.stderr) == (1, "", expected), (sha, version)
    assert not (data_dir / "releases" / other_digest).exists()

    longest = run(manager_bin, "stage-release", "--data-dir", data_dir, "--server-binary", other,
                  "--server-sha256", other_digest, "--version", "é" * 40)
    assert longest.returncode == 0, longest.stderr


@pytest.mark.usefixtures("held_lock")
def test_stage_release_works_while_the_directory_is_held(manager_bin, data_dir, community_server_bin, tmp_path):
    binary, digest = release_copy(community_server_bin, tmp_path, "held")
    out = run(manager_bin, "stage-release", "--data-dir", data_dir, "--server-binary", binary,
              "--server-sha256", digest, "--version", "while serving")
    assert out.returncode == 0, out.stderr


def test_stage_release_needs_a_configuration(manager_bin, community_server_bin, tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    binary, digest = release_copy(community_server_bin, tmp_path, "x")
    out = run(manager_bin, "stage-release", "--data-dir", empty, "--server-binary", binary,
              "--server-sha256", digest, "--version", "1")
    assert out.returncode == 1 and out.stderr.startswith("Error: No such file or directory (os error 2)")
    assert list(empty.iterdir()) == []


def plant_server_leftovers(directory):
    """What a community server leaves in its tmp/: a control socket, a FIFO and links."""
    import socket
    tmp = directory / "tmp"
    tmp.mkdir(parents=True)
    os.mkfifo(tmp / "fifo")
    (tmp / "link").symlink_to("/etc")
    # Bound by a relative name: the full path is longer than a socket address may be.
    cwd = os.getcwd()
    os.chdir(tmp)
    try:
        with socket.socket(socket.AF_UNIX) as sock:
            sock.bind("s")
    finally:
        os.chdir(cwd)


def test_doctor_removes_old_data_holding_special_files(manager_bin, data_dir):
    previous = data_dir / "instances" / ".previous-7d3c8b1e-2f4a-4c6b-9e8d-0a1b2c3d4e5f"
    plant_server_leftovers(previous)
    out = run(manager_bin, "doctor", "--data-dir", data_dir)
    assert (out.returncode, out.stdout, out.stderr) == (0, DOCTOR_LINE, "")
    assert not previous.exists()
    assert os.path.isdir("/etc")


@pytest.fixture()
def immutable_file(tmp_path):
    """Sets the immutable attribute on a file for the test and always clears it afterwards."""
    import shutil
    if shutil.which("chattr") is None:
        pytest.skip("chattr is not installed")
    marked = []

    def mark(path):
        if subprocess.run(["chattr", "+i", str(path)], capture_output=True).returncode != 0:
            pytest.skip("this file system or user cannot set the immutable attribute")
        marked.append(path)

    yield mark
    for path in marked:
        subprocess.run(["chattr", "-i", str(path)], capture_output=True)


def test_doctor_warns_about_a_leftover_it_cannot_remove(manager_bin, data_dir, immutable_file):
    name = ".previous-1f0e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"
    previous = data_dir / "instances" / name
    plant_server_leftovers(previous)
    (previous / "tmp" / "locked").write_text("x")
    immutable_file(previous / "tmp" / "locked")
    out = run(manager_bin, "doctor", "--data-dir", data_dir)
    assert (out.returncode, out.stdout) == (0, DOCTOR_LINE), out.stderr
    assert out.stderr == (f"Warning: leftover kept in the data directory: instances/{name}: "
                          f"Operation not permitted (os error 1): instances/{name}/tmp/locked\n")
    assert (previous / "tmp" / "locked").exists()


def test_storage_refusals_name_the_path(manager_bin, data_dir, tmp_path):
    (tmp_path / "elsewhere").mkdir()
    (data_dir / "instances").rmdir()
    (data_dir / "instances").symlink_to(tmp_path / "elsewhere")
    out = run(manager_bin, "doctor", "--data-dir", data_dir)
    assert (out.returncode, out.stdout) == (1, "")
    assert out.stderr == "Error: Symbolic links are not allowed in manager storage: instances\n"
