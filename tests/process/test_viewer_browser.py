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
# The colours of the page's classes, as the browser computes them.
COLOURS = {"bad": "rgba(198, 40, 40, 1)", "mid": "rgba(230, 81, 0, 1)",
           "ok": "rgba(46, 125, 50, 1)", "none": "rgba(119, 119, 119, 1)"}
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

    def write_report(self, name, data):
        """Writes data to the file name in the test's folder; returns its path."""
        path = os.path.join(self.root, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def view(self, name, reports):
        page = os.path.join(self.root, name)
        result = qdt.run_viewer(["-o", page] + reports)
        return result, page

    def hostile_page(self, name):
        """The page of the hostile report; returns (viewer result, page path, its texts)."""
        envelope, texts = viewer_fixtures.hostile_report()
        path = self.write_report(name + ".envelope", envelope)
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
        path = self.write_report("quality.tar.gz",
                                 viewer_fixtures.make_archive([("tracert.json", tracert)]))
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

    def test_paths_lead_with_what_is_wrong(self):
        from selenium.webdriver.common.by import By
        archive, names = viewer_fixtures.problems_report()
        self.page_of("problems", archive)
        driver = self.browser.driver

        # The summary's Paths row: each problem counted over the servers, worst
        # kind first, in its colour; then the reach; then the name that did not
        # resolve, with its region.
        cell = driver.find_element(By.XPATH, "//tr[th='Paths']/td")
        lines = [(span.text, span.value_of_css_property("color"))
                 for span in cell.find_elements(By.XPATH, "./span")]
        self.assertEqual(lines, [
            ("15 of 40 servers: loss from hop 8 (10.90.8.2) — game-l01.example.invalid, "
             "game-l02.example.invalid, game-l03.example.invalid and 12 more", COLOURS["bad"]),
            ("15 of 40 servers: delay spikes from hop 6 (10.90.6.2) — "
             "game-s01.example.invalid, game-s02.example.invalid, game-s03.example.invalid and "
             "12 more", COLOURS["mid"]),
            ("40 of 40 servers reached", COLOURS["ok"]),
            ("1 host name did not resolve", COLOURS["bad"]),
            ("game-u01.example.invalid (region eu-north, ExampleHost North, game server): did not "
             "resolve (Name or service not known)", COLOURS["bad"])])
        ticket = driver.find_element(By.CSS_SELECTOR, "pre.ticket").get_attribute("textContent")
        self.assertIn("\nPaths:\n  15 of 40 servers: loss from hop 8 (10.90.8.2) — ", ticket)
        self.assertIn("\n  10 servers with no loss and no delay spikes: game-c01.example.invalid, ",
                      ticket)

        # The paths: the most loss first, then the largest spikes, the clean
        # servers folded into one closed line that opens on a click.
        listed = [h.text.split(" (")[0] for h in driver.find_elements(
            By.XPATH, "//h3[.='Network paths']/following-sibling::div[@class='host']/h4")]
        self.assertEqual(listed, ["Host names that did not resolve"] + names["lossy"] +
                         names["spikes"])
        self.assertIn("region eu-north", driver.find_element(
            By.XPATH, "//h4[.='Host names that did not resolve']/following-sibling::ul/li").text)
        fold = driver.find_element(By.XPATH, "//h3[.='Network paths']/following-sibling::details")
        summary = fold.find_element(By.XPATH, "./summary")
        self.assertEqual(summary.text, "10 servers with no loss and no delay spikes: " +
                         ", ".join(names["clean"][:8]) + " and 2 more")
        self.assertEqual(summary.value_of_css_property("color"), COLOURS["ok"])
        self.assertIsNone(fold.get_attribute("open"), "the clean servers start folded")
        clean = fold.find_elements(By.XPATH, "./div[@class='host']/h4")
        self.assertEqual([h.get_attribute("textContent").split(" (")[0] for h in clean],
                         names["clean"])
        # WebDriver's text is the text the browser renders: none while folded.
        self.assertEqual([h.text for h in clean], [""] * len(clean))
        summary.click()
        self.assertIsNotNone(fold.get_attribute("open"))
        self.assertEqual([h.text.split(" (")[0] for h in clean], names["clean"])

        # A lagging server: its line in orange, open, its chart's spike seconds
        # marked orange inside the chart; a lossy one's red marks, no orange.
        route = driver.find_element(By.XPATH, "//div[@class='host'][h4[starts-with(., '%s')]]"
                                              "//div[@class='route']" % names["spikes"][0])
        verdict = route.find_element(By.CSS_SELECTOR, "summary.verdict")
        self.assertEqual(verdict.value_of_css_property("color"), COLOURS["mid"])
        self.assertTrue(verdict.text.startswith("198.51.100."), verdict.text)
        self.assertIn(": delay spikes from hop 6: 20 of 100 replies more than 50 ms above the "
                      "median of 30.0 ms", verdict.text)
        chart = route.find_element(By.CSS_SELECTOR, "svg.series")
        box = chart.rect
        marks = chart.find_elements(By.CSS_SELECTOR, "[fill='#e65100']")
        self.assertEqual(len(marks), 2 * len(viewer_fixtures.SPIKE_SECONDS))
        for mark in marks:
            self.assertTrue(mark.is_displayed())
            rect = mark.rect
            self.assertGreaterEqual(rect["x"], box["x"] - 2)
            self.assertLessEqual(rect["y"] + rect["height"], box["y"] + box["height"] + 2)
        self.assertIn("orange: %d seconds more than 50 ms above the median"
                      % len(viewer_fixtures.SPIKE_SECONDS),
                      route.find_element(By.CSS_SELECTOR, "p.note").text)
        lossy = driver.find_element(By.XPATH, "//div[@class='host'][h4[starts-with(., '%s')]]"
                                    % names["lossy"][0]).find_element(By.CSS_SELECTOR,
                                                                      "svg.series")
        self.assertEqual(lossy.find_elements(By.CSS_SELECTOR, "[fill='#e65100']"), [])
        self.assertTrue(lossy.find_elements(By.CSS_SELECTOR, "[fill='#c62828']"))

    def page_of(self, name, data):
        """Writes a report and opens its page; returns the viewer's result."""
        path = self.write_report(name + ".report", data)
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
        path = self.write_report(
            "formats.tar.gz",
            viewer_fixtures.make_archive([("system.json", json.dumps({"os": name}))]))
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

    def test_latency_under_load_shows_the_grade_first_and_counts_the_grades(self):
        from selenium.webdriver.common.by import By
        loads = [viewer_fixtures.busy_load(),
                 viewer_fixtures.busy_load("A", (10.3, 10.1)),
                 viewer_fixtures.busy_load("C", (150.0, 80.0), first_hop_rise=140.0),
                 {"download": {"bytes": 0, "error": "The download address answered with HTTP 404."},
                  "error": "The download address answered with HTTP 404.", "probes": []},
                 None]
        reports = []
        for i, load in enumerate(loads):
            reports.append(self.write_report(
                "load-%d.tar.gz" % i,
                viewer_fixtures.load_report(load) if load is not None else
                viewer_fixtures.make_archive([("tracert.json", viewer_fixtures.tracert({}))])))
        result, page = self.view("load.html", reports)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.browser.open(page)
        self.assertEqual(console_problems(self.browser), [])
        self.assertEqual(dom_problems(self.browser), [])
        driver = self.browser.driver

        # The comparison counts the grades, each coloured, and lists their reports.
        counts = driver.find_element(By.XPATH, "//section[@class='comparison']"
                                               "/h3[.='Latency under load']/following-sibling::p[1]")
        self.assertEqual(counts.text, "Latency under load: 1 F, 1 C, 1 A, 1 not graded, "
                                      "1 not asked for.")
        self.assertEqual([span.value_of_css_property("color")
                          for span in counts.find_elements(By.TAG_NAME, "span")],
                         [COLOURS[s] for s in ("bad", "mid", "ok", "none", "none")])
        rows = counts.find_elements(By.XPATH, "following-sibling::table[1]/tbody/tr")
        self.assertEqual([[td.text for td in row.find_elements(By.TAG_NAME, "td")][::2]
                          for row in rows],
                         [["F", "1 of 5"], ["C", "1 of 5"], ["A", "1 of 5"],
                          ["not graded", "1 of 5"], ["not asked for", "1 of 5"]])
        self.assertEqual([a.text for a in rows[1].find_elements(By.TAG_NAME, "a")], ["3"])

        # Each report: the grade first, in words and its colour, in the summary
        # and at the head of its section, and in the ticket.
        expected = [("bad", "grade F — a busy line adds about 531 ms (unplayable while "
                            "anything loads the line)"),
                    ("ok", "grade A — a busy line adds about 10 ms (hardly noticed)"),
                    ("mid", "grade C — a busy line adds about 150 ms (lag whenever the line is "
                            "busy)"),
                    ("none", "not graded")]
        for number, (style, line) in enumerate(expected, start=1):
            section = "//section[@id='report-%d']" % number
            cell = driver.find_element(By.XPATH, section + "//tr[th='Latency under load']/td")
            self.assertTrue(cell.text.startswith(line), cell.text)
            self.assertEqual(cell.find_element(By.TAG_NAME, "span").value_of_css_property("color"),
                             COLOURS[style])
            first = driver.find_element(
                By.XPATH, section + "/h3[.='Latency under load']/following-sibling::*[1]")
            self.assertEqual((first.tag_name, first.get_attribute("class"), first.text),
                             ("p", "verdict " + style, line[0].upper() + line[1:]))
            self.assertEqual(first.value_of_css_property("color"), COLOURS[style])
            ticket = driver.find_element(By.XPATH, section + "//pre[@class='ticket']")
            self.assertIn("\nLatency under load: " + line + "\n",
                          ticket.get_attribute("textContent"))
        self.assertNotIn("under load", text_of(self.browser, "section#report-5")[0])

        # Idle against loaded for each direction; where the delay is.
        table = driver.find_element(By.XPATH, "//section[@id='report-1']/h3[.='Latency under "
                                              "load']/following-sibling::table[1]")
        self.assertEqual([[td.text for td in row.find_elements(By.TAG_NAME, "td")]
                          for row in table.find_elements(By.CSS_SELECTOR, "tbody tr")],
                         [["download", "0.063", "510.5", "510.4", "19.0", "15.8 MiB", "7.0", "4",
                           ""],
                          ["upload", "0.063", "531.5", "531.4", "19.1", "17.0 MiB", "7.5", "4",
                           ""]])
        sections = [text_of(self.browser, "section#report-%d" % n)[0] for n in (1, 3, 4)]
        self.assertIn("the delay is in the queue behind the first router of the home network",
                      sections[0])
        self.assertIn("rises under load too, by about 140 ms: the delay is on the home network "
                      "itself", sections[1])
        self.assertIn("The download address answered with HTTP 404.", sections[2])

    def test_a_hostile_load_member_renders_safely(self):
        h = [viewer_fixtures.hostile(i) for i in range(8)]
        texts = [json.dumps(t, ensure_ascii=False) for t in h]
        member = ('{"grade": %s, "rpm": 1e308, "idle_ms": "<b>", "error": %s,'
                  ' "download": [%s], "upload": {"added_ms": 1e300, "loaded_ms": -5,'
                  ' "mbit_s": {"x": 1}, "bytes": 1.5, "seconds": %s},'
                  ' "probes": [{"ip": %s, "role": %s, "server": %s, "idle_ms": 1e300,'
                  ' "download_ms": %s}, 7, []]}' % tuple(texts))
        paths = []
        for name, load in (("hostile-load", member), ("array-load", "[%s]" % texts[0]),
                           ("grade-array", '{"grade": ["F"], "error": %s}' % texts[1])):
            paths.append(self.write_report(name + ".tar.gz", viewer_fixtures.load_report(load)))
        result, page = self.view("hostile-load.html", paths)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.browser.open(page)
        self.assertEqual(console_problems(self.browser), [])
        self.assertEqual(dom_problems(self.browser), [])
        body = text_of(self.browser, "body")[0]
        for text in h[:2] + h[4:]:
            self.assertIn(viewer_fixtures.visible(text), body)
        for raw in ("\x1b", "\u202e", "\x07"):
            self.assertNotIn(raw, body)
        self.assertIn("invalid: 1e+300", body)
        self.assertIn("\"load\" is not an object", body)
        verdicts = text_of(self.browser, "p.verdict")
        self.assertEqual(verdicts, ["Not graded", "Not measured"])
        counts = text_of(self.browser, "section.comparison p")
        self.assertIn("Latency under load: 1 not graded, 1 not measured, 1 not asked for.",
                      counts)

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
