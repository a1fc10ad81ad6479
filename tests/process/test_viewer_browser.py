"""The viewer's pages in a real headless Chromium (through Selenium): a report
the program made shows its verdicts, hop tables and logs with no browser
error and no Content-Security-Policy violation; a hostile report shows every
crafted text as text and adds no element, attribute or running script.

The pages are judged by their DOM (WebDriver's element commands and the page
source) and the browser log, where CSP violations show up; never by a script
of our own, which WebDriver would run outside the page's policy. The last
test shows that these checks catch an injection when there is one.
"""
import html.parser
import json
import os
import re
import time
import unittest

import qdt
import viewer_browser
import viewer_fixtures
from services_case import ServicesCase

ELEMENTS = {"html", "head", "meta", "title", "style", "body", "header", "main", "section", "h1",
            "h2", "h3", "h4", "h5", "p", "b", "br", "ul", "li", "div", "span", "i", "table",
            "thead", "tbody", "tr", "th", "td", "details", "summary", "pre", "a", "svg", "rect",
            "line", "circle"}
ATTRIBUTES = {"lang", "http-equiv", "content", "charset", "name", "class", "id", "href", "open",
              "width", "height", "viewbox", "x", "y", "x1", "y1", "x2", "y2", "cx", "cy", "r",
              "fill", "stroke", "stroke-width"}
# The chart's attributes that hold numbers: whole ones, within its drawing.
CHART_NUMBERS = {"x", "y", "x1", "y1", "x2", "y2", "cx", "cy", "r", "width", "height",
                 "stroke-width"}


class _Inventory(html.parser.HTMLParser):
    """Every element and attribute of a serialised DOM."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.elements = []

    def handle_starttag(self, tag, attrs):
        self.elements.append((tag, attrs))


def dom_problems(browser):
    """What in the page's DOM the page does not make itself."""
    inventory = _Inventory()
    inventory.feed(browser.driver.page_source)
    problems = []
    for tag, attrs in inventory.elements:
        if tag not in ELEMENTS:
            problems.append("element %s" % tag)
        for name, value in attrs:
            if name not in ATTRIBUTES or name.startswith("on"):
                problems.append("attribute %s=%r on %s" % (name, value, tag))
            elif name == "href" and not re.fullmatch(r"#report-\d+|#r\d+-l\d+-n\d+", value or ""):
                problems.append("link to %r" % value)
            elif name in CHART_NUMBERS and not re.fullmatch(r"\d{1,4}", value or ""):
                problems.append("attribute %s=%r on %s is not a number of the page" %
                                (name, value, tag))
    if [tag for tag, _ in inventory.elements].count("style") != 1:
        problems.append("a style element besides the page's own")
    return problems


def console_problems(browser):
    """Browser log entries: errors, warnings and CSP reports alike."""
    return ["%s %s" % (entry.get("level"), entry.get("message"))
            for entry in browser.console()]


def text_of(browser, selector):
    from selenium.webdriver.common.by import By
    return [element.get_attribute("textContent")
            for element in browser.driver.find_elements(By.CSS_SELECTOR, selector)]


class ViewerBrowserTest(ServicesCase):
    root_prefix = "qdt-viewer-browser-"

    @classmethod
    def setUpClass(cls):
        missing = viewer_browser.available()
        if missing:
            raise unittest.SkipTest(missing)
        if not qdt.VIEWER:
            raise unittest.SkipTest("QDT_VIEWER is not set")
        super().setUpClass()
        cls.browser = viewer_browser.ViewerBrowser()
        try:
            cls.browser.__enter__()
        except BaseException:
            super().tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.browser.console()  # what an earlier page left in the log

    def view(self, name, reports):
        page = os.path.join(self.root, name)
        result = qdt.run_viewer(["-o", page] + reports)
        return result, page

    def hostile_page(self, name):
        """The page of the hostile report; returns (viewer result, page path, its texts)."""
        envelope, texts = viewer_fixtures.hostile_report()
        path = os.path.join(self.root, name + ".envelope")
        with open(path, "wb") as f:
            f.write(envelope)
        result, page = self.view(name + ".html", [path])
        return result, page, texts

    def test_report_of_the_program_shows_verdicts_hops_and_logs_cleanly(self):
        archive, envelope, _ = self.program_reports(self.root)
        result, page = self.view("program.html", [archive, envelope])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.browser.open(page)
        self.assertEqual(console_problems(self.browser), [])
        self.assertEqual(dom_problems(self.browser), [])
        self.assertEqual(self.browser.driver.title, "Diagnostics reports: 2")

        verdicts = text_of(self.browser, "summary.verdict, p.verdict")
        self.assertTrue(verdicts)
        # The program's own verdict adds what the sampling window found.
        self.assertTrue(any(re.search(r": reached in 1 hop, \d+ ms, no loss that carries on$", v)
                            for v in verdicts), verdicts)
        hops = text_of(self.browser, "table.hops tbody tr")
        self.assertTrue(hops)
        self.assertTrue(all(re.match(r"\d+", row) for row in hops), hops[:3])
        logs = "".join(text_of(self.browser, "pre.log"))
        self.assertIn("newer game log", logs)
        self.assertIn("zudiag_fetch_public_ips(): stop", logs)
        summaries = text_of(self.browser, "details > summary")
        self.assertTrue(any(s.startswith("game_logs/Player.log (game log") for s in summaries))
        self.assertEqual(len(text_of(self.browser, "section.report")), 2)
        self.assertEqual(len(text_of(self.browser, "section.comparison")), 1)

    def test_hostile_report_shows_every_text_as_text(self):
        result, page, texts = self.hostile_page("hostile")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.browser.open(page)
        self.assertEqual(console_problems(self.browser), [])
        self.assertEqual(dom_problems(self.browser), [])
        body = text_of(self.browser, "body")[0]
        for text in texts:
            self.assertIn(viewer_fixtures.visible(text), body)
        for raw in ("\x1b", "\u202e", "\x07"):
            self.assertNotIn(raw, body)
        self.assertEqual(self.browser.driver.title,
                         "Diagnostics report " + viewer_fixtures.hostile(0))

    def test_path_quality_shows_a_chart_inside_its_box(self):
        hostile = viewer_fixtures.hostile(3)
        tracert = viewer_fixtures.quality_tracert(
            "eu1.example.invalid", "192.0.2.10",
            [("192.168.1.1", 20, 20), ("10.0.1.1", 20, 10, True), (hostile, 20, 17),
             ("192.0.2.10", 20, 17)],
            verdict={"kind": "loss", "from_hop": 3, "loss_percent": 15,
                     "loss_ci95": [5.5, 35], "text": viewer_fixtures.hostile(4)},
            series=[12.0, None, 14.5, 1e300, -5, "<x>", 30.0, 11.0, 13.0])
        path = os.path.join(self.root, "quality.tar.gz")
        with open(path, "wb") as f:
            f.write(viewer_fixtures.make_archive([("tracert.json", tracert)]))
        result, page = self.view("quality.html", [path])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.browser.open(page)
        self.assertEqual(console_problems(self.browser), [])
        self.assertEqual(dom_problems(self.browser), [])
        body = text_of(self.browser, "body")[0]
        for text in (hostile, viewer_fixtures.hostile(4)):
            self.assertIn(viewer_fixtures.visible(text), body)
        self.assertIn("192.0.2.10: loss from hop 3: 15 % of probes lost (95 %: 5.5 to 35 %)",
                      text_of(self.browser, "summary.verdict"))
        self.assertIn("limits its own answers", body)
        from selenium.webdriver.common.by import By
        charts = self.browser.driver.find_elements(By.CSS_SELECTOR, "svg.series")
        self.assertEqual(len(charts), 1)
        box = charts[0].rect
        self.assertEqual((round(box["width"]), round(box["height"])), (480, 110))
        drawn = charts[0].find_elements(By.CSS_SELECTOR, "line, circle, rect")
        # 30 -> 11 -> 13: two lines; 12 and 14.5 alone: dots; four marks; the frame.
        self.assertEqual(len(drawn), 2 + 2 + 4 + 1)
        for element in drawn:
            rect = element.rect
            self.assertGreaterEqual(rect["x"], box["x"] - 2, element.get_attribute("outerHTML"))
            self.assertGreaterEqual(rect["y"], box["y"] - 2, element.get_attribute("outerHTML"))
            self.assertLessEqual(rect["x"] + rect["width"], box["x"] + box["width"] + 2)
            self.assertLessEqual(rect["y"] + rect["height"], box["y"] + box["height"] + 2)

    def page_of(self, name, data):
        """Writes a report and opens its page; returns the viewer's result."""
        path = os.path.join(self.root, name + ".report")
        with open(path, "wb") as f:
            f.write(data)
        result, page = self.view(name + ".html", [path])
        started = time.monotonic()
        self.browser.open(page)
        self.opened_in = time.monotonic() - started
        self.assertEqual(console_problems(self.browser), [])
        self.assertEqual(dom_problems(self.browser), [])
        return result

    def right_edges(self):
        """How far right the page's tables, preformatted texts, headings and
        list items reach, in CSS pixels."""
        from selenium.webdriver.common.by import By
        elements = self.browser.driver.find_elements(
            By.CSS_SELECTOR, "main table, main pre, main h4, main li, main p")
        return [e.rect["x"] + e.rect["width"] for e in elements]

    def test_long_values_and_runs_of_marks_wrap_within_the_window(self):
        self.page_of("wide", viewer_fixtures.wide_facts())
        edges = self.right_edges()
        self.assertTrue(edges)
        self.assertLessEqual(max(edges), self.browser.width)

    def test_invisible_characters_are_marked_so_names_differ(self):
        self.page_of("invisible", viewer_fixtures.invisible_report())
        hosts = text_of(self.browser, "h4")
        self.assertEqual(len(hosts), len(viewer_fixtures.INVISIBLE_HOSTS))
        self.assertEqual(len(set(hosts)), len(hosts), hosts)
        body = text_of(self.browser, "body")[0]
        for mark in ("U+00AD", "U+3164", "U+0600", "U+1D173"):
            self.assertIn(mark, body)
        for raw in ("\u00ad", "\u3164", "\u0600", "\U0001d173"):
            self.assertNotIn(raw, body)
        # Every format character Python knows of is marked (one host each).
        import unicodedata
        formats = [c for c in map(chr, range(0x110000)) if unicodedata.category(c) == "Cf"]
        formats += ["\u115f", "\u1160", "\u3164", "\uffa0"]
        name = "".join("x%sx" % c for c in formats)
        path = os.path.join(self.root, "formats.tar.gz")
        with open(path, "wb") as f:
            f.write(viewer_fixtures.make_archive([("system.json", json.dumps({"os": name}))]))
        result, page = self.view("formats.html", [path])
        with open(page, encoding="utf-8") as f:
            text = f.read()
        for c in formats:
            self.assertNotIn("x%sx" % c, text, "U+%04X is not marked" % ord(c))

    def test_floods_open_quickly(self):
        # 999 logs of 256 KiB each: the page used to take minutes to open.
        for name, data in (("text-logs", viewer_fixtures.flood_logs(fill=b"<")),
                           ("hosts", viewer_fixtures.flood_hosts())):
            with self.subTest(name):
                result = self.page_of(name, data)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertLess(self.opened_in, 20)

    def test_tampering_numbers_and_log_errors_are_plain_to_see(self):
        archive = viewer_fixtures.tampered_archive()
        self.page_of("tampered", archive)
        banner = text_of(self.browser, "section.report > div.tamper")
        self.assertEqual(len(banner), 1)
        self.assertIn("6 members that the program never writes", banner[0])
        self.assertIn("/home/support/.ssh/id_rsa", banner[0])

        self.page_of("numbers", viewer_fixtures.bad_numbers_report())
        from selenium.webdriver.common.by import By
        rows = text_of(self.browser, "table.hops tbody tr")
        self.assertIn("invalid: 1e+300", rows[0])
        self.assertIn("invalid: \"<style>\"", rows[1])
        # The real 20 ms hops get the full bar; nothing crushes them.
        bars = [e.get_attribute("width")
                for e in self.browser.driver.find_elements(By.CSS_SELECTOR, "table.hops rect")]
        self.assertEqual(bars, ["160", "160"])
        self.assertIn("The hop numbers are not 1, 2, 3", text_of(self.browser, "div.route")[0])

        log = "".join("line %d\n" % i for i in range(1, 400)) + "12:00 [ERROR] lost the server\n"
        self.page_of("errors", viewer_fixtures.make_archive([("game_logs/Player.log", log)]))
        links = self.browser.driver.find_elements(By.CSS_SELECTOR, "td a")
        self.assertEqual([a.text for a in links], ["400"])
        line = self.browser.driver.find_element(By.CSS_SELECTOR, "pre.log span.error")
        folded = self.browser.driver.find_element(By.XPATH, "//details[.//pre[@class='log']]")
        self.assertIsNone(folded.get_attribute("open"), "the log starts folded")
        links[0].click()
        self.assertIsNotNone(folded.get_attribute("open"), "the link opens the log")
        self.assertTrue(line.is_displayed())
        self.assertIn("[ERROR] lost the server", line.text)

    def test_the_checks_catch_an_injection(self):
        _, page, _ = self.hostile_page("injected")
        with open(page, encoding="utf-8") as f:
            text = f.read()
        # What an escaping fault would let through, put in by hand.
        text = text.replace("<main>", "<main><img src=x onerror=\"document.title='pwned'\">"
                                      "<script>document.title='pwned'</script>", 1)
        with open(page, "w", encoding="utf-8") as f:
            f.write(text)
        self.browser.open(page)
        problems = console_problems(self.browser)
        self.assertTrue(any("Content Security Policy" in p for p in problems), problems)
        self.assertTrue(any("script" in p for p in dom_problems(self.browser)))
        self.assertNotEqual(self.browser.driver.title, "pwned", "the policy stops the script")


if __name__ == "__main__":
    unittest.main()
