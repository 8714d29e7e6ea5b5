"""Creating and editing instances in the console, and what their cards show."""

from selenium.webdriver.common.by import By

from console_browser import LossyRelay, browser, console, make_console  # noqa: F401  (fixtures)

CREATED = "Instance created. Start it when you’re ready, then use its owner code to register the community."
SAVED = "Settings saved. Start the instance to apply them."
CREATE_HELP = ("Ports and private community keys are assigned automatically. The label becomes its initial "
               "community name.")
EDIT_HELP = "Changes apply on the next start. The instance label does not rename the community inside Sarovel."
MARKUP = "<b>Bold</b> & <img src=x> crew"


def fill(page, element_id, value):
    field = page.by_id(element_id)
    field.clear()
    field.send_keys(value)


def set_checked(page, element_id, checked):
    if page.by_id(element_id).is_selected() != checked:
        page.click(element_id)


def form_values(page):
    return page.js("return ['instance-label', 'region', 'memory', 'bandwidth']"
                   ".map((id) => document.getElementById(id).value)"
                   ".concat(['relay', 'autostart'].map((id) => document.getElementById(id).checked))")


def card_texts(page, instance_id):
    return page.js(
        "const card = document.querySelector(`#instances article[data-id=\"${arguments[0]}\"]`);"
        "return {label: card.querySelector('.label').textContent, region: card.querySelector('.region').textContent,"
        " facts: [...card.querySelectorAll('.facts li')].map((li) => li.textContent),"
        " release: card.querySelector('.release').textContent, status: card.querySelector('.chip').textContent,"
        " markup: card.querySelectorAll('.label *').length};", instance_id)


def test_create_and_edit_through_the_settings_dialog(console, browser):
    page = browser
    page.sign_in_with_cookie(console)
    assert page.visible("empty") and page.card_ids() == []
    assert [line for line in page.text("empty").splitlines() if line.strip()][1:] == [
        "Your first community starts here.", "Create an instance and the manager will find available ports for it.",
        "Create instance"]

    page.click("new-instance")
    page.wait(lambda: page.open_dialogs() == ["settings-dialog"], "the settings dialog")
    assert (page.text("settings-title"), page.text("save-settings"), page.text("settings-help")) == (
        "Create an instance", "Create instance", CREATE_HELP)
    assert form_values(page) == ["", "", "2048", "250", True, False]
    assert page.js("return document.activeElement.id") == "instance-label"
    limits = page.js("return ['instance-label', 'region', 'memory', 'bandwidth'].map((id) => {"
                     "const f = document.getElementById(id);"
                     "return [f.required, f.maxLength, f.min, f.max, f.step, f.placeholder]; })")
    assert limits == [[True, 60, "", "", "", "Friday night crew"], [False, 40, "", "", "", "Europe · Germany"],
                      [True, -1, "1024", "16384", "256", ""], [True, -1, "5", "1000", "", ""]]
    page.screenshot("settings-dialog")

    # The browser's own checks hold back a value outside the limits: nothing is sent.
    fill(page, "instance-label", MARKUP)
    fill(page, "memory", "1000")
    page.click("save-settings")
    assert page.open_dialogs() == ["settings-dialog"]
    assert console.api("GET", "/instances").json()["instances"] == []

    fill(page, "memory", "3072")
    set_checked(page, "relay", False)
    set_checked(page, "autostart", True)
    page.click("save-settings")
    page.wait_text("notice", CREATED)
    assert page.open_dialogs() == []
    [record] = console.api("GET", "/instances").json()["instances"]
    bare = record["instance"]
    assert bare["settings"] == {"label": MARKUP, "region": "", "relay_enabled": False, "relay_mbps": 250,
                                "memory_mib": 3072, "autostart": True}
    page.wait(lambda: page.card_ids() == [bare["id"]], "the new card")
    assert card_texts(page, bare["id"]) == {
        "label": MARKUP, "region": "Region not set", "status": "stopped", "markup": 0,
        "facts": ["3072 MiB limit", "Voice relay disabled", "Autostart on"],
        "release": "Release " + bare["release"][:12]}
    assert not page.visible("empty")

    # A second one with the relay on and a region.
    page.click("new-instance")
    page.wait(lambda: page.open_dialogs() == ["settings-dialog"], "the settings dialog again")
    assert form_values(page) == ["", "", "2048", "250", True, False]
    fill(page, "instance-label", "  Friday night crew ")
    fill(page, "region", "Europe · Germany")
    page.click("save-settings")
    page.wait_text("notice", CREATED)
    second = next(r["instance"] for r in console.api("GET", "/instances").json()["instances"]
                  if r["instance"]["id"] != bare["id"])
    assert second["settings"]["label"] == "Friday night crew"
    ports = second["ports"]
    page.wait(lambda: second["id"] in page.card_ids(), "the second card")
    assert card_texts(page, second["id"])["facts"] == [
        "2048 MiB limit", f"Voice {ports['turn']} · UDP {ports['media_start']}–{ports['media_end']}", "Manual start"]
    assert card_texts(page, second["id"])["region"] == "Europe · Germany"

    # Editing fills the dialog from the record and saves with its revision.
    page.card_button(second["id"], "Settings").click()
    page.wait(lambda: page.open_dialogs() == ["settings-dialog"], "the edit dialog")
    assert (page.text("settings-title"), page.text("save-settings"), page.text("settings-help")) == (
        "Instance settings", "Save settings", EDIT_HELP)
    assert form_values(page) == ["Friday night crew", "Europe · Germany", "2048", "250", True, False]
    fill(page, "memory", "4096")
    fill(page, "region", "")
    page.click("save-settings")
    page.wait_text("notice", SAVED)
    edited = console.listed(second["id"])["instance"]
    assert (edited["revision"], edited["settings"]["memory_mib"], edited["settings"]["region"]) == (2, 4096, "")
    page.wait(lambda: card_texts(page, second["id"])["facts"][0] == "4096 MiB limit", "the edited card")
    assert card_texts(page, second["id"])["region"] == "Region not set"

    # A refusal of the host stays in the dialog: a whitespace label passes the browser but not the host.
    page.card_button(second["id"], "Settings").click()
    page.wait(lambda: page.open_dialogs() == ["settings-dialog"], "the edit dialog again")
    fill(page, "instance-label", "   ")
    page.click("save-settings")
    page.wait_text("settings-error", "Invalid instance settings")
    assert page.open_dialogs() == ["settings-dialog"]
    page.press_escape()
    page.wait(lambda: page.open_dialogs() == [], "the dialog to close on Escape")
    # Focus goes back to the button that opened it.
    page.wait(lambda: page.js("return document.activeElement.textContent") == "Settings", "focus on Settings")
    page.assert_clean(allowed_statuses={400})


def test_a_create_whose_answer_was_lost_is_sent_again_with_the_same_request_id(make_console, browser):
    server = make_console(admin_bind="127.0.0.2")
    relay = LossyRelay(server.port, "127.0.0.2", "POST /api/v1/instances ")
    try:
        page = browser
        page.sign_in_with_cookie(server)
        page.click("new-instance")
        page.wait(lambda: page.open_dialogs() == ["settings-dialog"], "the settings dialog")
        fill(page, "instance-label", "Retry club")
        page.click("save-settings")
        page.wait_text("settings-error", "The host returned an unreadable response.")
        assert relay.dropped == 1
        assert page.open_dialogs() == ["settings-dialog"]
        first = server.api("GET", "/instances").json()["instances"]
        assert len(first) == 1  # the host did make it

        page.click("save-settings")
        page.wait_text("notice", CREATED)
        listed = server.api("GET", "/instances").json()["instances"]
        assert [r["instance"]["id"] for r in listed] == [first[0]["instance"]["id"]]
        page.wait(lambda: page.card_ids() == [first[0]["instance"]["id"]], "one card")
        page.assert_clean(allowed_statuses={502})
    finally:
        relay.close()


def test_the_endpoint_is_a_link_only_for_web_addresses(console, browser):
    page = browser
    instance = console.create("Linked")
    page.sign_in_with_cookie(console)
    page.wait(lambda: page.card_ids() == [instance["id"]], "the card")
    link = page.card(instance["id"]).find_element(By.CSS_SELECTOR, "a.endpoint")
    expected = f"http://localhost:{instance['ports']['https']}"
    assert (link.text, link.get_attribute("href"), link.get_attribute("target"), link.get_attribute("rel")) == (
        expected, expected + "/", "_blank", "noopener noreferrer")
    for text in ("javascript:alert(1)", "JavaScript:alert(1)", "data:text/html,x", "not a url"):
        assert page.js("const n = safeLink(arguments[0]); return [n.tagName, n.hasAttribute('href'), n.textContent]",
                       text) == ["SPAN", False, text]
    page.assert_clean()
