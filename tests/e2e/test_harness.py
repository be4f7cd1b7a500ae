"""The harness itself: the store window starts under WebDriver, shows the loopback catalogue and every
process the session started is gone after it closes."""

import unittest

from nembra_e2e import E2ETestCase, live_group_members


class Harness(E2ETestCase):
    def test_store_window_shows_the_loopback_catalogue_and_the_session_cleans_up(self):
        app = self.run_session()
        app.wait_text("Nembra Store")
        app.wait_css(".tool-grid .tool-card")
        self.assertEqual(len(app.driver.window_handles), 1)
        self.assertGreater(app.server.hits().get("GET /api/v1/tools", 0), 0)
        groups = [app._webdriver.proc.pid, app.server._group.proc.pid, app._xvfb.proc.pid]
        app.close()
        for pgid in groups:
            self.assertEqual(live_group_members(pgid), [], f"process group {pgid} outlived the session")


if __name__ == "__main__":
    unittest.main()
