"""Where the console puts what the administrator must see, at a desktop width (1,440 px) and a phone
width (390 px): the status line after scrolling, the host indicator when the manager is gone, the
owner code and the activity table. Each test also saves a screenshot to look at."""

import socket
import time
import uuid

import pytest

from console_browser import Browser, browser, console, make_console, narrow_browser  # noqa: F401  (fixtures)

REFUSED = "The operation could not complete. Check the instance state, revision, configured limits and host ports."
UNREACHABLE = "The host could not be reached."
QUEUED = "Maintenance queued. Progress appears below your instances."
ERROR_COLOUR = "rgb(255, 143, 143)"
ACCENT_COLOUR = "rgb(131, 228, 205)"
WIDTHS = {"1440": (1440, 1000), "390": (390, 844)}

# Whole inside the viewport, and what is drawn at its centre (nothing covers it).
IN_VIEW = """
const e = document.getElementById(arguments[0]);
const r = e.getBoundingClientRect();
const inside = r.width > 0 && r.height > 0 && r.top >= 0 && r.left >= 0
  && r.bottom <= window.innerHeight && r.right <= window.innerWidth;
const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
return inside && hit !== null && (hit === e || e.contains(hit));
"""


@pytest.fixture(params=list(WIDTHS), ids=[f"{w}px" for w in WIDTHS])
def sized_browser(request):
    opened = Browser(*WIDTHS[request.param])
    yield opened
    opened.quit()


# What the shown notice lies over: every card, job, activity row and summary card whose box meets the
# notice's box.
COVERED = """
const notice = document.getElementById('notice-box');
if (notice.hidden) return [];
const n = notice.getBoundingClientRect();
return [...document.querySelectorAll('#instances article, #jobs li, #audit-rows tr, #summary .stat, .batch-bar')]
  .filter((e) => {
    const r = e.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && r.left < n.right && n.left < r.right && r.top < n.bottom && n.top < r.bottom;
  })
  .map((e) => e.textContent.slice(0, 60));
"""


def in_view(page, element_id):
    return page.js(IN_VIEW, element_id)


def covered_anywhere(page):
    """What the notice covers with the page at its top, halfway down and at its end."""
    found = []
    for position in ("0", "document.documentElement.scrollHeight / 2", "document.documentElement.scrollHeight"):
        page.js(f"window.scrollTo(0, {position})")
        found += page.js(COVERED)
    page.js("window.scrollTo(0, 0)")
    return found


def scroll_y(page):
    return page.js("return window.scrollY")


def host_state(page):
    return page.js("const host = document.getElementById('host');"
                   "return [host.classList.contains('offline'),"
                   " getComputedStyle(host.querySelector('.live-dot')).backgroundColor]")


def test_a_failure_low_on_a_scrolled_page_shows_in_the_viewport(console, sized_browser):
    page = sized_browser
    instances = {i["id"]: i for i in (console.create(f"Community {n}") for n in range(8))}
    page.sign_in_with_cookie(console)
    page.wait(lambda: len(page.card_ids()) == 8, "eight cards")
    last = page.card_ids()[-1]
    start = page.card_button(last, "Start")
    page.js("arguments[0].scrollIntoView({block: 'end'})", start)
    scrolled = scroll_y(page)
    assert scrolled > 300, "the page is long enough to scroll"
    assert not in_view(page, "new-instance")

    # Someone else holds the instance's public port: the start is refused.
    with socket.create_server(("127.0.0.1", instances[last]["ports"]["https"])):
        start.click()
        page.wait_text("notice", REFUSED)
    assert "error" in page.by_id("notice").get_attribute("class")
    assert in_view(page, "notice")
    assert scroll_y(page) == scrolled, "the page stays where the administrator was"
    page.screenshot("failed-action-scrolled", full_page=False)
    page.assert_clean(allowed_statuses={409})


def test_the_host_indicator_and_the_status_line_show_an_unreachable_manager(console, browser):
    page = browser
    for n in range(6):
        console.create(f"Community {n}")
    page.sign_in_with_cookie(console)
    page.wait(lambda: len(page.card_ids()) == 6, "six cards")
    assert host_state(page) == [False, ACCENT_COLOUR]
    page.js("window.scrollTo(0, document.documentElement.scrollHeight)")
    assert scroll_y(page) > 0

    assert console.stop() == 0
    page.wait(lambda: host_state(page) == [True, ERROR_COLOUR], "the indicator to show the host is unreachable")
    page.wait_text("notice", UNREACHABLE)
    assert in_view(page, "notice")
    assert page.by_id("host").get_attribute("title") == UNREACHABLE
    page.screenshot("host-unreachable", full_page=False)

    # Back again: the session did not survive the restart, and the first answer clears the indicator.
    console.restart()
    page.wait(lambda: page.visible("login"), "the sign-in view")
    page.by_id("token").send_keys(console.token)
    page.driver.find_element("css selector", "#login-form button[type=submit]").click()
    page.wait(lambda: page.visible("dashboard") and len(page.card_ids()) == 6, "the dashboard again")
    assert host_state(page) == [False, ACCENT_COLOUR]
    assert not page.js("return document.getElementById('host').hasAttribute('title')")
    page.assert_clean(allowed_statuses={401}, unreachable=True)


def test_the_owner_code_shows_whole_in_a_monospace_face(console, sized_browser):
    page = sized_browser
    instance = console.create("Claimed")
    page.sign_in_with_cookie(console)
    page.wait(lambda: page.card_ids() == [instance["id"]], "the card")
    page.card_button(instance["id"], "Owner code").click()
    page.wait(lambda: page.open_dialogs() == ["code-dialog"], "the owner code dialog")
    page.wait(lambda: len(page.by_id("owner-code").get_attribute("value")) == 64, "the code")
    shown = page.js("""
        const field = document.getElementById('owner-code');
        const style = getComputedStyle(field);
        const ctx = document.createElement('canvas').getContext('2d');
        ctx.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
        const f = field.getBoundingClientRect(), d = document.getElementById('code-dialog').getBoundingClientRect();
        return {
          family: style.fontFamily,
          narrow: ctx.measureText('iiiiiiiiii').width, wide: ctx.measureText('MMMMMMMMMM').width,
          clipped: field.scrollWidth > field.clientWidth || field.scrollHeight > field.clientHeight,
          inDialog: f.left >= d.left && f.right <= d.right && f.top >= d.top && f.bottom <= d.bottom,
          inViewport: f.left >= 0 && f.right <= innerWidth && f.top >= 0 && f.bottom <= innerHeight,
        };""")
    assert shown["family"].startswith("Consolas, ui-monospace"), shown
    assert shown["narrow"] == shown["wide"], f"the rendered face is not monospace: {shown}"
    assert not shown["clipped"], shown
    assert shown["inDialog"] and shown["inViewport"], shown
    page.screenshot("owner-code", full_page=False)
    page.assert_clean()


def test_the_activity_table_fits_without_cutting_a_cell(make_console, sized_browser):
    someone = str(uuid.uuid4())
    events = [
        {"at": "2026-01-02T03:04:05Z", "action": "certificate-reload", "instance": None, "outcome": "ok"},
        {"at": "2026-01-02T03:05:05Z", "action": "maintenance-rollback", "instance": someone, "outcome": "failed"},
        {"at": "2026-01-02T03:06:05Z", "action": "restore-backup", "instance": someone, "outcome": "checking"},
        {"at": "2026-12-31T23:59:59Z", "action": "owner-code-read", "instance": someone, "outcome": "requested"},
    ]
    server = make_console(audit=events)
    server.create("Logged")
    page = sized_browser
    page.sign_in_with_cookie(server)
    page.click("audit-tab")
    page.wait(lambda: len(page.driver.find_elements("css selector", "#audit-rows tr")) == 5, "five audit rows")
    layout = page.js("""
        const wrap = document.querySelector('.table-wrap'), w = wrap.getBoundingClientRect();
        const cells = [...document.querySelectorAll('#audit-rows td')];
        return {
          scrolls: wrap.scrollWidth > wrap.clientWidth,
          cut: cells.filter((td) => {
            const r = td.getBoundingClientRect();
            return td.scrollWidth > td.clientWidth || r.left < w.left || r.right > w.right;
          }).map((td) => td.textContent),
          rows: getComputedStyle(document.querySelector('#audit-rows tr')).display,
          actions: cells.filter((td) => td.cellIndex === 1).map((td) => td.textContent),
        };""")
    assert not layout["scrolls"], layout
    assert layout["cut"] == [], layout
    assert "maintenance-rollback" in layout["actions"]
    # At a desktop width the events stay a table with its column heads.
    if page.js("return window.innerWidth") >= 1100:
        assert layout["rows"] == "table-row"
    page.screenshot("activity")
    page.assert_clean()


def audit_events(count):
    return [{"at": f"2026-01-02T03:{n % 60:02}:05Z", "action": "start", "instance": str(uuid.uuid4()),
             "outcome": "ok"} for n in range(count)]


def test_a_success_notice_leaves_by_itself_and_covers_no_row(make_console, sized_browser):
    console = make_console(audit=audit_events(40))
    assert console.jobs_built(), "the manager does not route POST /api/v1/jobs"
    for n in range(6):
        console.create(f"Community {n}")
    page = sized_browser
    page.sign_in_with_cookie(console)
    page.wait(lambda: len(page.card_ids()) == 6, "six cards")

    # The first card, next to the batch bar: no scrolling between the selection and the backup.
    first = page.card_ids()[0]

    def queue_backup():
        box = page.card(first).find_element("css selector", ".select")
        if not box.is_selected():
            box.click()
        page.click("backup-selected")
        page.wait(lambda: page.open_dialogs() == ["confirm-dialog"], "the backup question")
        page.click("confirm-yes")
        page.wait_text("notice", QUEUED)

    queue_backup()
    assert not page.visible("notice-close"), "a success notice has no close button"
    assert covered_anywhere(page) == []
    assert in_view(page, "notice")
    page.screenshot("notice", full_page=False)
    page.wait(lambda: not page.visible("notice"), "the success notice to leave")
    assert page.text("notice") == ""

    # Queued again, then off to the activity log: the notice stays off its rows.
    page.wait(lambda: page.by_id("backup-selected").is_enabled(), "the first job to end")
    queue_backup()
    page.click("audit-tab")
    page.wait(lambda: len(page.driver.find_elements("css selector", "#audit-rows tr")) > 40, "the activity rows")
    assert covered_anywhere(page) == []
    page.assert_clean()


def test_an_error_notice_stays_until_its_close_button_is_pressed(console, sized_browser):
    page = sized_browser
    ports = {i["id"]: i["ports"]["https"] for i in (console.create(f"Community {n}") for n in range(6))}
    page.sign_in_with_cookie(console)
    page.wait(lambda: len(page.card_ids()) == 6, "six cards")
    first, last = page.card_ids()[0], page.card_ids()[-1]

    def refused_start(instance_id):
        """Someone else holds the instance's public port: the start is refused."""
        with socket.create_server(("127.0.0.1", ports[instance_id])):
            start = page.card_button(instance_id, "Start")
            start.click()
            page.wait_text("notice", REFUSED)
        return start

    # Started from the first card, the page at its top: the notice takes its place and covers nothing.
    refused_start(first)
    close = page.by_id("notice-close")
    assert close.is_displayed() and close.get_attribute("aria-label") == "Close this message"
    assert covered_anywhere(page) == []
    page.screenshot("error-notice", full_page=False)
    # Longer than a success notice stays, and it is still there.
    time.sleep(page.js("return NOTICE_MS") / 1000 + 1)
    assert page.text("notice") == REFUSED and page.visible("notice")
    page.click("notice-close")
    page.wait(lambda: not page.visible("notice"), "the closed notice to go")

    # Started low on a scrolled page: the notice is in view and leaves the pressed button uncovered.
    start = refused_start(last)
    assert in_view(page, "notice")
    assert page.js("const a = arguments[0].getBoundingClientRect(), n = document.getElementById('notice-box')"
                   ".getBoundingClientRect(); return a.bottom <= n.top || n.bottom <= a.top"
                   " || a.right <= n.left || n.right <= a.left", start)
    page.screenshot("error-notice-scrolled", full_page=False)
    page.click("notice-close")
    page.wait(lambda: not page.visible("notice"), "the closed notice to go")
    page.assert_clean(allowed_statuses={409})


def test_the_first_instance_is_on_a_phones_first_screen(console, narrow_browser):
    page = narrow_browser
    ids = [console.create(f"Community {n}", region="Europe · Germany")["id"] for n in range(3)]
    page.sign_in_with_cookie(console)
    page.wait(lambda: len(page.card_ids()) == 3, "three cards")
    first = page.js("""
        const card = document.querySelector('#instances article');
        return {id: card.dataset.id, label: card.querySelector('.label').getBoundingClientRect().bottom,
                chip: card.querySelector('.chip').getBoundingClientRect().bottom, height: innerHeight,
                scrolled: scrollY, wide: document.documentElement.scrollWidth};""")
    assert first["id"] in ids and first["scrolled"] == 0
    assert max(first["label"], first["chip"]) <= first["height"], first
    assert first["wide"] <= 390, first
    page.screenshot("first-screen", full_page=False)
    page.assert_clean()
