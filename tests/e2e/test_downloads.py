"""Downloads in a real window: several downloads of one file name started at
the same moment each keep a file of their own, and a suggested name longer
than the file system allows is shortened and saved."""

import os
import shutil
import unittest

from fake_service import REPORT_SCRIPT, page
from harness import E2ETestCase, wait_until

SIZE = 4 * 1024 * 1024
# Every byte position tells apart a whole file from a mix of two responses.
BODY = bytes(range(256)) * (SIZE // 256)


class Downloads(E2ETestCase):
    def folder(self):
        return os.path.join(self.home.home, "Downloads")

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


if __name__ == "__main__":
    unittest.main()
