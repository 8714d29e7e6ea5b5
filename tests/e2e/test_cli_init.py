"""init against the local platform: what it writes, and what it refuses before and after the key fetch."""

import errno
import hashlib
import json
import os
import stat
import subprocess

import pytest

EXISTING = "Error: Choose a new data directory; existing data is never replaced\n"
EMPTY_STATE = '{\n  "schema": 1,\n  "instances": {},\n  "audit": []\n}'


@pytest.fixture()
def server_binary(community_server_bin):
    data = open(community_server_bin, "rb").read()
    return community_server_bin, hashlib.sha256(data).hexdigest(), data


def init(manager_bin, env, data_dir, binary, digest, *extra, domain="localhost"):
    args = [manager_bin, "init", "--data-dir", str(data_dir), "--server-binary", str(binary),
            "--server-sha256", digest, "--domain", domain, *extra]
    return subprocess.run(args, capture_output=True, text=True, env=env, timeout=60)


DEV = ("--development", "--public-bind", "127.0.0.1")


def make_tls_files(directory, name="manager.example.test"):
    cert, key = directory / "cert.pem", directory / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(key), "-out", str(cert), "-subj", f"/CN={name}", "-days", "2",
                    "-addext", f"subjectAltName=DNS:{name}"], check=True, capture_output=True)
    return cert, key


def make_expired_tls_files(directory, name="manager.example.test"):
    """A self-signed pair for `name` whose validity ended on 2 January 2020."""
    work = directory / "expired-ca"
    (work / "db").mkdir(parents=True)
    (work / "db" / "index.txt").write_text("")
    (work / "db" / "serial").write_text("01\n")
    (work / "ca.cnf").write_text("[ca]\ndefault_ca = d\n[d]\ndatabase = db/index.txt\nserial = db/serial\n"
                                 "new_certs_dir = db\ndefault_md = sha256\npolicy = p\nunique_subject = no\n"
                                 "copy_extensions = copy\n[p]\ncommonName = supplied\n")
    cert, key = directory / "expired.pem", directory / "expired.key"
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=work)  # noqa
    run("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(key),
        "-out", "request.csr", "-subj", f"/CN={name}", "-addext", f"subjectAltName=DNS:{name}")
    run("ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile", str(key), "-in", "request.csr", "-out",
        str(cert), "-notext", "-startdate", "20200101000000Z", "-enddate", "20200102000000Z")
    return cert, key


def test_development_init_writes_the_private_directory(manager_bin, platform_env, key_server, server_binary,
                                                      tmp_path):
    binary, digest, data = server_binary
    data_dir = tmp_path / "data"
    out = init(manager_bin, platform_env, data_dir, binary, digest, *DEV)
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""
    root = os.path.realpath(data_dir)
    assert out.stdout == (f"Initialized {root}\n"
                          "Console: http://localhost:8443\n"
                          f"Private administrator token file: {root}/bootstrap-token.txt\n")

    token = (data_dir / "bootstrap-token.txt").read_bytes()
    assert len(token) == 64 and all(c in b"0123456789abcdef" for c in token)
    config = json.loads((data_dir / "manager.json").read_text())
    assert config["token_hash"] == hashlib.sha256(token).hexdigest()
    assert config["public_jwk"] == key_server.jwk
    assert config["server_sha256"] == digest
    assert config["development"] is True and config["tls"] is None
    assert list(config) == ["schema", "domain", "admin_domain", "admin_bind", "public_bind", "admin_port",
                            "https_ports", "backend_ports", "relay_ports", "media_ports", "media_block",
                            "max_instances", "tls", "development", "public_ip", "server_sha256", "token_hash",
                            "public_jwk"]
    assert (config["https_ports"], config["media_ports"], config["media_block"], config["max_instances"]) == (
        {"start": 10000, "end": 10999}, {"start": 40000, "end": 49999}, 100, 32)
    assert (data_dir / "state.json").read_text() == EMPTY_STATE

    pinned = data_dir / "bin" / "sarovel-server.exe"
    assert pinned.read_bytes() == data
    assert os.access(pinned, os.X_OK)
    assert (data_dir / "instances").is_dir()

    st = os.stat(data_dir)
    assert stat.S_IMODE(st.st_mode) == 0o700 and st.st_uid == os.geteuid()
    for attribute in ("system.posix_acl_access", "system.posix_acl_default"):
        with pytest.raises(OSError) as refused:
            os.getxattr(data_dir, attribute)
        assert refused.value.errno in (errno.ENODATA, errno.ENOTSUP)
    for name in ("bootstrap-token.txt", "manager.json", "state.json"):
        assert stat.S_IMODE(os.stat(data_dir / name).st_mode) == 0o600


def test_init_with_tls_files_names_their_canonical_paths(manager_bin, platform_env, key_server, server_binary,
                                                        tmp_path):
    binary, digest, _ = server_binary
    cert, key = make_tls_files(tmp_path)
    os.symlink(cert, tmp_path / "cert-link.pem")
    data_dir = tmp_path / "data"
    out = init(manager_bin, platform_env, data_dir, binary, digest, "--tls-cert", str(tmp_path / "cert-link.pem"),
               "--tls-key", str(key), "--admin-port", "9443", domain="manager.example.test")
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[1] == "Console: https://manager.example.test:9443"
    config = json.loads((data_dir / "manager.json").read_text())
    assert config["tls"] == {"cert": str(cert.resolve()), "key": str(key.resolve())}


@pytest.mark.parametrize("kind", ["directory", "file", "link"])
def test_existing_path_is_refused_before_anything_else(manager_bin, platform_env, connect_proxy, tmp_path, kind):
    target = tmp_path / "data"
    if kind == "directory":
        target.mkdir()
    elif kind == "file":
        target.write_text("keep me")
    else:
        (tmp_path / "elsewhere").mkdir()
        os.symlink(tmp_path / "elsewhere", target)
    before = len(connect_proxy.tunnels)
    out = init(manager_bin, platform_env, target, "/nonexistent/server", "0" * 64, *DEV)
    assert (out.returncode, out.stdout, out.stderr) == (1, "", EXISTING)
    assert len(connect_proxy.tunnels) == before
    if kind == "file":
        assert target.read_text() == "keep me"


def test_refusals_before_the_key_fetch(manager_bin, platform_env, connect_proxy, server_binary, tmp_path):
    binary, digest, _ = server_binary
    cases = [
        ([binary, digest.upper(), *DEV], "Error: Server binary does not match the supplied SHA-256\n"),
        ([binary, "0" * 64, *DEV], "Error: Server binary does not match the supplied SHA-256\n"),
        ([tmp_path / "missing", digest, *DEV], "Error: No such file or directory (os error 2)\n"),
        ([binary, digest, "--tls-cert", tmp_path / "missing.pem", "--tls-key", tmp_path / "missing.key"],
         "Error: No such file or directory (os error 2)\n"),
    ]
    before = len(connect_proxy.tunnels)
    for (binary_arg, digest_arg, *extra), expected in cases:
        out = init(manager_bin, platform_env, tmp_path / "data", binary_arg, digest_arg, *map(str, extra))
        assert (out.returncode, out.stderr) == (1, expected), extra
    assert len(connect_proxy.tunnels) == before
    assert not (tmp_path / "data").exists()


def test_refusals_after_the_key_fetch(manager_bin, platform_env, connect_proxy, server_binary, tmp_path):
    binary, digest, _ = server_binary
    cert, key = make_tls_files(tmp_path)
    two_keys = tmp_path / "two.key"
    two_keys.write_text(key.read_text() * 2)
    no_key = tmp_path / "none.key"
    no_key.write_text(cert.read_text())
    bad_pem = tmp_path / "bad.key"
    bad_pem.write_text("-----BEGIN PRIVATE KEY-----\nnot base64 at all!\n-----END PRIVATE KEY-----\n")
    expired_cert, expired_key = make_expired_tls_files(tmp_path)
    host = "manager.example.test"
    cases = [
        (["--development"], "localhost", "Error: Development listeners must be loopback-only\n"),
        ([*DEV], "manager.example.test", "Error: Development hostname must be localhost\n"),
        ([], "localhost", "Error: HTTPS certificate and key are required\n"),
        (["--tls-cert", cert, "--tls-key", two_keys], host,
         "Error: The private key file containsed multiple keys (it must only contain one)\n"),
        (["--tls-cert", cert, "--tls-key", no_key], host, "Error: The private key file contained no keys\n"),
        (["--tls-cert", cert, "--tls-key", bad_pem], host, "Error: failed to parse PEM\n"),
        # Pairs that load but that no client would accept.
        (["--tls-cert", cert, "--tls-key", key], "other.example.test",
         "Error: The TLS certificate does not cover the host name `other.example.test`\n"),
        (["--tls-cert", cert, "--tls-key", key, "--admin-domain", "admin.example.test"], host,
         "Error: The TLS certificate does not cover the host name `admin.example.test`\n"),
        (["--tls-cert", expired_cert, "--tls-key", expired_key], host,
         "Error: The TLS certificate expired at 2020-01-02T00:00:00Z\n"),
    ]
    for extra, domain, expected in cases:
        before = len(connect_proxy.tunnels)
        out = init(manager_bin, platform_env, tmp_path / "data", binary, digest, *map(str, extra), domain=domain)
        assert (out.returncode, out.stdout, out.stderr) == (1, "", expected), extra
        assert len(connect_proxy.tunnels) == before + 1, extra
        assert not (tmp_path / "data").exists()


def test_missing_parent_fails_with_the_os_error(manager_bin, platform_env, key_server, server_binary, tmp_path):
    binary, digest, _ = server_binary
    out = init(manager_bin, platform_env, tmp_path / "no" / "data", binary, digest, *DEV)
    assert (out.returncode, out.stderr) == (1, "Error: No such file or directory (os error 2)\n")
    assert not (tmp_path / "no").exists()


def test_unreachable_platform_names_the_request(manager_bin, offline_env, server_binary, tmp_path):
    binary, digest, _ = server_binary
    out = init(manager_bin, offline_env, tmp_path / "data", binary, digest, *DEV)
    assert out.returncode == 1
    assert out.stderr.startswith(
        "Error: error sending request for url (https://platform.sarovel.test/.well-known/jwks.json)\n\nCaused by:\n")
    assert not (tmp_path / "data").exists()


def test_platform_answers_are_checked(manager_bin, platform_env, fresh_key_server, server_binary, tmp_path):
    binary, digest, _ = server_binary
    private = dict(fresh_key_server.jwk, d="A" * 43)
    cases = [
        (json.dumps({"keys": [private]}).encode(), 200, "Error: Expected a public P-256 platform key\n"),
        (b'{"keys": []}', 200, "Error: Unexpected platform key set\n"),
        (b" " * 16385, 200, "Error: Platform key response too large\n"),
        (b"gone", 404, "Error: HTTP status client error (404 Not Found) for url "
                       "(https://platform.sarovel.test/.well-known/jwks.json)\n"),
    ]
    for body, status, expected in cases:
        fresh_key_server.body, fresh_key_server.status = body, status
        out = init(manager_bin, platform_env, tmp_path / "data", binary, digest, *DEV)
        assert (out.returncode, out.stderr) == (1, expected)
        assert not (tmp_path / "data").exists()
