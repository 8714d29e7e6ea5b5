"""Batch selection, the update and backups dialogs, maintenance jobs and their history in the console."""

import os
import signal
import threading
import uuid

import pytest

from console_browser import browser, console, wait_until  # noqa: F401  (fixtures)

TARGET_FAILED = "Operation failed. Any data switch was rolled back; inspect instance status and host logs."
INTERRUPTED = ("The manager stopped. Any unfinished data switch was rolled back. Inspect instance status before "
               "retrying.")
QUEUED = "Maintenance queued. Progress appears below your instances."
NO_SNAPSHOTS = "No snapshots yet. Create one before making a change."
NOT_BUILT = "maintenance jobs not built"


def job(action, targets, status, results, minute):
    request = {"action": action}
    if action == "restore_backup":
        request.update(instance_id=targets[0], backup_id=str(uuid.uuid4()))
    else:
        request["instance_ids"] = targets
    if action == "update":
        request["release"] = "a" * 64
    return {"id": str(uuid.uuid4()), "request_id": str(uuid.uuid4()), "created_at": f"2026-01-01T00:{minute:02}:00Z",
            "status": status, "request": request, "results": results}


def done(instance_id):
    return {"instance_id": instance_id, "result": {"backup_id": str(uuid.uuid4())}, "status": "completed"}


def history(page):
    return page.js(
        "return [...document.querySelectorAll('#jobs li.job')].map((li) => ({"
        " title: li.querySelector('strong').textContent, chip: li.querySelector('.chip').textContent,"
        " chipClass: li.querySelector('.chip').className,"
        " lines: [...li.querySelectorAll('.job-line')].map((p) => p.textContent)}))")


def buttons_enabled(page, *ids):
    return [page.by_id(i).is_enabled() for i in ids]


def test_job_history_shows_the_last_eight_jobs_newest_first(console, browser):
    alpha, bravo, charlie = (console.create(n)["id"] for n in ("Alpha", "Bravo", "Charlie"))
    jobs = [job("backup", [alpha], "completed", [done(alpha)], minute) for minute in range(7)]
    jobs += [
        job("update", [alpha, bravo, charlie], "failed",
            [done(alpha), {"instance_id": bravo, "message": TARGET_FAILED, "status": "failed"}], 10),
        job("backup", [alpha, bravo], "completed", [done(alpha), done(bravo)], 11),
        job("restore_backup", [alpha], "running", [], 12),  # left running: interrupted at the next start
    ]
    console.restart(jobs=jobs)
    page = browser
    page.sign_in_with_cookie(console)
    page.wait(lambda: len(history(page)) == 8, "eight jobs")
    shown = history(page)
    assert shown[0] == {"title": "Restore backup", "chip": "interrupted", "chipClass": "chip chip-interrupted",
                        "lines": [f"Host: interrupted · {INTERRUPTED}"]}
    assert shown[1] == {"title": "Backup", "chip": "completed", "chipClass": "chip chip-completed",
                        "lines": ["Alpha: completed", "Bravo: completed"]}
    assert shown[2] == {"title": "Server update", "chip": "failed", "chipClass": "chip chip-failed",
                        "lines": ["Alpha: completed", f"Bravo: failed · {TARGET_FAILED}",
                                  "Remaining instances were skipped."]}
    assert all(entry["lines"] == ["Alpha: completed"] and entry["title"] == "Backup" for entry in shown[3:])
    # Nothing is active, so nothing is blocked.
    assert buttons_enabled(page, "new-instance", "update-all") == [True, True]
    page.assert_clean()


def test_selection_update_dialog_and_an_empty_backups_dialog(console, browser):
    alpha = console.create("Alpha")["id"]
    bravo = console.create("Bravo")["id"]
    archived = console.create("Old")["id"]
    assert console.api("POST", f"/instances/{archived}/archive").status == 200
    release = console.api("GET", "/releases").json()["releases"]
    page = browser
    page.sign_in_with_cookie(console)
    page.wait(lambda: sorted(page.card_ids()) == sorted([alpha, bravo]), "two cards")
    assert page.text("jobs") == "No maintenance jobs yet."

    def selection():
        return page.js("const b = document.getElementById('select-all');"
                       "return [b.checked, b.indeterminate, document.getElementById('selection-count').textContent]")

    assert selection() == [False, False, "None selected"]
    assert buttons_enabled(page, "backup-selected", "update-selected", "update-all") == [False, False, True]
    page.card(alpha).find_element("css selector", ".select").click()
    page.wait(lambda: selection() == [False, True, "1 selected"], "one selected")
    assert buttons_enabled(page, "backup-selected", "update-selected") == [True, True]
    assert page.card(alpha).find_element("css selector", ".select").get_attribute("aria-label") == "Select Alpha"
    page.click("select-all")
    page.wait(lambda: selection() == [True, False, "2 selected"], "all selected")
    page.click("select-all")
    page.wait(lambda: selection() == [False, False, "None selected"], "none selected")
    page.card(bravo).find_element("css selector", ".select").click()
    page.wait(lambda: selection() == [False, True, "1 selected"], "Bravo selected")

    page.click("update-selected")
    page.wait(lambda: page.open_dialogs() == ["update-dialog"], "the update dialog")
    assert page.text("update-targets") == (
        "1 instance selected. Running communities will briefly disconnect, one at a time.")
    page.wait(lambda: page.by_id("begin-update").is_enabled(), "the release list")
    assert page.js("return [...document.getElementById('release').options].map((o) => [o.textContent, o.value])") == [
        [f"{r['version']} · {r['sha256'][:12]}", r["sha256"]] for r in release]
    page.press_escape()
    page.wait(lambda: page.open_dialogs() == [], "the update dialog to close")

    page.click("update-all")
    page.wait(lambda: page.open_dialogs() == ["update-dialog"], "the update dialog for all")
    assert page.text("update-targets").startswith("2 instances selected. ")
    page.driver.find_element("css selector", "#update-dialog .close").click()
    page.wait(lambda: page.open_dialogs() == [], "the update dialog to close")

    page.click("backup-selected")
    page.wait(lambda: page.open_dialogs() == ["confirm-dialog"], "the backup question")
    assert (page.text("confirm-title"), page.text("confirm-description")) == (
        "Create backup?", "1 instance selected. Running communities will stop while their files are copied, then "
                          "start again.")
    page.click("confirm-cancel")
    page.wait(lambda: page.open_dialogs() == [], "the question to close")

    page.card_button(alpha, "Backups").click()
    page.wait(lambda: page.open_dialogs() == ["backups-dialog"], "the backups dialog")
    assert page.text("backups-title") == "Backups · Alpha"
    page.wait_text("backup-list", NO_SNAPSHOTS)
    page.press_escape()
    page.wait(lambda: page.open_dialogs() == [], "the backups dialog to close")
    assert console.api("GET", "/jobs").json()["jobs"] == []
    page.assert_clean()


@pytest.fixture()
def jobs_console(console):
    if not console.jobs_built():
        pytest.skip(NOT_BUILT)
    return console


def wait_job(page, index, title, chip):
    page.wait(lambda: len(history(page)) > index and history(page)[index]["title"] == title
              and history(page)[index]["chip"] == chip, f"{title} to be {chip}")
    return history(page)[index]


def test_backup_restore_delete_and_update_jobs(jobs_console, browser):
    console = jobs_console
    alpha = console.create("Alpha")["id"]
    bravo = console.create("Bravo")["id"]
    assert console.api("POST", f"/instances/{bravo}/start").status == 200
    page = browser
    page.sign_in_with_cookie(console)
    page.wait(lambda: len(page.card_ids()) == 2, "two cards")

    page.click("select-all")
    page.click("backup-selected")
    page.wait(lambda: page.open_dialogs() == ["confirm-dialog"], "the backup question")
    page.click("confirm-yes")
    page.wait_text("notice", QUEUED)
    finished = wait_job(page, 0, "Backup", "completed")
    assert sorted(finished["lines"]) == ["Alpha: completed", "Bravo: completed"]

    page.card_button(alpha, "Backups").click()
    page.wait(lambda: len(page.driver.find_elements("css selector", "#backup-list li.backup")) == 1, "one snapshot")
    row = page.js("return document.querySelector('#backup-list li.backup').innerText")
    assert " MiB · " in row and " files" in row and "Restore this backup" in row and "Delete" in row
    page.driver.find_element("css selector", "#backup-list li.backup button").click()  # Restore this backup
    page.wait(lambda: sorted(page.open_dialogs()) == ["backups-dialog", "confirm-dialog"], "the restore question")
    assert (page.text("confirm-title"), page.text("confirm-description")) == (
        "Replace current community data?",
        "The selected snapshot replaces this instance’s data, settings and server version. Current data is backed "
        "up first. Connected people will be disconnected.")
    page.click("confirm-yes")
    page.wait(lambda: page.open_dialogs() == [], "the backups dialog to close")
    assert wait_job(page, 0, "Restore backup", "completed")["lines"] == ["Alpha: completed"]

    # The restore kept a safety snapshot: two now; deleting one reopens the dialog with the other.
    page.card_button(alpha, "Backups").click()
    page.wait(lambda: len(page.driver.find_elements("css selector", "#backup-list li.backup")) == 2, "two snapshots")
    page.driver.find_elements("css selector", "#backup-list li.backup button.danger")[0].click()
    page.wait(lambda: sorted(page.open_dialogs()) == ["backups-dialog", "confirm-dialog"], "the delete question")
    assert (page.text("confirm-title"), page.text("confirm-description")) == (
        "Delete this backup?", "This permanently removes this snapshot. The current community is unchanged.")
    page.click("confirm-yes")
    page.wait(lambda: page.open_dialogs() == ["backups-dialog"]
              and len(page.driver.find_elements("css selector", "#backup-list li.backup")) == 1, "one snapshot left")
    assert len(console.api("GET", f"/instances/{alpha}/backups").json()["backups"]) == 1
    page.press_escape()

    page.click("update-all")
    page.wait(lambda: page.by_id("begin-update").is_enabled(), "the release list")
    page.click("begin-update")
    page.wait(lambda: page.open_dialogs() == [], "the update dialog to close")
    updated = wait_job(page, 0, "Server update", "completed")
    assert sorted(updated["lines"]) == ["Alpha: completed", "Bravo: completed"]
    page.assert_clean()


def test_the_page_is_blocked_while_a_job_waits(jobs_console, browser):
    console = jobs_console
    alpha = console.create("Alpha")["id"]
    holder = console.create("Holder")["id"]
    console.side_file(holder, {"health": {"hang": True}})
    page = browser
    page.sign_in_with_cookie(console)
    page.wait(lambda: len(page.card_ids()) == 2, "two cards")

    # A start that never becomes healthy holds the operation lock, so the job stays queued.
    starter = threading.Thread(target=lambda: console.api("POST", f"/instances/{holder}/start"), daemon=True)
    starter.start()
    wait_until(lambda: console.listed(holder)["status"] == "starting", message="the holder to launch")
    body = {"request_id": str(uuid.uuid4()), "operation": {"action": "backup", "instance_ids": [alpha]}}
    assert console.api("POST", "/jobs", body).status == 202
    wait_job(page, 0, "Backup", "queued")
    page.wait(lambda: not page.by_id("new-instance").is_enabled(), "the page to be blocked")
    assert buttons_enabled(page, "new-instance", "empty-create", "update-all", "logout") == [False, False, False, True]
    assert page.card_buttons(alpha) == {"Start": False, "Settings": False, "Owner code": True, "Backups": False,
                                        "Archive": False}
    page.card(alpha).find_element("css selector", ".select").click()
    assert buttons_enabled(page, "backup-selected", "update-selected") == [False, False]

    os.kill(console.listed(holder)["pid"], signal.SIGKILL)
    starter.join(timeout=60)
    wait_job(page, 0, "Backup", "completed")
    page.wait(lambda: page.by_id("new-instance").is_enabled(), "the page to be free again")
    assert page.card_buttons(alpha)["Start"] is True
    page.assert_clean()
