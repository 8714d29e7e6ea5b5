"""The command line on directories made by init: doctor under TLS (its console line, and the error
report of a key file that no longer loads), and a rotated token taking effect at the next start."""

import hashlib
import subprocess
import types

from api_fixtures import ServeProcess, next_source
from test_audit_api import init_development_dir, port_outside_the_pools
from test_cli_init import make_tls_files


def run(manager_bin, *args, env=None):
    return subprocess.run([manager_bin, *map(str, args)], capture_output=True, text=True, env=env, timeout=60)


def test_doctor_under_tls_names_https_and_reports_a_key_file_that_no_longer_loads(
        manager_bin, community_server_bin, platform_env, key_server, tmp_path):
    cert, key = make_tls_files(tmp_path)
    digest = hashlib.sha256(open(community_server_bin, "rb").read()).hexdigest()
    data = tmp_path / "data"
    made = run(manager_bin, "init", "--data-dir", data, "--server-binary", community_server_bin, "--server-sha256",
               digest, "--domain", "manager.example.test", "--tls-cert", cert, "--tls-key", key, "--admin-port",
               "9443", env=platform_env)
    assert made.returncode == 0, made.stderr

    doctor = run(manager_bin, "doctor", "--data-dir", data)
    assert (doctor.returncode, doctor.stderr) == (0, "")
    assert doctor.stdout == ("Configuration, state, server SHA-256 pin and TLS files verified. "
                             "Console: https://manager.example.test:9443\n")

    # The paths stay as init canonicalised them; only the content is read again at every opening.
    key.write_text(key.read_text() * 2)
    broken = run(manager_bin, "doctor", "--data-dir", data)
    assert (broken.returncode, broken.stdout) == (1, "")
    assert broken.stderr == ("Error: TLS files could not be loaded\n\nCaused by:\n"
                             "    The private key file containsed multiple keys (it must only contain one)\n")


def test_a_rotated_token_is_in_force_after_the_next_start(manager_bin, community_server_bin, platform_env,
                                                          key_server, tmp_path):
    data = init_development_dir(manager_bin, community_server_bin, platform_env, tmp_path,
                                port_outside_the_pools())
    old = data.token
    rotated = run(manager_bin, "rotate-token", "--data-dir", data.path)
    assert rotated.returncode == 0, rotated.stderr
    new = (data.path / "bootstrap-token.txt").read_text()
    assert new != old

    server = ServeProcess(manager_bin, types.SimpleNamespace(path=data.path, admin_port=data.admin_port, tls=None,
                                                             token=new))
    try:
        source = next_source()
        for token, status in ((old, 401), (new, 200)):
            reply = server.request("GET", "/api/v1/status",
                                   [("Host", server.host), ("Authorization", f"Bearer {token}")], source=source)
            assert reply.status == status, token
        # While it serves, the directory is held: a second rotation is refused and changes nothing.
        again = run(manager_bin, "rotate-token", "--data-dir", data.path)
        assert again.returncode == 1
        assert again.stderr.startswith("Error: Another manager already owns this data directory\n\nCaused by:\n")
        assert (data.path / "bootstrap-token.txt").read_text() == new
    finally:
        assert server.stop() == 0
