"""A local stand-in of the error-reporting server's web API, for the viewer's
lookup by report ID: real HTTPS on 127.0.0.1 with a throwaway CA (made by
https_services.make_ca_and_server_cert), the bearer token checked, and the
download answered with a redirect to "storage" on another host name
(127.0.0.1 instead of localhost) before the bytes.

    with SentryApiStandIn(token="t0ken") as api:
        api.add_report(report_id, archive_bytes)
        env = api.client_env()        # SENTRY_* and SSL_CERT_FILE for the viewer
        ...
        api.requests                  # [(host, path, authorization or None)]

The API:
    GET /api/0/projects/{org}/{project}/events/{id}/attachments/
        401 without the token, 403 with another one (or always with
        refuse=403/401), 404 for an unknown event; otherwise the listing, a
        JSON array with other attachments around the report's.
    GET /api/0/projects/{org}/{project}/events/{id}/attachments/{aid}/?download=1
        302 to https://127.0.0.1:PORT/storage/{aid}?signature=... (redirect
        "http" sends it to http:// instead, "none" answers the bytes at once).
    GET /storage/{aid}        the bytes, no token needed (with unsized, without a
        Content-Length: the client must stop by itself).
    GET /api/0/organizations/{org}/events/?field=id&field=timestamp&query=...
        the events query: the events added with add_event whose tags match
        every "key:value" term of the query (its "project:" term must name
        the project), newest first, ONE event per page whatever per_page
        asks, with the Link header as the server writes it:
        <url>; rel="previous"; results="false"; cursor="0:0:1",
        <url>; rel="next"; results="true"; cursor="0:1:0"
        (results="false" on the last page). The same token rules; 400 for
        a query without its project term or without statsPeriod.
The server runs in a thread of the test process and stops with the block.
"""
import hashlib
import http.server
import json
import os
import re
import shutil
import socketserver
import ssl
import tempfile
import threading
import urllib.parse

from https_services import make_ca_and_server_cert

ATTACHMENTS = re.compile(r"^/api/0/projects/([^/]+)/([^/]+)/events/([^/]+)/attachments/$")
DOWNLOAD = re.compile(r"^/api/0/projects/([^/]+)/([^/]+)/events/([^/]+)/attachments/(\d+)/$")
STORAGE = re.compile(r"^/storage/(\d+)$")
EVENTS = re.compile(r"^/api/0/organizations/([^/]+)/events/$")


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def _send(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _send_unsized(self, body):
        """The bytes without a length, the connection closed after them;
        what was written before the client hung up is counted."""
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        api = self.server.api
        try:
            for at in range(0, len(body), 64 << 10):
                self.wfile.write(body[at:at + (64 << 10)])
                api.storage_sent += len(body[at:at + (64 << 10)])
        except OSError:
            pass

    def do_GET(self):
        api = self.server.api
        path, _, query = self.path.partition("?")
        authorization = self.headers.get("Authorization")
        with api.lock:
            api.requests.append((self.headers.get("Host", ""), self.path, authorization))
        storage = STORAGE.match(path)
        if storage:
            data = api.storage.get(storage.group(1))
            if data is not None and api.unsized:
                return self._send_unsized(data)
            return self._send(200 if data is not None else 404, data or b"")
        events = EVENTS.match(path)
        if events:
            return self._events(api, events.group(1), path, query, authorization)
        listing = ATTACHMENTS.match(path)
        download = DOWNLOAD.match(path)
        match = listing or download
        if not match or match.group(1) != api.org or match.group(2) != api.project:
            return self._send(404, b'{"detail":"not found"}')
        if api.refuse or authorization != "Bearer " + api.token:
            status = api.refuse or (401 if authorization is None else 403)
            return self._send(status, b'{"detail":"Invalid token"}')
        report = api.reports.get(match.group(3))
        if report is None:
            return self._send(404, b'{"detail":"Event not found"}')
        if listing:
            return self._send(200, json.dumps(report["listing"]).encode(),
                              [("Content-Type", "application/json")])
        aid = download.group(4)
        if query != "download=1" or aid not in api.storage:
            return self._send(404, b'{"detail":"Attachment not found"}')
        if api.redirect == "none":
            return self._send(200, api.storage[aid])
        scheme = "http" if api.redirect == "http" else "https"
        return self._send(302, b"", [("Location", "%s://127.0.0.1:%d/storage/%s?signature=x"
                                      % (scheme, api.port, aid))])


    def _events(self, api, org, path, query, authorization):
        if org != api.org:
            return self._send(404, b'{"detail":"The requested resource does not exist"}')
        if api.refuse or authorization != "Bearer " + api.token:
            status = api.refuse or (401 if authorization is None else 403)
            return self._send(status, b'{"detail":"Invalid token"}')
        params = urllib.parse.parse_qs(query, keep_blank_values=True)
        terms = params.get("query", [""])[0].split()
        with api.lock:
            api.queries.append(params)
        if ("project:" + api.project) not in terms or not params.get("statsPeriod"):
            return self._send(400, b'{"detail":"Invalid query"}')
        wanted = [t.split(":", 1) for t in terms if not t.startswith("project:")]
        found = sorted((e for e in api.events
                        if all(e["tags"].get(k) == v for k, v in wanted)),
                       key=lambda e: e["timestamp"], reverse=True)
        offset = 0
        if params.get("cursor"):
            offset = int(params["cursor"][0].split(":")[1])
        page = found[offset:offset + 1]
        base = "https://localhost:%d%s?%s" % (api.port, path, urllib.parse.urlencode(
            [(k, v) for k, vs in params.items() if k != "cursor" for v in vs]))
        more = offset + 1 < len(found)
        link = ('<%s&cursor=0:%d:1>; rel="previous"; results="%s"; cursor="0:%d:1", '
                '<%s&cursor=0:%d:0>; rel="next"; results="%s"; cursor="0:%d:0"'
                % (base, offset, "true" if offset > 0 else "false", offset,
                   base, offset + 1, "true" if more else "false", offset + 1))
        body = json.dumps({"data": [{"id": e["id"], "timestamp": e["timestamp"],
                                     "project.name": api.project} for e in page],
                           "meta": {"fields": {"id": "string", "timestamp": "date"}}})
        return self._send(200, body.encode(), [("Content-Type", "application/json"),
                                               ("Link", link)])


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, api, context):
        self.api = api
        self.context = context
        super().__init__(("127.0.0.1", 0), _Handler)

    def get_request(self):
        sock, address = super().get_request()
        # The handshake happens in the request's own thread, on its first read.
        return self.context.wrap_socket(sock, server_side=True,
                                        do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):
        pass  # a client that refuses the certificate or goes away


class SentryApiStandIn:
    def __init__(self, token="sntrys_test-token", org="quendal", project="diagtool"):
        self.token = token
        self.org = org
        self.project = project
        self.lock = threading.Lock()
        self.reset()
        self.dir = None
        self.server = None
        self.thread = None
        self.port = None
        self._next_id = 100

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="qdt-sentry-api-")
        try:
            make_ca_and_server_cert(self.dir)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(self.dir, "server.pem"),
                                    os.path.join(self.dir, "server.key"))
            self.server = _Server(self, context)
            self.port = self.server.server_address[1]
            self.thread = threading.Thread(target=self.server.serve_forever,
                                           kwargs={"poll_interval": 0.1}, daemon=True)
            self.thread.start()
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            self.server = None
        if self.thread is not None:
            self.thread.join(timeout=10)
            self.thread = None
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None
        return False

    def reset(self):
        """Forgets every report, event and request, and answers as it does at first."""
        self.reports = {}   # event id -> {"listing": [...]}
        self.storage = {}   # attachment id -> bytes
        self.requests = []
        self.events = []    # [{"id", "timestamp", "tags"}] for the events query
        self.queries = []   # the events query's parameters, one dict per page asked
        self.refuse = 0     # answer every API call with this status (401, 403)
        self.redirect = "https"
        self.unsized = False  # storage sends the bytes without a length (then closes)
        self.storage_sent = 0  # bytes storage wrote that way before the client hung up

    @property
    def url(self):
        return "https://localhost:%d" % self.port

    def client_env(self, token=None):
        return {"SENTRY_URL": self.url, "SENTRY_ORG": self.org, "SENTRY_PROJECT": self.project,
                "SENTRY_AUTH_TOKEN": self.token if token is None else token,
                "SSL_CERT_FILE": os.path.join(self.dir, "ca.pem"),
                "NO_PROXY": "*", "no_proxy": "*"}

    def add_report(self, report_id, data, listed_size=None, listed_sha1=None,
                   with_archive=True):
        """Makes an event with a screenshot and (unless with_archive is false)
        the report's archive; the listing may lie about its size or SHA-1."""
        self._next_id += 2
        other, mine = str(self._next_id), str(self._next_id + 1)
        listing = [{"id": other, "name": "screenshot.png", "type": "event.attachment",
                    "mimetype": "image/png", "size": 4, "sha1": hashlib.sha1(b"\x89PNG").hexdigest(),
                    "dateCreated": "2024-05-01T10:00:00Z", "headers": {}}]
        self.storage[other] = b"\x89PNG"
        if with_archive:
            listing.append({"id": mine, "name": report_id + ".tar.gz",
                            "type": "event.attachment", "mimetype": "application/x-gzip",
                            "size": len(data) if listed_size is None else listed_size,
                            "sha1": listed_sha1 or hashlib.sha1(data).hexdigest(),
                            "dateCreated": "2024-05-01T10:00:00Z", "headers": {}})
            self.storage[mine] = data
        self.reports[report_id] = {"listing": listing}

    def add_event(self, report_id, timestamp, tags, data=None):
        """An event the events query finds by its tags; with data, its report too."""
        self.events.append({"id": report_id, "timestamp": timestamp, "tags": dict(tags)})
        if data is not None:
            self.add_report(report_id, data)
