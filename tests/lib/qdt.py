"""Shared helpers for the tests that run the built program."""
import os
import shutil
import subprocess
import tempfile
import unittest

PROGRAM = os.environ.get("QDT_PROGRAM", "")
SOURCE_DIR = os.environ.get("QDT_SOURCE_DIR", "")
BUILD_DIR = os.environ.get("QDT_BUILD_DIR", "")
TEST_PORT = os.environ.get("QDT_TEST_PORT", "")
SANITIZED = os.environ.get("QDT_SANITIZED", "0") == "1"


def run_program(args, env=None, timeout=120, cwd=None, input_bytes=None):
    """Runs the program with args; returns CompletedProcess with bytes output.

    The process gets /dev/null as standard input unless input_bytes is given,
    runs in a session of its own (so it has no controlling terminal to ask a
    question on), and is killed when it outlives the timeout.
    """
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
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


def require_loopback_build(test):
    """Skips a test case when the build does not point at the local services."""
    if not TEST_PORT:
        raise unittest.SkipTest("build settings are not loopback hosts with one port")


class ServicesCase(unittest.TestCase):
    """A test case whose class shares one set of local HTTPS services on the
    build's test port, with their state under the temporary cls.root (removed
    at the end, also when the services fail to start)."""

    root_prefix = "qdt-"

    @classmethod
    def setUpClass(cls):
        require_loopback_build(cls)
        from https_services import HttpsServices
        cls.root = tempfile.mkdtemp(prefix=cls.root_prefix)
        cls.services = HttpsServices(port=int(TEST_PORT),
                                     directory=os.path.join(cls.root, "services"))
        try:
            cls.services.start()
        except BaseException:
            shutil.rmtree(cls.root, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.services.stop()
        shutil.rmtree(cls.root, ignore_errors=True)
