"""QuendalDiagView finds a report by its ID on the error-reporting server:
against a local stand-in of the server's web API (real HTTPS on loopback with
a throwaway CA, the bearer token checked, the download redirected to storage
on another host name before the bytes). Found, token refused, unknown ID,
redirects to HTTPS only, size and hash checked, server unreachable; the
token never shows anywhere.
"""
import hashlib
import os
import socket
import unittest

import viewer_fixtures
from viewer_api_case import ViewerApiCase

REPORT_ID = "0f1e2d3c4b5a69788796a5b4c3d2e1f0"
TOKEN = "sntrys_SECRET-token-never-shown"


class ViewerLookupTest(ViewerApiCase):
    token = TOKEN
    dir_prefix = "qdt-viewer-lookup-"

    @classmethod
    def setUpClass(cls):
        cls.archive = viewer_fixtures.make_archive([
            ("tracert.json", viewer_fixtures.tracert(
                {"game.example.invalid": [("192.0.2.1", "ipv4", ["10.0.0.1", "*", "*", "*", "*"])]})),
            ("game_logs/Player.log", "looked up by its ID\n")])
        super().setUpClass()

    def view(self, report_id=REPORT_ID, env=None):
        """Runs the viewer on one ID; returns (status, stderr text, page text)."""
        status, err, text = self.run_page([report_id], env=env)
        self.assertIsNotNone(text, "a page is written, also when the report cannot be had")
        return status, err, text

    def test_found_through_a_redirect_to_storage(self):
        self.api.add_report(REPORT_ID, self.archive)
        status, err, page = self.view(REPORT_ID.upper())
        self.assertEqual(status, 0, err)
        self.assertEqual(err, "")
        self.assertIn(REPORT_ID, page)
        self.assertIn("looked up by its ID", page)
        self.assertIn("no answer after hop 1 (10.0.0.1)", page)
        hosts = [(host.split(":")[0], path.split("?")[0], auth)
                 for host, path, auth in self.api.requests]
        base = "/api/0/projects/quendal/diagtool/events/%s/attachments/" % REPORT_ID
        attachment = self.api.reports[REPORT_ID]["listing"][1]["id"]
        self.assertEqual(hosts, [
            ("localhost", base, "Bearer " + TOKEN),
            ("localhost", base + attachment + "/", "Bearer " + TOKEN),
            # Storage on another host gets no token.
            ("127.0.0.1", "/storage/" + attachment, None)])

    def test_token_refused(self):
        self.api.add_report(REPORT_ID, self.archive)
        for refuse, token, shown in ((0, "sntrys_SECRET-wrong", "HTTP 403"), (401, TOKEN, "HTTP 401")):
            self.api.refuse = refuse
            status, err, page = self.view(env=self.api.client_env(token))
            self.assertEqual(status, 1)
            line = "QuendalDiagView: %s: the report could not be fetched: the server refused " \
                   "the token (%s)\n" % (REPORT_ID, shown)
            self.assertEqual(err, line)
            self.assertIn("the server refused the token (%s)" % shown, page)

    def test_unknown_id(self):
        self.api.add_report("ffffffffffffffffffffffffffffffff", self.archive)
        self.api.add_report("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", self.archive, with_archive=False)
        for report_id, said in ((REPORT_ID, "no such report: the server has no event with this ID"),
                                ("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
                                 "no such report: the event has no attachment "
                                 "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee.tar.gz")):
            status, err, page = self.view(report_id)
            self.assertEqual(status, 1)
            self.assertIn(said, err)
            self.assertIn(said, page)

    def test_download_checked_against_the_listing(self):
        for size, sha1 in ((len(self.archive) + 1, None), (None, hashlib.sha1(b"x").hexdigest())):
            self.api.add_report(REPORT_ID, self.archive, listed_size=size, listed_sha1=sha1)
            status, err, page = self.view()
            self.assertEqual(status, 1)
            self.assertIn("the download does not match the listing: %d bytes with SHA-1 %s"
                          % (len(self.archive), hashlib.sha1(self.archive).hexdigest()), err)
            self.assertNotIn("looked up by its ID", page)

    def test_download_stops_at_the_listed_size(self):
        # Storage that streams 64 MiB without a length for a report listed
        # at its real few KiB: the viewer stops at the listed size.
        self.api.add_report(REPORT_ID, self.archive + os.urandom(64 << 20),
                            listed_size=len(self.archive))
        self.api.unsized = True
        status, err, page = self.view()
        self.assertEqual(status, 1)
        self.assertIn("the download does not match the listing: it is larger than the %d bytes "
                      "listed, and was stopped there" % len(self.archive), err)
        self.assertNotIn("looked up by its ID", page)
        self.assertLess(self.api.storage_sent, 16 << 20)

    def test_the_page_links_back_to_the_event(self):
        self.api.add_report(REPORT_ID, self.archive)
        _, _, page = self.view(REPORT_ID.upper())
        link = '<a href="%s/organizations/quendal/projects/diagtool/events/%s/">' % (self.api.client_env()["SENTRY_URL"].rstrip("/"), REPORT_ID)
        self.assertIn(link, page)
        # Also when the report cannot be had: the event may still tell more.
        _, _, page = self.view("ffffffffffffffffffffffffffffffff")
        self.assertIn("/organizations/quendal/projects/diagtool/events/ffffffffffffffffffffffffffffffff/\">", page)
        self.assertEqual(page.count("<a href=\"https://"), 1)

    def test_redirects_go_to_https_only(self):
        self.api.add_report(REPORT_ID, self.archive)
        self.api.redirect = "http"
        status, err, page = self.view()
        self.assertEqual(status, 1)
        self.assertIn("the download failed after HTTP 302", err)
        self.assertNotIn("looked up by its ID", page)
        self.assertFalse(any(path.startswith("/storage/") for _, path, _ in self.api.requests))

    def test_server_unreachable_and_settings_missing(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            closed = probe.getsockname()[1]
        env = dict(self.api.client_env(), SENTRY_URL="https://127.0.0.1:%d" % closed)
        status, err, _ = self.view(env=env)
        self.assertEqual(status, 1)
        self.assertIn("the report could not be fetched: the server cannot be reached: ", err)

        status, err, _ = self.view(env=dict(self.api.client_env(), SENTRY_URL="http://x.invalid"))
        self.assertEqual(status, 1)
        self.assertIn("SENTRY_URL must be an https:// address", err)

        status, err, page = self.view(env={})
        self.assertEqual(status, 1)
        self.assertIn("to look a report up, set SENTRY_URL, SENTRY_ORG, SENTRY_PROJECT and "
                      "SENTRY_AUTH_TOKEN", err)
        self.assertEqual(self.api.requests, [])


if __name__ == "__main__":
    unittest.main()
