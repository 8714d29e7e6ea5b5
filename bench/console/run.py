#!/usr/bin/python3
"""Console figures in headless Chromium against a real `serve` in development mode with 128 instances
and 8 jobs: the time from navigation to a rendered dashboard, the script time of one refresh cycle
(with every card kept, and with every card rebuilt), and the bytes the page transfers.

    SAROVEL_BUILD_DIR=build/dev bench/console/run.py [--rounds N]

The refresh figure is the page's own script work for one cycle, measured with the answers already
fetched, so network and server time are not in it."""

import argparse
import json
import pathlib
import sys
import tempfile
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "bench"))

from console_browser import BUILD, Browser, ConsoleServer, create_body  # noqa: E402
import stats  # noqa: E402  (bench/stats.py: percentiles and medians)

INSTANCES = 128
JOBS = 8

# Notes when the card grid first holds every card, before any page script runs.
RENDERED_HOOK = """
window.__rendered = null;
new MutationObserver((_, observer) => {
  const grid = document.getElementById('instances');
  if (grid && grid.children.length >= %d) { window.__rendered = performance.now(); observer.disconnect(); }
}).observe(document, {childList: true, subtree: true});
""" % INSTANCES

# One refresh cycle with the three answers already at hand: the real `api` is swapped for one that
# parses the recorded answer texts, so every step of the cycle after the network (JSON parsing, state,
# job history, cards) runs in this one measured stretch and no network wait is counted. The forced
# layout afterwards is reported apart.
REFRESH = """
const done = arguments[arguments.length - 1];
const rebuild = arguments[0];
// The answers are fetched once per page: the manager's per-client request window stays far away.
const texts = window.__texts || (window.__texts = {});
Promise.all(['/status', '/instances', '/jobs'].filter((path) => !(path in texts)).map((path) =>
  fetch('/api/v1' + path, {credentials: 'same-origin'}).then((r) => r.text()).then((t) => { texts[path] = t; })))
.then(function idle() {
  // Wait out a poll already running, then hold the next ones off (polls skip while busy).
  return state.refreshing ? new Promise((r) => setTimeout(r, 10)).then(idle) : null;
})
.then(() => {
  state.busy = true;
  const real = api;
  api = async (path) => JSON.parse(texts[path]);
  if (rebuild) cards.clear();
  const start = performance.now();
  return refresh().then(() => {
    const script = performance.now() - start;
    api = real;
    state.busy = false;
    const before = performance.now();
    void document.body.offsetHeight;
    done([script, performance.now() - before, document.getElementById('instances').children.length]);
  });
});
"""


def widen_media_pool(server):
    """Every instance holds a media block of 100 ports; the test fixture's pool has room for 100 blocks.
    The manager reads its configuration at start, so it serves again with a pool for all of them."""
    path = server.data_dir.path / "manager.json"
    config = json.loads(path.read_text())
    span = (INSTANCES + 2) * 100
    start = next(base for base in (33000, 46000, 52000) if not base <= server.port < base + span)
    config["media_ports"] = {"start": start, "end": start + span - 1}
    path.write_text(json.dumps(config, indent=2))
    server.restart()


def seed(server):
    widen_media_pool(server)
    ids = []
    for n in range(INSTANCES):
        reply = server.api("POST", "/instances", create_body(f"Community {n:03}", relay_enabled=n % 2 == 0))
        assert reply.status == 200, reply
        ids.append(reply.json()["instance"]["id"])
    jobs = []
    for n in range(JOBS):
        targets = ids[n * 4:n * 4 + 4]
        jobs.append({"id": str(uuid.uuid4()), "request_id": str(uuid.uuid4()),
                     "created_at": f"2026-01-01T00:{n:02}:00Z", "status": "completed",
                     "request": {"action": "backup", "instance_ids": targets},
                     "results": [{"instance_id": t, "result": {"backup_id": str(uuid.uuid4())}, "status": "completed"}
                                 for t in targets]})
    server.restart(jobs=jobs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()
    manager = BUILD / "sarovel-cluster-manager"
    community = BUILD / "tools" / "community-server" / "sarovel-community-server"
    with tempfile.TemporaryDirectory() as root:
        server = ConsoleServer(str(manager), str(community), pathlib.Path(root), max_instances=INSTANCES)
        page = None
        try:
            seed(server)
            page = Browser()
            page.sign_in_with_cookie(server)
            page.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": RENDERED_HOOK})
            navigation, transfer = [], None
            for _ in range(args.rounds):
                page.driver.get(server.url + "/")
                page.wait(lambda: page.js("return window.__rendered") is not None, "the dashboard")
                navigation.append(page.js("return window.__rendered"))
                if transfer is None:
                    transfer = page.js(
                        "return performance.getEntries().filter((e) => e.entryType === 'navigation' ||"
                        " e.entryType === 'resource').map((e) => [new URL(e.name).pathname, e.transferSize,"
                        " e.encodedBodySize, e.decodedBodySize])")
            page.driver.set_script_timeout(60)
            kept, rebuilt, layout = [], [], []
            for rebuild, sink in ((False, kept), (True, rebuilt)):
                for _ in range(args.rounds):
                    script, laid_out, count = page.driver.execute_async_script(REFRESH, rebuild)
                    assert count == INSTANCES, (script, laid_out, count)
                    sink.append(script)
                    if rebuild:
                        layout.append(laid_out)
            page.assert_clean()
        finally:
            if page:
                page.quit()
            server.stop()

    page_files = [row for row in transfer if row[0] in ("/", "/app.js", "/app.css")]
    print(f"instances {INSTANCES}, jobs {JOBS}, rounds {args.rounds}")
    print(f"navigation to rendered dashboard, ms: median {stats.median(navigation):.1f}, "
          f"min {min(navigation):.1f}, max {max(navigation):.1f}")
    for name, values in (("refresh, cards kept, script", kept), ("refresh, every card rebuilt, script", rebuilt),
                         ("style and layout after a rebuild", layout)):
        print(f"{name} ms: median {stats.median(values):.2f}, min {min(values):.2f}, "
              f"max {max(values):.2f}")
    for path, sent, encoded, decoded in transfer:
        print(f"  {path}: transfer {sent} B, body {encoded} B (decoded {decoded} B)")
    print(f"page files (/, /app.js, /app.css): body {sum(r[3] for r in page_files)} B uncompressed, "
          f"transfer with headers {sum(r[1] for r in page_files)} B")
    print(json.dumps({"navigation_ms": navigation, "refresh_kept_ms": kept, "refresh_rebuilt_ms": rebuilt,
                      "layout_ms": layout, "transfer": transfer}))


if __name__ == "__main__":
    main()
