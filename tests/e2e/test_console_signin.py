"""The console's sign-in view, its session handling and what a refused session does to the page."""

import secrets

from selenium.webdriver.common.keys import Keys

from console_browser import browser, console, narrow_browser  # noqa: F401  (fixtures)

NOT_ACCEPTED = "Access token not accepted"
TOO_MANY = "Too many login attempts; wait one minute"


def submit_token(page, token):
    field = page.by_id("token")
    field.clear()
    field.send_keys(token)
    page.driver.find_element("css selector", "#login-form button[type=submit]").click()


def test_the_right_token_opens_the_dashboard_a_reload_keeps_it_and_sign_out_ends_it(console, browser):
    page = browser
    page.open(console.url + "/")
    page.wait(lambda: page.visible("login"), "the sign-in view")
    assert not page.visible("dashboard")
    assert page.driver.title == "Sarovel · Cluster Manager"
    assert page.text("login-heading") == "Your communities.\nOne control room."
    field = page.by_id("token")
    assert (field.get_attribute("type"), field.get_attribute("minlength"), field.get_attribute("maxlength"),
            field.get_attribute("autocomplete"), field.get_attribute("spellcheck")) == (
        "password", "64", "64", "off", "false")
    page.screenshot("sign-in")

    submit_token(page, console.token)
    page.wait(lambda: page.visible("dashboard"), "the dashboard")
    assert not page.visible("login")
    assert page.by_id("token").get_attribute("value") == ""
    page.wait_text("host-label", "localhost")
    assert page.text("version") == "linux · Manager 0.1.0"

    # Nothing is kept in the browser but the HttpOnly cookie.
    assert page.js("return [localStorage.length, sessionStorage.length, document.cookie]") == [0, 0, ""]

    page.driver.refresh()
    page.wait(lambda: page.visible("dashboard") and page.text("host-label") == "localhost", "the dashboard again")

    page.click("logout")
    page.wait(lambda: page.visible("login"), "the sign-in view after signing out")
    assert not page.visible("dashboard")
    page.driver.refresh()
    page.wait(lambda: page.visible("login"), "the sign-in view after a reload")
    # The page start without a session and the reload after signing out each ask once and get 401.
    page.assert_clean(allowed_statuses={401})


def test_a_wrong_token_shows_the_hosts_refusal_and_the_sixth_attempt_the_rate_message(console, browser):
    page = browser
    page.open(console.url + "/")
    page.wait(lambda: page.visible("login"), "the sign-in view")
    for attempt in range(1, 7):
        submit_token(page, secrets.token_hex(32))
        expected = NOT_ACCEPTED if attempt <= 5 else TOO_MANY
        page.wait_text("login-error", expected)
        assert page.visible("login") and not page.visible("dashboard")
        # The button is given back after every answer.
        page.wait(lambda: page.driver.find_element("css selector", "#login-form button").is_enabled(), "the button")
    page.assert_clean(allowed_statuses={401, 429})


def test_a_refused_session_returns_to_sign_in_and_closes_every_dialog(console, browser):
    page = browser
    instance = console.create("Night owls")
    page.sign_in_with_cookie(console)
    events_before = len(console.audit())

    # A confirm dialog over nothing else: the next poll meets the ended session.
    page.wait(lambda: page.card_buttons(instance["id"]) is not None, "the card")
    page.card_button(instance["id"], "Archive").click()
    page.wait(lambda: page.open_dialogs() == ["confirm-dialog"], "the confirm dialog")
    page.driver.delete_all_cookies()
    page.wait(lambda: page.visible("login"), "the sign-in view after a poll")
    assert page.open_dialogs() == []
    assert not page.visible("dashboard")
    assert len(console.audit()) == events_before  # closing the question archived nothing

    # The settings dialog's own call meets it too.
    page.sign_in_with_cookie(console)
    page.click("new-instance")
    page.wait(lambda: page.open_dialogs() == ["settings-dialog"], "the settings dialog")
    page.by_id("instance-label").send_keys("Never made")
    page.driver.delete_all_cookies()
    page.click("save-settings")
    page.wait(lambda: page.visible("login"), "the sign-in view after saving")
    assert page.open_dialogs() == []
    assert [r["instance"]["settings"]["label"] for r in console.api("GET", "/instances").json()["instances"]] == [
        "Night owls"]
    page.assert_clean(allowed_statuses={401})


def test_the_sign_in_view_on_a_phone(console, narrow_browser):
    page = narrow_browser
    page.open(console.url + "/")
    page.wait(lambda: page.visible("login"), "the sign-in view")
    assert page.js("return window.innerWidth") == 390
    assert page.js("return document.documentElement.scrollWidth") <= 390  # nothing runs off the side
    page.screenshot("sign-in")
    page.assert_clean(allowed_statuses={401})


SESSION_ENDED = "Your session has ended. Sign in again to continue."

# Notes, from before any page script runs, whether the sign-in form was ever laid out to be drawn: checked
# before every frame and after every change to the page.
LOGIN_DRAWN_HOOK = """
window.__loginDrawn = false;
const __checkLogin = () => {
  const login = document.getElementById('login');
  if (login && login.checkVisibility()) window.__loginDrawn = true;
};
new MutationObserver(__checkLogin).observe(document, {childList: true, subtree: true, attributes: true});
(function frame() { __checkLogin(); requestAnimationFrame(frame); })();
"""


def test_a_manager_restart_says_the_session_ended_and_a_new_token_clears_the_words(console, browser):
    page = browser
    page.sign_in_with_cookie(console)
    console.restart()  # sessions live in memory: the next poll is refused
    page.wait(lambda: page.visible("login"), "the sign-in view")
    assert not page.visible("dashboard")
    page.wait_text("login-error", SESSION_ENDED)
    assert page.js("return document.activeElement.id") == "token"
    page.screenshot("session-ended")

    # Typing is about a new token: the words about the last one go.
    page.press("a")
    page.wait_text("login-error", "")
    # A refusal goes the same way: one character less and the browser's own length check has its say.
    submit_token(page, secrets.token_hex(32))
    page.wait_text("login-error", NOT_ACCEPTED)
    page.by_id("token").send_keys(Keys.BACKSPACE)
    page.wait_text("login-error", "")
    assert page.js("return document.getElementById('token').validity.tooShort") is True

    submit_token(page, console.token)
    page.wait(lambda: page.visible("dashboard"), "the dashboard")
    # Signing out on purpose says nothing about an ended session.
    page.click("logout")
    page.wait(lambda: page.visible("login"), "the sign-in view after signing out")
    assert page.text("login-error") == ""
    page.assert_clean(allowed_statuses={401}, unreachable=True)


def test_a_signed_in_reload_draws_no_sign_in_form(console, browser):
    page = browser
    page.sign_in_with_cookie(console)
    page.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": LOGIN_DRAWN_HOOK})
    for _ in range(3):
        page.driver.refresh()
        page.wait(lambda: page.visible("dashboard") and page.text("host-label") == "localhost", "the dashboard")
        assert page.js("return window.__loginDrawn") is False

    # The hook does see the form where it is drawn: after signing out.
    page.click("logout")
    page.wait(lambda: page.visible("login"), "the sign-in view")
    page.driver.refresh()
    page.wait(lambda: page.visible("login"), "the sign-in view after a reload")
    assert page.js("return window.__loginDrawn") is True
    assert not page.visible("dashboard")
    page.assert_clean(allowed_statuses={401})
