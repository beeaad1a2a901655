"""The scheduled update prompt leaves the window usable: while it is open,
the menu opens and Check for Updates starts a second check, whose prompt
opens beside the first; each answers on its own."""

import time
import unittest

from harness import E2ETestCase, answer_dialog, find_update_dialogs, install_program, offer_update, screenshot, wait_until

MANIFEST = "/downloads/desktop/latest.json"


class PromptBesideTheWindow(E2ETestCase):
    window_manager = True

    def test_menu_check_while_the_scheduled_prompt_is_open(self):
        program = install_program(self.tmp)
        offer_update(self.service, self.service.origin + "/downloads/desktop/talvo.tar.gz")
        app = self.start(binary=program)
        self.assertIsNotNone(self.service.wait_request("/home"), app.output())
        first = wait_until(lambda: find_update_dialogs(self.display), 45, 0.5)
        self.assertTrue(first, "no scheduled prompt appeared\n" + app.output())
        self.assertEqual(self.service.count(MANIFEST), 1)

        # F10 opens the first menu; its second item is Check for Updates.
        app.key("F10", "Down", "Down", "Return")
        self.assertTrue(wait_until(lambda: self.service.count(MANIFEST) == 2, 15),
                        "the menu's check did not reach the service while the prompt was open")
        both = wait_until(lambda: len(find_update_dialogs(self.display)) == 2 and find_update_dialogs(self.display),
                          15, 0.3)
        screenshot(self.display, "update-prompt-two")
        self.assertTrue(both, "the second check's prompt did not open beside the first")

        # The first prompt answers while the second stays open.
        self.assertTrue(answer_dialog(self.display, first[0], "Escape"))
        self.assertTrue(wait_until(lambda: len(find_update_dialogs(self.display)) == 1, 10))
        remaining = find_update_dialogs(self.display)
        self.assertTrue(answer_dialog(self.display, remaining[0], "Escape"))
        self.assertTrue(wait_until(lambda: not find_update_dialogs(self.display), 10))
        time.sleep(0.5)
        self.assertIsNone(app.proc.poll(), "declining the prompts ended the program")


if __name__ == "__main__":
    unittest.main()
