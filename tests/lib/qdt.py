"""Shared helpers for the tests that run the built program."""
import base64
import os
import shutil
import subprocess
import tempfile
import unittest

PROGRAM = os.environ.get("QDT_PROGRAM", "")
VIEWER = os.environ.get("QDT_VIEWER", "")
SOURCE_DIR = os.environ.get("QDT_SOURCE_DIR", "")
BUILD_DIR = os.environ.get("QDT_BUILD_DIR", "")
TEST_PORT = os.environ.get("QDT_TEST_PORT", "")
SANITIZED = os.environ.get("QDT_SANITIZED", "0") == "1"


def run_program(args, env=None, timeout=120, cwd=None, input_bytes=None):
    """Runs the program with args; returns CompletedProcess with bytes output.

    The process gets /dev/null as standard input unless input_bytes is given,
    runs in a session of its own (so it has no controlling terminal to ask a
    question on), and is killed when it outlives the timeout. Unless env names
    an XDG_STATE_HOME, the run gets an empty state folder of its own, removed
    afterwards: no run sees reports that another one saved, and none touches
    the real home's.
    """
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    own_state = None
    if not (env and "XDG_STATE_HOME" in env):
        own_state = tempfile.mkdtemp(prefix="qdt-state-")
        full_env["XDG_STATE_HOME"] = own_state
    try:
        return subprocess.run(
            [PROGRAM] + list(args),
            input=input_bytes,
            stdin=None if input_bytes is not None else subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=full_env,
            timeout=timeout,
            cwd=cwd,
            start_new_session=True,
        )
    finally:
        if own_state is not None:
            shutil.rmtree(own_state, ignore_errors=True)


def run_viewer(args, env=None, timeout=120, cwd=None):
    """Runs QuendalDiagView with args (bytes or text); returns CompletedProcess
    with bytes output. Like run_program: /dev/null as standard input, a
    session of its own, killed when it outlives the timeout."""
    full_env = dict(os.environ)
    for name in ("SENTRY_URL", "SENTRY_ORG", "SENTRY_PROJECT", "SENTRY_AUTH_TOKEN"):
        full_env.pop(name, None)
    if env:
        full_env.update(env)
    return subprocess.run([VIEWER] + list(args), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env,
                          timeout=timeout, cwd=cwd, start_new_session=True)


# The private map of the last report's pseudonyms, in a state folder
# (docs/privacy.md): the one file a report that is not kept leaves there.
PSEUDONYM_MAP = os.path.join("QuendalDiagTool", "pseudonyms.json")


def state_files(state):
    """The files under a state folder, as paths relative to it, sorted."""
    found = []
    for folder, _, names in os.walk(state):
        found += [os.path.relpath(os.path.join(folder, name), state) for name in names]
    return sorted(found)


def require_loopback_build(test):
    """Skips a test case when the build does not point at the local services."""
    if not TEST_PORT:
        raise unittest.SkipTest("build settings are not loopback hosts with one port")


class ServicesCase(unittest.TestCase):
    """A test case whose class shares one set of local HTTPS services on the
    build's test port, with their state under the temporary cls.root (removed
    at the end, also when the services fail to start)."""

    root_prefix = "qdt-"
    services_options = {}  # HttpsServices keywords: other_ca, http2, receive_buffer

    @classmethod
    def setUpClass(cls):
        require_loopback_build(cls)
        from https_services import HttpsServices
        cls.root = tempfile.mkdtemp(prefix=cls.root_prefix)
        try:
            cls.set_up_root()
            cls.services = HttpsServices(port=int(TEST_PORT),
                                         directory=os.path.join(cls.root, "services"),
                                         **cls.services_options)
            cls.services.start()
        except BaseException:
            shutil.rmtree(cls.root, ignore_errors=True)
            raise

    @classmethod
    def set_up_root(cls):
        """What a subclass puts under cls.root before the services start."""

    @classmethod
    def tearDownClass(cls):
        cls.services.stop()
        shutil.rmtree(cls.root, ignore_errors=True)


def make_log_home(root, large_log_bytes=0):
    """A home directory under root with two game logs and one launcher log.

    With large_log_bytes the newer game log is that many bytes of text that
    barely compresses (base64 lines of random bytes), for reports of several
    MiB. Returns (home, game_logs, launcher_logs), the lists newest first as
    (name, contents, mtime).
    """
    home = os.path.join(root, "home")
    game_dir = os.path.join(home, "Library", "Logs", "Tarrowind")
    launcher_dir = os.path.join(home, "Library", "Logs", "quendal-games-launcher", "logs")
    os.makedirs(game_dir)
    os.makedirs(launcher_dir)
    newer = b"newer game log\nline two\n"
    if large_log_bytes:
        newer = base64.encodebytes(os.urandom(large_log_bytes * 3 // 4 + 3))[:large_log_bytes]
    game = [("Player.log", newer, 1700000300),
            ("Player-prev.log", b"older game log\n", 1700000100)]
    launcher = [("launcher.log", b"launcher started\n\xc3\xa9t\xc3\xa9\n", 1600000000)]
    for directory, files in ((game_dir, game), (launcher_dir, launcher)):
        for name, contents, mtime in files:
            path = os.path.join(directory, name)
            with open(path, "wb") as f:
                f.write(contents)
            os.utime(path, (mtime, mtime))
    return home, game, launcher


# The closing line on standard error of each way a run ends (docs/operations.md,
# "What a run prints").
CONSENT_REFUSED = b"Consent not given: nothing was collected or sent.\n"
CANCELLED = b"Cancelled: nothing was sent and nothing was kept.\n"
NOSEND_DROPPED = (b"Not sent (-nosend): the report was made and dropped; add -output FILE to "
                  b"keep it in a file.\n")


def stopped_line(signal_name, what=b"nothing was sent and nothing was kept"):
    return b"Stopped by %s: %s.\n" % (signal_name.encode(), what)


def nosend_written_line(path):
    return b"Not sent (-nosend): the report was written to %s.\n" % path.encode()


def sent_line(report_id):
    if isinstance(report_id, str):
        report_id = report_id.encode()
    return b"The report was sent. Its ID is %s: give it to support staff.\n" % report_id


def kept_line(reason, path, report_id):
    """The closing line of a report kept for the next run (reason in plain words)."""
    if isinstance(report_id, str):
        report_id = report_id.encode()
    return (b"The report could not be sent: %s. It is kept in %s and will be sent the next "
            b"time this tool runs. Its ID is %s.\n" % (reason.encode(), path.encode(), report_id))


def refused_line(reason, report_id):
    """The closing line of a report the server refused for good."""
    if isinstance(report_id, str):
        report_id = report_id.encode()
    return (b"The report could not be sent: %s. It is not kept, as sending it again would not "
            b"help. Its ID is %s: tell support staff that it could not be sent.\n"
            % (reason.encode(), report_id))


def unconfirmed_line(report_id):
    if isinstance(report_id, str):
        report_id = report_id.encode()
    return (b"The report reached the server, which did not confirm it; it is not kept to be "
            b"sent again. Its ID is %s: give it to support staff.\n" % report_id)
