"""QuendalDiagView --search: the error-reporting server's events query,
followed page by page through its Link header (the stand-in pages one event
at a time), each report fetched as the lookup by ID fetches it, and one page
that compares them newest first with a link to each event. A refused token
and a query that matches nothing say so in one line and write no page.
"""
import re
import unittest
import urllib.parse

import qdt
import viewer_fixtures
from viewer_api_case import ViewerApiCase

TOKEN = "sntrys_SECRET-search-token"
IDS = ["a%031x" % n for n in (1, 2, 3, 4, 5)]


def lossy(router, percent):
    """A report whose path loses packets from hop 2 (router) on."""
    return viewer_fixtures.make_archive([
        ("tracert.json", viewer_fixtures.quality_tracert(
            "eu1.example.invalid", "192.0.2.10",
            [("192.168.1.1", 20, 20), (router, 20, 17), ("192.0.2.10", 20, 17)],
            verdict={"kind": "loss", "from_hop": 2, "loss_percent": percent,
                     "text": "Loss from hop 2."},
            series=[20.0, None, 22.5, 19.0])),
        ("system.json", '{"started": "2026-12-18T08:00:00Z"}')])


class ViewerSearchTest(ViewerApiCase):
    token = TOKEN
    dir_prefix = "qdt-viewer-search-"

    def setUp(self):
        super().setUp()
        # Added out of order: the server sorts them, newest first.
        self.api.add_event(IDS[1], "2026-12-18T09:00:00Z", {"net.verdict": "loss"},
                           lossy("10.0.8.2", 15.0))
        self.api.add_event(IDS[0], "2026-12-18T10:00:00Z", {"net.verdict": "loss"},
                           lossy("10.0.8.2", 12.5))
        self.api.add_event(IDS[2], "2026-12-18T08:00:00Z", {"net.verdict": "loss"},
                           lossy("10.0.9.9", 30.0))
        self.api.add_event(IDS[3], "2026-12-18T11:00:00Z", {"net.verdict": "ok"},
                           lossy("10.0.7.7", 1.0))

    def search(self, *args, env=None):
        """Runs --search; returns (status, stderr lines, page text or None)."""
        status, err, text = self.run_page(["--search"] + list(args), env=env)
        return status, err.splitlines(), text

    def test_pages_are_followed_and_reports_compared_newest_first(self):
        status, err, page = self.search("net.verdict:loss", "--since", "48h")
        self.assertEqual(status, 0, err)
        # One page per event, then the last one says there is no more.
        self.assertEqual(len(self.api.queries), 3)
        for i, params in enumerate(self.api.queries):
            self.assertEqual(params["field"], ["id", "timestamp"])
            self.assertEqual(params["query"], ["project:diagtool net.verdict:loss"])
            self.assertEqual(params["statsPeriod"], ["48h"])
            self.assertEqual(params["per_page"], ["100"])
            self.assertEqual(params["sort"], ["-timestamp"])
            self.assertEqual(params.get("cursor"), None if i == 0 else ["0:%d:0" % i])
        for host, path, auth in self.api.requests:
            if host.startswith("localhost"):
                self.assertEqual(auth, "Bearer " + TOKEN)
        # Progress on standard error, one line per page and per report.
        self.assertIn("QuendalDiagView: searching: 3 reports found", err)
        done = [line for line in err if re.match(r"QuendalDiagView: \[\d/3\] ", line)]
        self.assertEqual(sorted(line[-32:] for line in done), sorted(IDS[:3]))
        self.assertEqual(sorted(line[:22] for line in done),
                         ["QuendalDiagView: [%d/3]" % n for n in (1, 2, 3)])
        # Newest first, each with its event on the server.
        order = [page.index(i) for i in (IDS[0], IDS[1], IDS[2])]
        self.assertEqual(order, sorted(order))
        self.assertNotIn(IDS[3], page)
        for event_id in IDS[:3]:
            self.assertIn('<a href="%s/organizations/quendal/projects/diagtool/events/%s/"'
                          % (self.api.url, event_id), page)
        # Where loss starts, counted across the reports.
        starts = page[page.index("Where loss starts"):]
        self.assertRegex(starts, r"10\.0\.8\.2</td><td class=\"n\">2</td><td class=\"n\">2 of 3")
        self.assertRegex(starts, r"10\.0\.9\.9</td><td class=\"n\">1</td><td class=\"n\">1 of 3")
        self.assertIn("loss from hop 2: 12.5 % of probes lost", page)

    def test_max_stops_the_paging(self):
        status, err, page = self.search("net.verdict:loss", "--max", "2")
        self.assertEqual(status, 0, err)
        self.assertEqual(len(self.api.queries), 2)
        self.assertEqual(self.api.queries[0]["per_page"], ["2"])
        self.assertEqual(self.api.queries[0]["statsPeriod"], ["24h"])
        self.assertIn(IDS[1], page)
        self.assertNotIn(IDS[2], page)

    def test_a_report_that_cannot_be_fetched_is_named(self):
        self.api.add_event(IDS[4], "2026-12-18T07:00:00Z", {"net.verdict": "loss"})
        status, err, page = self.search("net.verdict:loss")
        self.assertEqual(status, 1, err)
        # Fetched a few at a time: the lines come in the order the fetches end.
        self.assertEqual([re.sub(r"\[\d/4\]", "[n/4]", line) for line in err if IDS[4] in line],
                         ["QuendalDiagView: [n/4] %s: the report could not be fetched: no such "
                          "report: the server has no event with this ID" % IDS[4]])
        self.assertIn("not whole", page)

    def test_wrong_token_and_no_match_say_so_in_one_line(self):
        status, err, page = self.search("net.verdict:loss",
                                        env=self.api.client_env(token="sntrys_SECRET-other"))
        self.assertEqual((status, page), (69, None))
        self.assertEqual(err, ["QuendalDiagView: the search failed: the server refused the "
                               "token (HTTP 403)"])
        status, err, page = self.search("net.verdict:unreachable")
        self.assertEqual((status, page), (2, None))
        self.assertEqual(err[-1], "QuendalDiagView: no report matches net.verdict:unreachable "
                                  "in the last 24h")
        self.assertEqual(len([line for line in err if "no report matches" in line]), 1)
        # No settings: the lookup's sentence.
        status, err, page = self.search("net.verdict:loss", env={"SENTRY_URL": ""})
        self.assertEqual((status, page), (69, None))
        self.assertEqual(err, ["QuendalDiagView: to look a report up, set SENTRY_URL, "
                               "SENTRY_ORG, SENTRY_PROJECT and SENTRY_AUTH_TOKEN"])

    def test_usage(self):
        for args in (["--search", "x", "--since", "0h"], ["--search", "x", "--since", "24y"],
                     ["--search", "x", "--max", "0"], ["--search", "x", "--max", "1001"],
                     ["--search", "x", IDS[0]], ["--since", "24h", IDS[0]],
                     ["--search", "x", "--search", "y"], ["--search"]):
            result = qdt.run_viewer(args, env=self.api.client_env())
            self.assertEqual(result.returncode, 64, args)
            self.assertIn(b"usage:", result.stderr)
        self.assertEqual(self.api.queries, [])


if __name__ == "__main__":
    unittest.main()
