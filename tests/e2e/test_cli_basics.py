import subprocess


def test_version(manager_bin):
    out = subprocess.run([manager_bin, "--version"], capture_output=True, text=True)
    assert out.returncode == 0
    assert out.stdout == "sarovel-cluster-manager 0.1.0\n"
    assert out.stderr == ""
