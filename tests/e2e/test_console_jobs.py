"""Batch selection, the update and backups dialogs, maintenance jobs and their history in the console."""

import os
import signal
import threading
import uuid

import pytest

from console_browser import Browser, LossyRelay, browser, console, make_console, wait_until  # noqa: F401  (fixtures)

TARGET_FAILED = "Operation failed. Any data switch was rolled back; inspect instance status and host logs."
INTERRUPTED = ("The manager stopped. Any unfinished data switch was rolled back. Inspect instance status before "
               "retrying.")
QUEUED = "Maintenance queued. Progress appears below your instances."
NO_SNAPSHOTS = "No snapshots yet. Create one before making a change."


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
    assert console.jobs_built(), "the manager does not route POST /api/v1/jobs"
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


def backed_up(console, instance_id):
    """Queues a backup of one instance through the API and waits for its snapshot."""
    body = {"request_id": str(uuid.uuid4()), "operation": {"action": "backup", "instance_ids": [instance_id]}}
    assert console.api("POST", "/jobs", body).status == 202
    wait_until(lambda: console.api("GET", f"/instances/{instance_id}/backups").json()["backups"],
               message="the snapshot")
    wait_until(lambda: all(j["status"] not in ("queued", "running") for j in console.api("GET", "/jobs").json()["jobs"]),
               message="the job to end")


def confirm(page):
    page.wait(lambda: "confirm-dialog" in page.open_dialogs(), "the question")
    page.click("confirm-yes")


def test_every_action_ends_with_a_refresh(jobs_console):
    """The page does not poll here, so a change made beside it shows only if the action refreshes."""
    console = jobs_console
    alpha = console.create("Alpha")["id"]
    page = Browser(polling=False)
    try:
        page.sign_in_with_cookie(console)
        page.wait(lambda: page.card_ids() == [alpha], "the card")
        outside = []

        def change_beside_the_page():
            outside.append(console.create(f"Outside {len(outside)}")["id"])

        def refreshed(action):
            page.wait(lambda: outside[-1] in page.card_ids(), f"a refresh after {action}")

        def open_backups():
            page.card_button(alpha, "Backups").click()
            page.wait(lambda: page.open_dialogs() == ["backups-dialog"], "the backups dialog")

        def create_backup():
            open_backups()
            page.click("create-backup")
            page.wait(lambda: "confirm-dialog" in page.open_dialogs(), "the question")
            change_beside_the_page()
            page.click("confirm-yes")

        def delete_backup():
            open_backups()
            page.wait(lambda: page.driver.find_elements("css selector", "#backup-list button.danger"), "a snapshot")
            page.driver.find_element("css selector", "#backup-list button.danger").click()
            page.wait(lambda: "confirm-dialog" in page.open_dialogs(), "the question")
            change_beside_the_page()
            page.click("confirm-yes")
            page.wait_text("backup-list", NO_SNAPSHOTS)
            page.press_escape()

        def owner_code():
            change_beside_the_page()
            page.card_button(alpha, "Owner code").click()
            page.wait(lambda: page.open_dialogs() == ["code-dialog"], "the owner code dialog")
            page.press_escape()

        def save_settings():
            page.card_button(alpha, "Settings").click()
            page.wait(lambda: page.open_dialogs() == ["settings-dialog"], "the settings dialog")
            change_beside_the_page()
            page.click("save-settings")

        def operation(button):
            def run():
                page.card_button(alpha, button).click()
                if button != "Start":
                    page.wait(lambda: "confirm-dialog" in page.open_dialogs(), "the question")
                change_beside_the_page()
                if button != "Start":
                    page.click("confirm-yes")
            return run

        def instances_tab():
            page.click("audit-tab")
            page.wait(lambda: page.visible("audit-view"), "the activity view")
            change_beside_the_page()
            page.click("instances-tab")

        for action, run in [("Start", operation("Start")), ("Stop", operation("Stop")),
                            ("a settings save", save_settings), ("the owner code", owner_code),
                            ("a backup", create_backup)]:
            run()
            refreshed(action)
        # The queued backup keeps the page blocked until a refresh sees it done.
        wait_until(lambda: [j["status"] for j in console.api("GET", "/jobs").json()["jobs"]] == ["completed"],
                   message="the backup job")
        for action, run in [("the instances view", instances_tab), ("a snapshot deletion", delete_backup),
                            ("Archive", operation("Archive"))]:
            run()
            refreshed(action)
        page.assert_clean()
    finally:
        page.quit()


def test_deleting_a_snapshot_or_reading_an_owner_code_blocks_the_page_while_it_runs(make_console):
    console = make_console(admin_bind="127.0.0.2")
    assert console.jobs_built(), "the manager does not route POST /api/v1/jobs"
    alpha = console.create("Alpha")["id"]
    bravo = console.create("Bravo")["id"]
    backed_up(console, alpha)
    deletion = f"DELETE /api/v1/instances/{alpha}/backups/"
    reading = f"POST /api/v1/instances/{bravo}/owner-code"
    relay = LossyRelay(console.port, "127.0.0.2", hold=[deletion, reading])
    page = Browser()
    try:
        page.sign_in_with_cookie(console)
        page.wait(lambda: len(page.card_ids()) == 2, "two cards")

        def page_controls():
            return page.js(
                "return [...document.querySelectorAll('#new-instance, #update-all, #create-backup,"
                " #instances .card-actions button, #backup-list button')].map((b) => !b.disabled)")

        def dialog_controls():
            return page.js("return [...document.querySelectorAll('#create-backup, #backup-list button')]"
                           ".map((b) => [b.textContent, !b.disabled])")

        page.card_button(alpha, "Backups").click()
        page.wait(lambda: len(page.driver.find_elements("css selector", "#backup-list li.backup")) == 1, "a snapshot")
        assert dialog_controls() == [["Restore this backup", True], ["Delete", True], ["Create backup", True]]
        page.driver.find_element("css selector", "#backup-list button.danger").click()
        confirm(page)
        relay.wait_held(deletion)
        page.wait(lambda: dialog_controls() == [["Restore this backup", False], ["Delete", False],
                                                ["Create backup", False]], "the dialog's buttons to be disabled")
        assert set(page.card_buttons(bravo).values()) == {False}, page.card_buttons(bravo)
        assert set(page_controls()) == {False}, page_controls()
        relay.release(deletion)
        page.wait_text("backup-list", NO_SNAPSHOTS)
        page.wait(lambda: page.by_id("create-backup").is_enabled(), "the dialog to be free again")
        page.press_escape()
        page.wait(lambda: page.card_buttons(bravo) == {"Start": True, "Settings": True, "Owner code": True,
                                                       "Backups": True, "Archive": True}, "the page to be free again")

        page.card_button(bravo, "Owner code").click()
        relay.wait_held(reading)
        page.wait(lambda: not page.by_id("new-instance").is_enabled(), "the page to be busy")
        assert set(page.card_buttons(alpha).values()) == {False}, page.card_buttons(alpha)
        relay.release(reading)
        page.wait(lambda: page.open_dialogs() == ["code-dialog"], "the owner code dialog")
        page.wait(lambda: page.card_buttons(alpha)["Start"], "the page to be free again")
        page.assert_clean()
    finally:
        page.quit()
        relay.close()
