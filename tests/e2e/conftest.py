import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("SAROVEL_BUILD_DIR", ROOT / "build" / "dev"))


@pytest.fixture(scope="session")
def manager_bin():
    path = BUILD / "sarovel-cluster-manager"
    assert path.exists(), f"build the dev preset first: {path} is missing"
    return str(path)
