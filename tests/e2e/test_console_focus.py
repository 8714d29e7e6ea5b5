"""Where the keyboard focus goes after an action started from the console, and which cards play the
appear animation when the instance list changes."""

from selenium.webdriver.common.keys import Keys

from console_browser import Browser, browser, console, wait_until  # noqa: F401  (fixtures)

QUEUED = "Maintenance queued. Progress appears below your instances."


def focus_is(page, expected, message):
    """Waits until the focus is where `expected` says (a subset of `Browser.focused`) and drawn with
    its ring, the way a keyboard user sees it."""
    page.wait(lambda: {k: v for k, v in page.focused().items() if k in expected} == expected
              and page.focused()["ring"], f"{message} ({page.focused()})")


def confirm_from_the_keyboard(page):
    """The question opens with the focus on Cancel; Tab moves to Continue, Enter presses it."""
    page.wait(lambda: "confirm-dialog" in page.open_dialogs() and page.focused()["id"] == "confirm-cancel",
              "the question")
    page.press(Keys.TAB)
    assert page.focused()["id"] == "confirm-yes"
    page.press(Keys.ENTER)


def jobs_done(console):
    return all(j["status"] not in ("queued", "running") for j in console.api("GET", "/jobs").json()["jobs"])


def test_restart_and_select_keep_the_focus_on_their_control_also_on_a_rebuilt_card(console, browser):
    page = browser
    alpha = console.create("Alpha")["id"]
    bravo = console.create("Bravo")["id"]
    assert console.api("POST", f"/instances/{alpha}/start").status == 200
    page.sign_in_with_cookie(console)
    page.wait(lambda: page.card_status(alpha) == "running" and page.card_status(bravo) == "stopped", "the cards")

    # Restart → Continue: the operation disables the button, then its answer rebuilds the card (a new
    # process); the focus comes back to Restart on the new card.
    pid = console.listed(alpha)["pid"]
    page.mark_card(alpha)
    page.card_button(alpha, "Restart").send_keys(Keys.ENTER)
    confirm_from_the_keyboard(page)
    wait_until(lambda: console.listed(alpha)["pid"] not in (None, pid), message="a new server process")
    focus_is(page, {"card": alpha, "name": "Restart", "marked": False}, "the focus on Restart of the rebuilt card")
    assert page.open_dialogs() == []

    # Space on a card's check box selects it without rebuilding the card: the box keeps the focus.
    page.mark_card(bravo)
    page.card(bravo).find_element("css selector", ".select").send_keys(Keys.SPACE)
    page.wait_text("selection-count", "1 selected")
    focus_is(page, {"card": bravo, "name": "select", "marked": True}, "the focus on the same check box")
    page.press(Keys.SPACE)
    page.wait_text("selection-count", "None selected")
    focus_is(page, {"card": bravo, "name": "select", "marked": True}, "the focus still on the check box")
    page.press(Keys.SPACE)
    page.wait_text("selection-count", "1 selected")

    # A change beside the page rebuilds the card at the next poll: the focus moves to the new card's box.
    assert console.api("POST", f"/instances/{bravo}/start").status == 200
    page.wait(lambda: page.card_status(bravo) == "running", "the started card")
    focus_is(page, {"card": bravo, "name": "select", "marked": False}, "the focus on the rebuilt card's box")
    assert page.js("return document.activeElement.checked") is True
    page.assert_clean()


def test_a_backup_queued_from_the_keyboard_gives_the_focus_back_to_its_control(console, browser):
    assert console.jobs_built(), "the manager does not route POST /api/v1/jobs"
    page = browser
    alpha = console.create("Alpha")["id"]
    console.create("Bravo")
    page.sign_in_with_cookie(console)
    page.wait(lambda: len(page.card_ids()) == 2, "two cards")

    # "Back up selected" is disabled while the job waits and runs; the focus returns when it is usable.
    page.card(alpha).find_element("css selector", ".select").send_keys(Keys.SPACE)
    page.wait_text("selection-count", "1 selected")
    page.by_id("backup-selected").send_keys(Keys.ENTER)
    confirm_from_the_keyboard(page)
    page.wait_text("notice", QUEUED)
    wait_until(lambda: jobs_done(console), message="the backup job")
    focus_is(page, {"id": "backup-selected"}, "the focus on Back up selected")

    # "Create backup" in the backups dialog: the dialog closes, and the card's Backups button that opened
    # it takes the focus back once the job has ended.
    page.card_button(alpha, "Backups").send_keys(Keys.ENTER)
    page.wait(lambda: page.open_dialogs() == ["backups-dialog"] and page.by_id("create-backup").is_enabled(),
              "the backups dialog")
    page.by_id("create-backup").send_keys(Keys.ENTER)
    confirm_from_the_keyboard(page)
    page.wait(lambda: page.open_dialogs() == [], "the backups dialog to close")
    wait_until(lambda: len(console.api("GET", f"/instances/{alpha}/backups").json()["backups"]) == 2
               and jobs_done(console), message="the second backup")
    focus_is(page, {"card": alpha, "name": "Backups"}, "the focus on the card's Backups button")
    page.assert_clean()


# Every appear animation that starts, by the instance of its card; registered before the page's script.
APPEARED_HOOK = """
window.__appeared = [];
document.addEventListener('animationstart', (event) => {
  const card = event.target.closest && event.target.closest('#instances article[data-id]');
  if (card) window.__appeared.push(card.dataset.id);
});
"""


def test_only_a_new_card_plays_the_appear_animation(console):
    alpha = console.create("Alpha")["id"]
    bravo = console.create("Bravo")["id"]
    # Motion allowed: with reduced motion the style sheet switches every animation off.
    page = Browser(motion=True)
    try:
        page.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": APPEARED_HOOK})
        page.sign_in_with_cookie(console)
        page.wait(lambda: sorted(page.js("return window.__appeared")) == sorted([alpha, bravo]),
                  "both cards to appear")
        page.wait(lambda: page.js("return document.getAnimations().length") == 0, "the animations to end")
        page.js("window.__appeared = []")
        page.mark_card(alpha)

        # Bravo changes and a new card arrives: only the new card appears, Alpha stays as it was.
        assert console.api("POST", f"/instances/{bravo}/start").status == 200
        charlie = console.create("Charlie")["id"]
        page.wait(lambda: page.card_status(bravo) == "running" and charlie in page.card_ids(), "the changes")
        # An animation starts with the next frame: wait for the new card's, then for every one to end.
        page.wait(lambda: charlie in page.js("return window.__appeared"), "the new card to appear")
        page.wait(lambda: page.js("return document.getAnimations().length") == 0, "the animations to end")
        assert page.js("return window.__appeared") == [charlie]
        assert page.js(
            "const card = document.querySelector(`#instances article[data-id=\"${arguments[0]}\"]`);"
            "return [card.__marked === true, card.getAnimations({subtree: true}).length]", alpha) == [True, 0]
        page.assert_clean()
    finally:
        page.quit()
