"""The store window's page structure: each tab puts its nodes straight into the content area, the stylesheet
is one style element admitted by the page's policy, and the status line stays across tabs. Screenshots of
every tab, light and dark, and of a tool window."""

import unittest

from selenium.webdriver.common.by import By

from nembra_e2e import E2ETestCase, NembraSession
import test_store  # its Store class as a module member, so this module does not run the store's tests again

# Not the store test's tool: that test counts the processes of its tool's window, whichever test started them.
TOOL_ID = "calculatrice"
TOOL_NAME = "Calculatrice"

# Each tab's label, its screenshot name and what it places directly in `.content`.
TABS = [
    ("Store", "store", ["section.store-hero", "form.search", "div.filters", "div.tool-grid"]),
    ("Bibliothèque", "library", ["h1", "p.subtitle", "div.tool-grid"]),
    ("Mises à jour", "updates", ["h1", "section.tool-card", "button"]),
    ("Compte", "account", ["h1", "p.muted"]),
    ("Nembra IA", "assistant", ["div.ai-view"]),
    ("Workflows", "workflows", ["h1", "textarea#desktop-workflow-json", "button", "ul"]),
]
WRAPPERS = ".store-view, .library-view, .updates-view, .account-view, .workflow-view, nembra-style"

STYLES = """
const styles = [...document.querySelectorAll('style')];
return {count: styles.length, first: styles.length ? styles[0].textContent.length : 0,
        inStore: styles.length ? styles[0].parentElement.classList.contains('nembra-store') : false,
        contentWidth: getComputedStyle(document.querySelector('.content')).maxWidth};
"""


class Structure(E2ETestCase):
    def walk_tabs(self, app: NembraSession, theme: str) -> None:
        for label, name, children in TABS:
            app.click_button(label, within="nav")
            for selector in children:
                app.wait_css(f".content > {selector}", visible=False)
            self.assertEqual(app.driver.find_elements(By.CSS_SELECTOR, WRAPPERS), [], label)
            app.screenshot(f"tab-{name}-{theme}")

    def check_stylesheet(self, app: NembraSession) -> None:
        styles = app.script(STYLES)
        self.assertEqual(styles["count"], 1)
        self.assertGreater(styles["first"], 20000)  # the store stylesheet, whole
        self.assertTrue(styles["inStore"])
        self.assertEqual(styles["contentWidth"], "1180px")  # and its rules apply

    def test_tabs_draw_into_the_content_area_light(self):
        app = self.run_session()
        app.wait_css(".content > .tool-grid .tool-card")
        self.check_stylesheet(app)
        self.walk_tabs(app, "light")

        # An outcome on the status line stays when the user goes to another tab.
        app.click_button("Mises à jour", within="nav")
        app.click_button("Rechercher les mises à jour", within=".content")
        outcome = app.wait_css(".content > p.message", visible=False).get_attribute("textContent")
        self.assertTrue(outcome)
        app.click_button("Store", within="nav")
        app.wait_css(".content > form.search")
        self.assertEqual(app.wait_css(".content > p.message", visible=False).get_attribute("textContent"), outcome)

    def test_tabs_draw_into_the_content_area_dark(self):
        app = self.run_session(dark=True)
        app.wait_css(".content > .tool-grid .tool-card")
        self.check_stylesheet(app)
        self.walk_tabs(app, "dark")

    def test_tool_window_uses_the_store_stylesheet(self):
        app = self.run_session()
        test_store.Store.search(self, app, "Calculatrice")
        test_store.Store.open_sheet(self, app, TOOL_NAME)
        test_store.Store.install_from_sheet(self, app)
        store_sheet = app.script("return document.querySelector('style').textContent;")
        app.args = ["--tool", TOOL_ID]
        app.restart_program()
        app.wait_css(".tool-window .content .nembra-tool", timeout=test_store.SLOW, visible=False)
        app.wait_css(".n-loader.is-done", timeout=test_store.SLOW, visible=False)
        # The window's first style element holds the store's stylesheet, whole; the session adds its own.
        self.assertEqual(app.script("return document.querySelector('style').textContent;"), store_sheet)
        # The ready output is put away as in the store's inline session.
        self.assertEqual(app.script(
            "const o = document.querySelector('output[data-result=ready]');"
            "return o ? getComputedStyle(o).width : null;"), "1px")
        app.screenshot("tool-window-light")


if __name__ == "__main__":
    unittest.main()
