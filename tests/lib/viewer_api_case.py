"""A test case base for QuendalDiagView against the local stand-in of the
error-reporting server's web API (sentry_api_standin.py).

The stand-in runs for the whole class with the class's token (plainly fake);
every test finds it forgotten and answering as at first (self.api). run_page
runs the viewer with -o into the class's temporary folder, which is removed
at the end, and checks what holds for every run: nothing on standard output,
and the token in neither standard error nor the page.
"""
import os
import shutil
import tempfile
import unittest

import qdt
from sentry_api_standin import SentryApiStandIn


class ViewerApiCase(unittest.TestCase):
    token = "sntrys_SECRET-fake-token"  # "SECRET" is what must never show
    dir_prefix = "qdt-viewer-api-"

    @classmethod
    def setUpClass(cls):
        if not qdt.VIEWER:
            raise unittest.SkipTest("QDT_VIEWER is not set")
        cls.dir = tempfile.mkdtemp(prefix=cls.dir_prefix)
        try:
            cls.api = SentryApiStandIn(token=cls.token).__enter__()
        except BaseException:
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.api.__exit__()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.api.reset()

    def run_page(self, args, env=None):
        """Runs the viewer with -o PAGE and args (the stand-in's settings unless
        env is given); returns (status, standard error as text, the page's text
        or None when it wrote none)."""
        page = os.path.join(self.dir, "page.html")
        if os.path.exists(page):
            os.unlink(page)
        result = qdt.run_viewer(["-o", page] + list(args),
                                env=self.api.client_env() if env is None else env)
        self.assertEqual(result.stdout, b"")
        err = result.stderr.decode("utf-8")
        self.assertNotIn("SECRET", err, "the token is never shown")
        text = None
        if os.path.exists(page):
            with open(page, encoding="utf-8") as f:
                text = f.read()
            self.assertNotIn("SECRET", text, "the token is never shown")
        return result.returncode, err, text
