"""A test case base for runs of the program against the local HTTPS services.

The services listen on the build's test port for the whole class; every test
gets an empty state folder of its own (self.state, for XDG_STATE_HOME) under
the class's temporary root, which is removed at the end.
"""
import os
import tempfile

import qdt


class ServicesCase(qdt.ServicesCase):
    root_prefix = "qdt-services-case-"
    large_log = 0  # bytes of the large game log in the home (qdt.make_log_home)

    @classmethod
    def set_up_root(cls):
        cls.home, cls.game_logs, cls.launcher_logs = qdt.make_log_home(cls.root, cls.large_log)

    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="state-", dir=self.root)
        self.services.configure({})
        self.services.clear_requests()

    def env(self, state=None):
        """The program's environment: trusts the services, HOME and the state folder."""
        return dict(self.services.client_env(), HOME=self.home,
                    XDG_STATE_HOME=state or self.state)

    def run_tool(self, args, config=None, state=None, silent=True, timeout=180):
        """Runs the program (with -silent unless silent is false) after configuring
        the services and forgetting their earlier requests."""
        self.services.configure(config or {})
        self.services.clear_requests()
        return qdt.run_program((["-silent"] if silent else []) + list(args),
                               env=self.env(state), timeout=timeout)

    def posts(self):
        """The envelopes posted since the last run_tool, oldest first."""
        return [r for r in self.services.requests()
                if r["method"] == "POST" and r["path"] == "/api/11/envelope/"]

    def program_reports(self, directory):
        """Makes two reports with the program into directory: an -output archive
        ("report.tar.gz") and the envelope of an accepted upload ("sent.envelope").
        Returns (archive path, envelope path, the envelope's report id)."""
        archive = os.path.join(directory, "report.tar.gz")
        result = self.run_tool(["-nosend", "-output", archive])
        self.assertEqual(result.returncode, 0, result.stderr)
        result = self.run_tool([])
        self.assertEqual(result.returncode, 0, result.stderr)
        envelope = os.path.join(directory, "sent.envelope")
        with open(envelope, "wb") as f:
            f.write(self.posts()[0]["body"])
        return archive, envelope, result.stdout.decode().strip()

    def saved_path(self, report_id):
        if isinstance(report_id, bytes):
            report_id = report_id.decode()
        return os.path.join(self.state, "QuendalDiagTool", "unsent", report_id + ".envelope")
