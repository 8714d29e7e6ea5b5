"""Fixtures of the console's browser tests: a manager of the test's own running `serve` in development
mode, headless Chromium driven through Selenium, a check that the page raised no policy violation and
logged no error, and screenshots kept under the build directory for people to look at.

Every test gets its own manager, so the per-client login and request windows (the browser always
comes from 127.0.0.1) start empty. Sessions for tests that are not about signing in are made from a
source address of their own and handed to the browser as its cookie."""

import json
import os
import pathlib
import re
import shutil
import socket
import tempfile
import threading
import time

import pytest
from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from api_fixtures import Connection, DataDir, ServeProcess, create_body, free_port, next_source

BUILD = pathlib.Path(os.environ.get("SAROVEL_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build" / "dev"))
SCREENSHOTS = BUILD / "console-screenshots"
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
SIDE_FILE = "community-server-test.json"
WAIT = 30  # catches a hang only; every wait ends as soon as its condition holds

# Registered before any page script runs, so violations during loading are seen too.
VIOLATION_HOOK = """
window.__violations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  window.__violations.push(e.violatedDirective + ' ' + (e.blockedURI || '') + ' ' + (e.sourceFile || ''));
});
"""
# Replaces the page's timer before its script runs: the page never polls, so every refresh a test sees
# was started by the page itself after an action.
NO_POLLING = "window.setInterval = () => 0;"
NETWORK_STATUS = re.compile(r"^(\S+) - Failed to load resource: the server responded with a status of (\d+)")
NETWORK_REFUSED = re.compile(r"^(\S+) - Failed to load resource: net::ERR_CONNECTION_REFUSED")


def wait_until(predicate, timeout=WAIT, interval=0.05, message="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {message}")
        time.sleep(interval)


class ConsoleServer(ServeProcess):
    """`serve` in development mode on a data directory of the test's own (its pools are DataDir's);
    `admin_bind` may move the listener to another loopback address (the lossy relay takes its place on
    127.0.0.1)."""

    def __init__(self, manager_bin, server_bin, root, max_instances=32, admin_bind="127.0.0.1",
                 audit=None, jobs=None):
        data = DataDir(root, server_bin, free_port(), max_instances=max_instances)
        config_path = data.path / "manager.json"
        config = json.loads(config_path.read_text())
        config["admin_bind"] = admin_bind
        config_path.write_text(json.dumps(config, indent=2))
        if audit:
            state_path = data.path / "state.json"
            state = json.loads(state_path.read_text())
            state["audit"] = audit
            state_path.write_text(json.dumps(state, indent=2))
        if jobs is not None:
            (data.path / "jobs.json").write_text(json.dumps(jobs, indent=2))
            os.chmod(data.path / "jobs.json", 0o600)
        self.admin_bind = admin_bind
        self.manager_bin = manager_bin
        super().__init__(manager_bin, data)

    def restart(self, jobs=None):
        """Stops the manager, optionally replaces its job list file, and serves the same directory again."""
        assert self.stop() == 0
        if jobs is not None:
            path = self.data_dir.path / "jobs.json"
            path.write_text(json.dumps(jobs, indent=2))
            os.chmod(path, 0o600)
        ServeProcess.__init__(self, self.manager_bin, self.data_dir)

    def jobs_built(self):
        """Whether this build queues maintenance jobs (POST /api/v1/jobs is routed: not 404, nor 405 beside the job list)."""
        return self.api("POST", "/jobs", {}).status not in (404, 405)

    @property
    def url(self):
        return f"http://localhost:{self.port}"

    def api(self, method, path, body=None):
        """One API call with the bearer token from a source address of its own."""
        headers = self.bearer()
        if body is not None:
            headers.append(("Content-Type", "application/json"))
            body = json.dumps(body)
        with _connection(self, next_source()) as conn:
            return conn.request(method, "/api/v1" + path, headers, body)

    def create(self, label="Community", **settings):
        reply = self.api("POST", "/instances", create_body(label, **settings))
        assert reply.status == 200, reply
        return reply.json()["instance"]

    def listed(self, instance_id):
        for item in self.api("GET", "/instances").expect_json()["instances"]:
            if item["instance"]["id"] == instance_id:
                return item
        raise AssertionError(f"{instance_id} is not listed")

    def audit(self):
        return self.api("GET", "/audit").expect_json()["events"]

    def side_file(self, instance_id, behaviour):
        path = self.data_dir.path / "instances" / instance_id / SIDE_FILE
        path.write_text(json.dumps(behaviour))

    def session_cookie(self):
        """A browser session made by signing in from a source address of its own."""
        headers = [("Host", self.host), ("Origin", self.origin), ("Content-Type", "application/json")]
        with _connection(self, next_source()) as conn:
            reply = conn.request("POST", "/api/v1/session", headers, json.dumps({"token": self.token}))
        assert reply.status == 200, reply
        return reply.header("set-cookie").split(";", 1)[0].split("=", 1)[1]


def _connection(server, source):
    conn = Connection(server.port, source)
    conn.conn.host = server.admin_bind  # http.client connects on the first request
    return conn


class Browser:
    """Headless Chromium at a given window width, with its console log and policy violations read
    back by `assert_clean`. It prefers reduced motion unless `motion` is set: without motion a dialog
    does not slide under a click that is already on its way."""

    def __init__(self, width=1440, height=1000, polling=True, motion=False):
        self.profile = tempfile.mkdtemp(prefix="console-profile-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        flags = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--no-proxy-server", f"--user-data-dir={self.profile}", f"--window-size={width},{height}"]
        if not motion:
            flags.append("--force-prefers-reduced-motion")
        for flag in flags:
            options.add_argument(flag)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        try:
            self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        except WebDriverException:
            shutil.rmtree(self.profile, ignore_errors=True)
            raise
        self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": VIOLATION_HOOK})
        if not polling:
            self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": NO_POLLING})
        # Headless windows are at least 500 px wide; narrower screens are emulated.
        self.emulated = (width, height) if width < 500 else None
        if self.emulated:
            self._emulate(height)
        self.log = []
        self.violations = []

    # ---- page access ----

    def open(self, url):
        self.collect()
        self.driver.get(url)

    def by_id(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def text(self, element_id):
        # innerText, not Selenium's visible text: a dialog fading in is still fully there.
        return self.js("return document.getElementById(arguments[0]).innerText", element_id)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def visible(self, element_id):
        return self.by_id(element_id).is_displayed()

    def wait(self, predicate, message="condition"):
        return WebDriverWait(self.driver, WAIT, poll_frequency=0.05).until(
            lambda _: predicate(), message=f"timed out waiting for {message}")

    def wait_text(self, element_id, text):
        return self.wait(lambda: self.by_id(element_id).text == text, f"#{element_id} to read {text!r}")

    def click(self, element_id):
        self.by_id(element_id).click()

    def open_dialogs(self):
        return self.js("return [...document.querySelectorAll('dialog[open]')].map((d) => d.id)")

    def press_escape(self):
        self.press(Keys.ESCAPE)

    def press(self, *keys):
        """Keys typed into whatever has the focus."""
        ActionChains(self.driver).send_keys(*keys).perform()

    def focused(self):
        """Where the focus is: the element's id, or for a card's control the card's instance and the
        control's name ("select" for its check box), whether that card is the element `mark_card` marked
        (False once the card was rebuilt), and whether the browser draws the focus ring."""
        return self.js("""
            const e = document.activeElement;
            const card = e && e.closest('#instances article[data-id]');
            return {id: e ? e.id : null, card: card ? card.dataset.id : null,
                    name: card ? (e.matches('input.select') ? 'select' : e.textContent) : null,
                    marked: card ? card.__marked === true : null, ring: e ? e.matches(':focus-visible') : false};""")

    def mark_card(self, instance_id):
        """Marks a card's element, so a rebuilt card can be told from the one that was there."""
        self.js("document.querySelector(`#instances article[data-id=\"${arguments[0]}\"]`).__marked = true",
                instance_id)

    # ---- sessions ----

    def sign_in_with_cookie(self, server):
        """Starts on the dashboard with a session made outside the browser."""
        self.open(server.url + "/health")
        self.driver.execute_cdp_cmd("Network.setCookie", {
            "name": "sv_manager", "value": server.session_cookie(), "domain": "localhost", "path": "/",
            "httpOnly": True, "sameSite": "Strict"})
        self.open(server.url + "/")
        self.wait(lambda: self.visible("dashboard") and self.text("host-label") == "localhost", "the dashboard")

    # ---- cards ----

    def card(self, instance_id):
        return self.driver.find_element(By.CSS_SELECTOR, f'#instances article[data-id="{instance_id}"]')

    def card_ids(self):
        return self.js("return [...document.querySelectorAll('#instances article')].map((a) => a.dataset.id)")

    def card_buttons(self, instance_id):
        """The card's action buttons as {text: enabled}."""
        return self.js(
            "const card = document.querySelector(`#instances article[data-id=\"${arguments[0]}\"]`);"
            "if (!card) return null;"
            "return Object.fromEntries([...card.querySelectorAll('.card-actions button')]"
            ".map((b) => [b.textContent, !b.disabled]));", instance_id)

    def card_button(self, instance_id, text):
        for candidate in self.card(instance_id).find_elements(By.CSS_SELECTOR, ".card-actions button"):
            if candidate.get_attribute("textContent") == text:
                return candidate
        raise AssertionError(f"no {text!r} button on {instance_id}")

    def card_status(self, instance_id):
        return self.js(
            "const card = document.querySelector(`#instances article[data-id=\"${arguments[0]}\"]`);"
            "return card ? card.querySelector('.chip').textContent : null;", instance_id)

    # ---- checks ----

    def collect(self):
        try:
            self.log.extend(self.driver.get_log("browser"))
            found = self.js("const v = window.__violations || []; window.__violations = []; return v;")
            self.violations.extend(found or [])
        except WebDriverException:
            pass

    def assert_clean(self, allowed_statuses=(), unreachable=False):
        """No policy violation, and no console error or warning except the given HTTP refusals of
        API calls that the test provoked on purpose (and, with `unreachable`, API calls that found
        the manager stopped)."""
        self.collect()
        assert self.violations == [], self.violations
        problems = []
        for entry in self.log:
            if entry["level"] not in ("SEVERE", "WARNING"):
                continue
            match = NETWORK_STATUS.match(entry["message"])
            if entry.get("source") == "network" and match and match.group(1).endswith("/favicon.ico"):
                # The browser asks for an icon on its own; the manager serves none (404), and the
                # policy allows no inline image the page could name instead.
                continue
            if (entry.get("source") == "network" and match and "/api/v1/" in match.group(1)
                    and int(match.group(2)) in allowed_statuses):
                continue
            refused = NETWORK_REFUSED.match(entry["message"])
            if unreachable and entry.get("source") == "network" and refused and "/api/v1/" in refused.group(1):
                continue
            problems.append(entry)
        assert problems == [], problems

    def _emulate(self, height):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": self.emulated[0], "height": height, "deviceScaleFactor": 1, "mobile": True})

    def screenshot(self, name, full_page=True):
        """The whole page at the window's width (or only what the window shows), under
        build/.../console-screenshots."""
        SCREENSHOTS.mkdir(parents=True, exist_ok=True)
        width = self.js("return window.innerWidth")
        if not full_page:
            self.driver.save_screenshot(str(SCREENSHOTS / f"{name}-{width}.png"))
            return
        height = min(self.js("return Math.max(document.documentElement.scrollHeight, window.innerHeight)"), 4000)
        if self.emulated:
            self._emulate(height)
            self.driver.save_screenshot(str(SCREENSHOTS / f"{name}-{width}.png"))
            self._emulate(self.emulated[1])
        else:
            size = self.driver.get_window_size()
            self.driver.set_window_size(size["width"], height + size["height"] - self.js("return window.innerHeight"))
            self.driver.save_screenshot(str(SCREENSHOTS / f"{name}-{width}.png"))
            self.driver.set_window_size(size["width"], size["height"])

    def quit(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)


@pytest.fixture()
def console(manager_bin, community_server_bin, tmp_path):
    """A manager of this test's own."""
    server = ConsoleServer(manager_bin, community_server_bin, tmp_path)
    yield server
    server.stop()


@pytest.fixture()
def make_console(manager_bin, community_server_bin, tmp_path):
    """Builds a manager with options (seeded audit log or job list, another loopback address)."""
    servers = []

    def make(**options):
        root = tmp_path / f"manager-{len(servers)}"
        root.mkdir()
        server = ConsoleServer(manager_bin, community_server_bin, root, **options)
        servers.append(server)
        return server

    yield make
    for server in servers:
        server.stop()


@pytest.fixture()
def browser():
    """A desktop-wide browser; the test calls `assert_clean` itself with what it provoked."""
    opened = Browser()
    yield opened
    opened.quit()


@pytest.fixture()
def narrow_browser():
    opened = Browser(width=390, height=844)
    yield opened
    opened.quit()


class LossyRelay:
    """A TCP relay on 127.0.0.1:port in front of a manager listening on another loopback address. The
    first request whose request line starts with `drop` reaches the manager and is answered, but the
    browser gets a gateway failure instead of that answer: a reply lost on the way. A request whose
    request line starts with one of the `hold` prefixes waits in the relay until the test releases
    it: a slow request, during which the test looks at the page."""

    def __init__(self, port, target_host, drop=None, hold=()):
        self.target = (target_host, port)
        self.drop = drop.encode() if drop else None
        self.dropped = 0
        self.holds = {prefix.encode(): (threading.Event(), threading.Event()) for prefix in hold}
        self.listener = socket.create_server(("127.0.0.1", port))
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        upstream = socket.create_connection(self.target)
        try:
            while True:
                request = _read_message(client)
                if request is None:
                    return
                for prefix, (arrived, released) in self.holds.items():
                    if request.startswith(prefix):
                        arrived.set()
                        released.wait(WAIT)
                upstream.sendall(request)
                answer = _read_message(upstream)
                if answer is None:
                    return
                if self.drop and self.dropped == 0 and request.startswith(self.drop):
                    self.dropped += 1
                    client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                    return
                client.sendall(answer)
        except OSError:
            return
        finally:
            client.close()
            upstream.close()

    def wait_held(self, prefix):
        """Waits until a request starting with `prefix` is being held."""
        assert self.holds[prefix.encode()][0].wait(WAIT), f"no request {prefix!r} arrived"

    def release(self, prefix):
        self.holds[prefix.encode()][1].set()

    def close(self):
        for _, released in self.holds.values():
            released.set()
        self.listener.close()


def _read_message(sock):
    """One HTTP/1.1 request or answer, whose body (if any) has a Content-Length: the browser's
    requests and the manager's answers always do."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    match = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", head)
    length = int(match.group(1)) if match else 0
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        body += chunk
    return head + b"\r\n\r\n" + body
