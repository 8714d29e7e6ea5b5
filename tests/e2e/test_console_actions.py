"""Instance operations from the console, their confirmations, the owner code, the certificate card
and the activity view, against stand-in community servers."""

import os
import re
import signal
import threading

from console_browser import Browser, browser, console, make_console, wait_until  # noqa: F401  (fixtures)

STOP_TEXT = "People connected to this community will be disconnected."
RESTART_TEXT = "Connected people will be disconnected while the server restarts."
ARCHIVE_TEXT = ("This hides the stopped instance. Its community data, identity and assigned ports are kept so you "
                "can restore it.")
STOPPED_BUTTONS = {"Start": True, "Settings": True, "Owner code": True, "Backups": True, "Archive": True}
RUNNING_BUTTONS = {"Stop": True, "Restart": True, "Settings": False, "Owner code": True, "Backups": True}


def ask(page, instance_id, button, title, description):
    """Presses a card's button and checks the question it asks."""
    page.card_button(instance_id, button).click()
    page.wait(lambda: page.open_dialogs() == ["confirm-dialog"], f"the question of {button}")
    assert (page.text("confirm-title"), page.text("confirm-description")) == (title, description)
    assert (page.text("confirm-cancel"), page.text("confirm-yes")) == ("Cancel", "Continue")


def settle(page, console, instance_id, status, buttons):
    page.wait(lambda: page.card_status(instance_id) == status and page.card_buttons(instance_id) == buttons,
              f"the card to show {status} with {buttons}")
    assert console.listed(instance_id)["status"] == status


def actions(console, instance_id):
    return [e["action"] for e in console.audit() if e["instance"] == instance_id]


def test_start_stop_restart_and_archive_with_their_questions(console, browser):
    page = browser
    instance = console.create("Friday night crew")
    iid = instance["id"]
    page.sign_in_with_cookie(console)
    settle(page, console, iid, "stopped", STOPPED_BUTTONS)

    page.card_button(iid, "Start").click()
    page.wait_text("notice", "Instance updated.")
    settle(page, console, iid, "running", RUNNING_BUTTONS)
    assert page.text("running-count") == "1" and page.text("instance-count") == "1"

    # Cancel and Escape send nothing.
    before = actions(console, iid)
    ask(page, iid, "Stop", "Stop Friday night crew?", STOP_TEXT)
    page.click("confirm-cancel")
    page.wait(lambda: page.open_dialogs() == [], "the question to close")
    ask(page, iid, "Restart", "Restart Friday night crew?", RESTART_TEXT)
    page.press_escape()
    page.wait(lambda: page.open_dialogs() == [], "the question to close on Escape")
    assert actions(console, iid) == before
    assert console.listed(iid)["status"] == "running"

    pid = console.listed(iid)["pid"]
    ask(page, iid, "Restart", "Restart Friday night crew?", RESTART_TEXT)
    page.click("confirm-yes")
    # The notice still reads "Instance updated." from the start: wait for the new process instead.
    page.wait(lambda: console.listed(iid)["pid"] not in (None, pid),
              f"a new server process ({page.text('notice')!r}, {page.open_dialogs()})")
    settle(page, console, iid, "running", RUNNING_BUTTONS)
    page.wait_text("notice", "Instance updated.")

    ask(page, iid, "Stop", "Stop Friday night crew?", STOP_TEXT)
    page.click("confirm-yes")
    page.wait_text("notice", "Instance updated.")
    settle(page, console, iid, "stopped", STOPPED_BUTTONS)

    ask(page, iid, "Archive", "Archive Friday night crew?", ARCHIVE_TEXT)
    page.click("confirm-yes")
    page.wait(lambda: page.card_ids() == [], "the archived card to go")
    assert page.visible("empty") and page.text("instance-count") == "1"
    assert console.listed(iid)["status"] == "archived"

    page.click("show-archived")
    page.wait(lambda: page.card_ids() == [iid], "the archived card")
    assert page.card_buttons(iid) == {"Unarchive": True}
    assert page.js("return document.querySelectorAll('#instances .select').length") == 0
    page.card_button(iid, "Unarchive").click()
    page.wait_text("notice", "Instance updated.")
    settle(page, console, iid, "stopped", STOPPED_BUTTONS)
    assert actions(console, iid)[:2] == ["restore", "archive"]
    page.assert_clean()


def test_an_operation_the_host_refuses_shows_its_sentence(console, browser):
    page = browser
    instance = console.create("Taken port")
    page.sign_in_with_cookie(console)
    settle(page, console, instance["id"], "stopped", STOPPED_BUTTONS)
    # Someone else holds the instance's public port: the start is refused before launch.
    with __import__("socket").create_server(("127.0.0.1", instance["ports"]["https"])):
        page.card_button(instance["id"], "Start").click()
        page.wait_text("notice", "The operation could not complete. Check the instance state, revision, configured "
                                 "limits and host ports.")
    assert "error" in page.by_id("notice").get_attribute("class")
    settle(page, console, instance["id"], "stopped", STOPPED_BUTTONS)
    page.assert_clean(allowed_statuses={409})


def test_a_starting_instance_offers_restart_but_not_stop(console, browser):
    page = browser
    instance = console.create("Slow riser")
    iid = instance["id"]
    console.side_file(iid, {"health": {"hang": True}})
    page.sign_in_with_cookie(console)
    starter = threading.Thread(target=lambda: console.api("POST", f"/instances/{iid}/start"), daemon=True)
    starter.start()
    wait_until(lambda: console.listed(iid)["status"] == "starting", message="the start to launch")
    page.wait(lambda: page.card_status(iid) == "starting", "the starting card")  # the next poll shows it
    assert page.card_buttons(iid) == {"Stop": False, "Restart": True, "Settings": False, "Owner code": True,
                                      "Backups": True}
    assert "chip-starting" in page.js("return document.querySelector('.chip').className")
    os.kill(console.listed(iid)["pid"], signal.SIGKILL)
    starter.join(timeout=60)
    page.wait(lambda: page.card_status(iid) == "failed", "the failed card")
    page.assert_clean()


def test_owner_code_dialog_shows_the_code_and_forgets_it_on_close(console, browser):
    page = browser
    instance = console.create("Claimed")
    page.sign_in_with_cookie(console)
    settle(page, console, instance["id"], "stopped", STOPPED_BUTTONS)
    page.card_button(instance["id"], "Owner code").click()
    page.wait(lambda: page.open_dialogs() == ["code-dialog"], "the owner code dialog")
    code = page.by_id("owner-code").get_attribute("value")
    assert re.fullmatch(r"[0-9a-f]{64}", code)
    assert page.text("copy-code") == "Copy code"
    assert page.text("code-title") == "Claim your community"
    page.click("copy-code")
    page.wait(lambda: page.text("copy-code") in ("Copied", "Select and copy the code"), "the copy answer")
    assert actions(console, instance["id"])[0] == "owner-code-read"
    page.driver.find_element("css selector", "#code-dialog [data-close]").click()
    page.wait(lambda: page.open_dialogs() == [], "the dialog to close")
    page.wait(lambda: page.by_id("owner-code").get_attribute("value") == "", "the field to be emptied")
    assert code not in page.driver.page_source
    page.assert_clean()


def test_certificate_card_in_development_and_the_activity_view(make_console, browser):
    host_event = {"at": "2026-01-02T03:04:05Z", "action": "certificate-reload", "instance": None, "outcome": "ok"}
    server = make_console(audit=[host_event])
    instance = server.create("Logged")
    page = browser
    page.sign_in_with_cookie(server)
    assert page.text("tls-label") == "Local development"
    assert page.text("domain-label") == "localhost"
    assert not page.by_id("reload-tls").is_enabled()
    assert page.text("capacity") == "32 instance slots · ports kept for archived instances"

    page.click("audit-tab")
    page.wait(lambda: len(page.driver.find_elements("css selector", "#audit-rows tr")) == 2, "two audit rows")
    assert (page.text("page-title"), page.text("page-description")) == (
        "Activity", "Instance operations recorded by this host.")
    assert not page.visible("instances-view") and page.visible("audit-view")
    rows = page.js("return [...document.querySelectorAll('#audit-rows tr')]"
                   ".map((tr) => [...tr.cells].slice(1).map((td) => td.textContent))")
    assert rows == [["create", instance["id"], "requested"], ["certificate-reload", "Host", "ok"]] or \
        rows[-1] == ["certificate-reload", "Host", "ok"]
    assert page.by_id("audit-tab").get_attribute("aria-current") == "page"

    page.click("instances-tab")
    page.wait(lambda: page.visible("instances-view"), "the instances view")
    assert (page.text("page-title"), page.text("page-description")) == (
        "Instances", "Create a community. Give it a place to run.")
    page.assert_clean()


def test_screenshots_of_a_dashboard_with_instances_in_several_states(console):
    running = console.create("Friday night crew", region="Europe · Germany", relay_enabled=True)
    console.create("Weekend raid", autostart=True)
    failed = console.create("Broken build", region="US · Ohio")
    archived = console.create("Old guild")
    assert console.api("POST", f"/instances/{running['id']}/start").status == 200
    console.side_file(failed["id"], {"exit_after_ms": 0})
    assert console.api("POST", f"/instances/{failed['id']}/start").status == 409
    assert console.api("POST", f"/instances/{archived['id']}/archive").status == 200
    for width, height in ((1440, 1000), (390, 844)):
        page = Browser(width=width, height=height)
        try:
            page.sign_in_with_cookie(console)
            page.wait(lambda: len(page.card_ids()) == 3, "three cards")
            page.click("show-archived")
            page.wait(lambda: len(page.card_ids()) == 4, "four cards")
            assert page.js("return document.documentElement.scrollWidth") <= width
            page.screenshot("dashboard")
            page.click("new-instance")
            page.wait(lambda: page.open_dialogs() == ["settings-dialog"], "the dialog")
            page.screenshot("dialog")
            page.assert_clean()
        finally:
            page.quit()
