import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("SAROVEL_BUILD_DIR", ROOT / "build" / "dev"))

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from connect_proxy import ConnectProxy  # noqa: E402
from keyserver import KeyServer  # noqa: E402

PLATFORM_HOST = "platform.sarovel.test"
PROXY_VARIABLES = ("HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy",
                   "HTTP_PROXY", "http_proxy")


@pytest.fixture(scope="session")
def manager_bin():
    path = BUILD / "sarovel-cluster-manager"
    assert path.exists(), f"build the dev preset first: {path} is missing"
    return str(path)


@pytest.fixture(scope="session")
def community_server_bin():
    path = BUILD / "tools" / "community-server" / "sarovel-community-server"
    assert path.exists(), f"build the dev preset first: {path} is missing"
    return str(path)


@pytest.fixture(scope="session")
def dev_platform_dir():
    """The development platform's CA, server certificate and signing key in the build tree."""
    path = BUILD / "dev-platform"
    assert (path / "server.pem").exists(), f"configure the dev preset first: {path} is missing"
    return path


@pytest.fixture(scope="session")
def key_server(dev_platform_dir):
    """The platform key server on 127.0.0.1 (test host platform.sarovel.test)."""
    with KeyServer(dev_platform_dir) as server:
        yield server


@pytest.fixture()
def fresh_key_server(key_server):
    """The session key server, reset to its key set after the test."""
    body, status = key_server.body, key_server.status
    yield key_server
    key_server.body, key_server.status = body, status


@pytest.fixture(scope="session")
def connect_proxy(key_server):
    """A CONNECT proxy that maps the platform host to the key server and refuses everything else."""
    with ConnectProxy({f"{PLATFORM_HOST}:443": key_server.port}) as proxy:
        yield proxy


@pytest.fixture()
def platform_env(connect_proxy):
    """A process environment in which the platform is reached through the local proxy only."""
    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES}
    env["HTTPS_PROXY"] = connect_proxy.url
    return env


@pytest.fixture()
def offline_env(tmp_path):
    """A process environment in which any attempt to reach the platform fails at once: the proxy it
    names is a closed port on the loopback interface."""
    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES}
    env["HTTPS_PROXY"] = "http://127.0.0.1:9"
    return env
