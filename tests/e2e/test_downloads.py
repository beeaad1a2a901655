"""Downloads in a real window: several downloads of one file name started at
the same moment each keep a file of their own, a suggested name longer than
the file system allows is shortened and saved, the desktop's own download
folder is used, and with no home folder the folder the web view would choose
on its own is used, under unique names as well."""

import os
import pwd
import shutil
import unittest

from fake_service import REPORT_SCRIPT, page
from harness import E2ETestCase, wait_until

SIZE = 4 * 1024 * 1024
# Every byte position tells apart a whole file from a mix of two responses.
BODY = bytes(range(256)) * (SIZE // 256)


def unknown_uid():
    """A user id the user database does not know: no home folder for it."""
    uid = 54321
    while True:
        try:
            pwd.getpwuid(uid)
        except KeyError:
            return uid
        uid += 1


class Downloads(E2ETestCase):
    download_folder = None  # None: the home folder's "Downloads"

    def folder(self):
        return self.download_folder or os.path.join(self.home.home, "Downloads")

    def name_download_folder(self, line_value, folder):
        """Names the desktop's download folder in user-dirs.dirs, as a
        desktop set up in the user's language does, and makes it."""
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(self.home.config, "user-dirs.dirs"), "w", encoding="utf-8") as f:
            f.write('XDG_DOWNLOAD_DIR="%s"\n' % line_value)
        self.download_folder = folder

    def names(self):
        try:
            return sorted(os.listdir(self.folder()))
        except FileNotFoundError:
            return []

    def sizes(self):
        out = {}
        for n in self.names():
            try:
                out[n] = os.path.getsize(os.path.join(self.folder(), n))
            except OSError:
                pass
        return out

    def serve_attachment(self, filename_header):
        # Spread over a few seconds, so that every download is under way
        # before the first one ends.
        self.service.add_stream("/files/race", BODY, 2.0,
                                headers={"Content-Disposition": "attachment; " + filename_header})

    def test_same_name_downloads_started_together_all_keep_their_file(self):
        self.serve_attachment('filename="race.bin"')
        for count, repeat in ((3, 0), (3, 1), (3, 2), (5, 0), (5, 1), (5, 2)):
            with self.subTest(count=count, repeat=repeat):
                frames = "".join("<iframe src='/files/race?n=%d'></iframe>" % i for i in range(count))
                self.service.add_page("/home", page("Race", frames, REPORT_SCRIPT))
                app = self.start()
                want = {"race.bin": SIZE}
                want.update({"race (%d).bin" % n: SIZE for n in range(2, count + 1)})
                done = wait_until(lambda: self.sizes() == want, 30)
                self.assertTrue(done, "%s\n%s" % (self.sizes(), app.output()))
                for n in want:
                    with open(os.path.join(self.folder(), n), "rb") as f:
                        self.assertEqual(f.read(), BODY, n)
                app.stop()
                shutil.rmtree(self.folder(), ignore_errors=True)

    def test_an_over_long_suggested_name_is_shortened_and_saved(self):
        name = "x" * 4996 + ".bin"
        self.serve_attachment('filename="%s"' % name)
        self.service.add_page("/home", page("Long", "<iframe src='/files/race'></iframe>", REPORT_SCRIPT))
        app = self.start()

        def saved():
            sizes = self.sizes()
            return len(sizes) == 1 and list(sizes.values()) == [SIZE] and sizes
        sizes = wait_until(saved, 30)
        self.assertTrue(sizes, "%s\n%s" % (self.sizes(), app.output()))
        saved_name = next(iter(sizes))
        self.assertTrue(saved_name.startswith("xxxx") and saved_name.endswith(".bin"), saved_name)
        self.assertLess(len(saved_name.encode()), 256)

    def test_downloads_go_to_the_desktops_localized_download_folder(self):
        self.name_download_folder("$HOME/التنزيلات", os.path.join(self.home.home, "التنزيلات"))
        self.serve_attachment('filename="race.bin"')
        self.service.add_page("/home", page("Localized", "<iframe src='/files/race'></iframe>", REPORT_SCRIPT))
        app = self.start()
        done = wait_until(lambda: self.sizes() == {"race.bin": SIZE}, 30)
        self.assertTrue(done, "%s\n%s" % (self.sizes(), app.output()))
        self.assertFalse(os.path.exists(os.path.join(self.home.home, "Downloads")))

    def without_a_home(self, existing=()):
        """Sets up a user with no home folder: a user id the user database
        does not know (and, once started, no HOME), for whom the web view
        still finds the desktop's download folder, named by an absolute path
        in user-dirs.dirs. `existing` names files already there, each holding
        b"mine". Everything of the test's is that user's; returns its id."""
        uid = unknown_uid()
        folder = os.path.join(self.tmp, "saved")
        self.name_download_folder(folder, folder)
        for name in existing:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(b"mine")
        for root, dirs, files in os.walk(self.tmp):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.lchown(name, uid, uid)
        return uid

    def assert_whole(self, names):
        for n in names:
            with open(os.path.join(self.folder(), n), "rb") as f:
                self.assertEqual(f.read(), BODY, n)

    def test_without_a_home_folder_an_existing_file_is_kept_and_the_download_numbered(self):
        uid = self.without_a_home(existing=["race.bin"])
        self.serve_attachment('filename="race.bin"')
        self.service.add_stream("/files/other", BODY, 1.0,
                                headers={"Content-Disposition": 'attachment; filename="other.bin"'})
        frames = "<iframe src='/files/race'></iframe><iframe src='/files/other'></iframe>"
        self.service.add_page("/home", page("Homeless", frames, REPORT_SCRIPT))
        app = self.start(user=(uid, uid), without_home=True)
        want = {"race.bin": 4, "race (2).bin": SIZE, "other.bin": SIZE}
        done = wait_until(lambda: self.sizes() == want, 30)
        self.assertTrue(done, "%s\n%s" % (self.sizes(), app.output()))
        self.assert_whole(["race (2).bin", "other.bin"])
        with open(os.path.join(self.folder(), "race.bin"), "rb") as f:
            self.assertEqual(f.read(), b"mine")

    def test_without_a_home_folder_same_name_downloads_started_together_all_keep_their_file(self):
        uid = self.without_a_home()
        self.serve_attachment('filename="race.bin"')
        frames = "".join("<iframe src='/files/race?n=%d'></iframe>" % i for i in range(4))
        self.service.add_page("/home", page("Homeless race", frames, REPORT_SCRIPT))
        app = self.start(user=(uid, uid), without_home=True)
        want = {"race.bin": SIZE, "race (2).bin": SIZE, "race (3).bin": SIZE, "race (4).bin": SIZE}
        done = wait_until(lambda: self.sizes() == want, 30)
        self.assertTrue(done, "%s\n%s" % (self.sizes(), app.output()))
        self.assert_whole(want)
        # Still all four a moment later: none is taken back.
        wait_until(lambda: self.sizes() != want, 1)
        self.assertEqual(self.sizes(), want)


if __name__ == "__main__":
    unittest.main()
