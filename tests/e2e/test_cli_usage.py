"""The command line as a user meets it: exit statuses, streams and the key texts."""

import subprocess

import pytest

INIT = ["init", "--data-dir", "/nonexistent/never-created", "--server-binary", "/nonexistent/server",
        "--server-sha256", "0" * 64, "--domain", "localhost"]


def run(manager_bin, *args):
    return subprocess.run([manager_bin, *args], capture_output=True, text=True, timeout=30)


@pytest.mark.parametrize(
    "args, status, stream, text",
    [
        ([], 2, "stderr", "Commands:"),
        (["--version"], 0, "stdout", "sarovel-cluster-manager 0.1.0\n"),
        (["-V"], 0, "stdout", "sarovel-cluster-manager 0.1.0\n"),
        (["--help"], 0, "stdout", "Sarovel Cluster Manager — native community instance hosting"),
        (["help"], 0, "stdout", "stage-release"),
        (["help", "init"], 0, "stdout", "Explicit loopback-only development mode. Never opens a public HTTP listener"),
        (["init", "--help"], 0, "stdout", "--tls-cert <TLS_CERT>"),
        (["help", "bogus"], 2, "stderr", "unrecognized subcommand 'bogus'"),
        (["bogus"], 2, "stderr", "unrecognized subcommand 'bogus'"),
        (["serve"], 2, "stderr", "--data-dir is required"),
        (["init", "--data-dir", "x"], 2, "stderr", "--server-binary is required"),
        (["doctor", "--data-dir", "a", "--data-dir", "b"], 2, "stderr", "--data-dir cannot be used more than once"),
        (["serve", "--version"], 2, "stderr", "Usage: sarovel-cluster-manager serve"),
        (INIT + ["--tls-cert", "c.pem"], 2, "stderr", "--tls-cert requires --tls-key"),
        (INIT + ["--tls-key", "k.pem"], 2, "stderr", "--tls-key requires --tls-cert"),
        (INIT + ["--development=true"], 2, "stderr", "--development takes no value"),
        (INIT + ["--development", "--development"], 2, "stderr", "cannot be used more than once"),
        (INIT + ["--admin-port", "65536"], 2, "stderr", "--admin-port"),
        (INIT + ["--admin-port", "-1"], 2, "stderr", "--admin-port"),
        (INIT + ["--admin-port", "+443"], 2, "stderr", "--admin-port"),
        (INIT + ["--public-bind", "::"], 2, "stderr", "--public-bind"),
        (INIT + ["--public-ip", "fe80::1"], 2, "stderr", "--public-ip"),
        (INIT + ["--admin-bind", "fe80::1%lo"], 2, "stderr", "--admin-bind"),
        (INIT + ["--admin-bind", "[::1]"], 2, "stderr", "--admin-bind"),
        (["stage-release", "--data-dir", "d", "--server-binary", "b", "--server-sha256", "s", "--version"], 2,
         "stderr", "--version"),
    ],
)
def test_parser_outcomes(manager_bin, args, status, stream, text):
    out = run(manager_bin, *args)
    assert out.returncode == status, (out.stdout, out.stderr)
    shown = getattr(out, stream)
    assert text in shown
    other = out.stderr if stream == "stdout" else out.stdout
    assert other == ""
    assert "Error:" not in out.stderr
    if status == 2:
        assert "Usage: sarovel-cluster-manager" in out.stderr


def test_version_is_exactly_name_and_number(manager_bin):
    out = run(manager_bin, "--version")
    assert (out.returncode, out.stdout, out.stderr) == (0, "sarovel-cluster-manager 0.1.0\n", "")


def test_no_arguments_prints_the_full_help_on_stderr(manager_bin):
    out = run(manager_bin)
    assert out.returncode == 2
    assert out.stdout == ""
    assert out.stderr == run(manager_bin, "--help").stdout


def test_accepted_value_forms_reach_the_command(manager_bin, tmp_path):
    # Values that pass the parser run init, which then refuses the existing directory with status 1.
    for extra in (["--admin-bind", "::1"], ["--admin-port", "0"], ["--admin-port", "80"],
                  ["--public-bind", "127.0.0.1"], ["--public-ip", "192.0.2.1"],
                  ["--tls-cert", "c.pem", "--tls-key", "k.pem"], ["--development"]):
        args = ["init", "--data-dir", str(tmp_path), "--server-binary", "/nonexistent", "--server-sha256",
                "0" * 64, "--domain", "localhost", *extra]
        out = run(manager_bin, *args)
        assert out.returncode == 1, (extra, out.stderr)
        assert out.stderr == "Error: Choose a new data directory; existing data is never replaced\n"
        assert out.stdout == ""
