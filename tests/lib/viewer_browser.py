"""Headless Chromium through Selenium (Debian's chromium, chromium-driver and
python3-selenium) for looking at the viewer's pages as a browser shows them.

    with ViewerBrowser() as browser:
        browser.open(path)                  # a file:// URL
        browser.driver.find_elements(...)   # the DOM, through WebDriver
        browser.console()                   # the browser log since the last call
        browser.screenshot(png_path)

WebDriver's script calls run outside the page's Content-Security-Policy, so
nothing here judges a page by running a script in it: the tests read the DOM
and the browser log (where CSP violations and refused loads show up).

Chromium runs as root, so without its sandbox, with a new empty profile that
is removed afterwards; chromedriver starts in a session of its own, and that
whole process group is killed at the end, so no browser process outlives the
block.
"""
import os
import shutil
import signal
import tempfile
import time

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
# The tests run in a network namespace with nothing but loopback, where the
# browser would take the network for a slow one, and its start page would log
# a notice about that; the pages here are local files, so the network's speed
# is set rather than estimated.
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--force-effective-connection-type=4G"]


def available():
    """Why the browser cannot run here, or None."""
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            return "%s is missing (scripts/install-deps.sh installs it)" % path
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is missing (scripts/install-deps.sh installs it)"
    return None


class ViewerBrowser:
    def __init__(self, width=1280, height=1800):
        self.width = width
        self.height = height
        self.driver = None
        self.service = None
        self.profile = None

    def __enter__(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        self.profile = tempfile.mkdtemp(prefix="qdt-chromium-")
        try:
            options = webdriver.ChromeOptions()
            options.binary_location = CHROMIUM
            for flag in FLAGS:
                options.add_argument(flag)
            options.add_argument("--user-data-dir=" + os.path.join(self.profile, "profile"))
            options.add_argument("--window-size=%d,%d" % (self.width, self.height))
            options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
            self.service = Service(CHROMEDRIVER, log_path=os.devnull,
                                   popen_kw={"start_new_session": True})
            self.driver = webdriver.Chrome(service=self.service, options=options)
            self.driver.set_page_load_timeout(60)
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:  # the browser may already be gone
                pass
            self.driver = None
        process = getattr(self.service, "process", None) if self.service else None
        if process is not None:
            # chromedriver leads its own process group: end whatever of it is left.
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            try:
                process.wait(timeout=10)
            except Exception:
                pass
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and _group_alive(process.pid):
                time.sleep(0.05)
        self.service = None
        if self.profile is not None:
            shutil.rmtree(self.profile, ignore_errors=True)
            self.profile = None

    def open(self, path):
        self.driver.get("file://" + os.path.abspath(path))

    def console(self):
        """The browser log entries since the last call: [{"level", "message", ...}]."""
        return self.driver.get_log("browser")

    def screenshot(self, png_path, full_page=True):
        """Saves a PNG of the page, as tall as the page when full_page (at most 12000 px)."""
        if full_page:
            from selenium.webdriver.common.by import By
            height = self.driver.find_element(By.TAG_NAME, "html").size["height"]
            self.driver.set_window_size(self.width, min(max(int(height) + 40, 200), 12000))
        return self.driver.save_screenshot(png_path)


def _group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
