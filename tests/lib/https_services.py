#!/usr/bin/python3
"""Local HTTPS services for tests: address echo, patch server, error-report server.

One process serves HTTPS on 127.0.0.1:PORT and [::1]:PORT (loopback only) with a
server certificate from a throwaway CA that it creates in its state directory.
Debian's /usr/bin/python3 with the standard library, plus the openssl program.

Run as a process:

    /usr/bin/python3 https_services.py --port PORT --dir DIR [--other-ca] [--http2]
                                       [--receive-buffer BYTES] [--bind ADDRESS]
                                       [--bind-wait SECONDS] [--parent PID] [--no-delay]

  PORT 0 picks a free port (the same one on both addresses). DIR receives:
    DIR/ca.pem             the CA that clients trust (set SSL_CERT_FILE to it)
    DIR/ca-hashed/         the same CA as a hashed directory (for SSL_CERT_DIR)
    DIR/server.pem, .key   the server certificate (localhost, 127.0.0.1, ::1)
    DIR/other/ca.pem ...   with --other-ca: a second, unrelated CA and server
                           certificate; the server then presents that one, so a
                           client trusting DIR/ca.pem must refuse it
    DIR/ready              written once both addresses listen: {"port": P, "pid": N}
    DIR/requests/NNNNNN.json one record per HTTP request, in arrival order:
                           {"seq", "method", "path", "headers": [[name, value]...],
                            "client": address, "family": "ipv4"|"ipv6",
                            "protocol": "HTTP/1.1"|"h2",
                            "body_file": "NNNNNN.body", "body_length": n,
                            "complete": whether the whole body arrived}
    DIR/requests/NNNNNN.body the request body, bytes as received (decoded from
                           chunked transfer encoding when the client used it)
    DIR/connections.log    one line per TLS connection: "ok FAMILY" or "fail FAMILY REASON"
    DIR/started.log        (HTTP/1.1) one line per envelope whose body began to
                           arrive: its event id
  With --http2 the services also offer HTTP/2 (ALPN "h2", served by
  h2_service.py with Debian's python3-h2) and a client that chooses it is
  answered over HTTP/2. With --receive-buffer the listening sockets get that
  SO_RCVBUF, so that a request the server stops reading stalls its sender soon.
  With --bind the services listen on that one address instead of the two
  loopback addresses (a namespace's own address, in namespace tests). With
  --no-delay every connection sends at once what is written (TCP_NODELAY, as
  web servers do), so an answer written in parts does not wait for the
  client's acknowledgement of its first part (benchmarks that time answers).
  Existing certificates in DIR are reused. The process stops within about a
  second on SIGTERM or SIGINT, when its parent (--parent) dies, and after 15 minutes.

Behaviour comes from DIR/config.json, read again on every request, so a test can
change it while the server runs. Absent file or keys mean the defaults. Keys:
    "echo"        GET /                       default body: client address
    "echo_ipv4"   GET / from an IPv4 client   (its keys override "echo")
    "echo_ipv6"   GET / from an IPv6 client   (its keys override "echo")
    "networktest" GET /NetworkTest.json       default: 404 with no body
    "envelope"    POST /api/11/envelope/      default: 200 with {"id": event id}
    "envelope_ids" {event id: behaviour}      per event id (first head line),
                                              overriding "envelope"
Each value is an object with any of:
    "status": HTTP status (default 200)
    "body": response text
    "error_page": N         an HTML error page of N bytes as the body
    "delay": seconds        wait before answering (bounded by the stop signal)
    "chunk_size": N         send the body with chunked transfer encoding in
                            chunks of N bytes, each flushed on its own
    "close": true           close the connection without any answer
    "location": URL         send a Location header (for redirects)
    "stall_after": N        (envelope only, HTTP/1.1) read N bytes of the body,
                            record them, then stop reading for "stall" seconds
                            (default 120, bounded by the stop signal) and close
    "read_rate": N          (envelope only, HTTP/1.1) read the body at N bytes a
                            second (the event id's own behaviour counts: the
                            first line is read first)
    "max_body": N           (envelope only) answer 413 to a body of more than N
                            bytes (read whole first); "status" holds for the rest
    "load_download" GET /load/download        default: 200 with 128 MiB of random bytes
    "load_upload"   POST /load/upload         default: reads the body (Content-Length),
                                              drops it, then 200 "ok"
  The two load routes (latency under load) take "status" and "location"
  (answered at once, the rest of the body read and dropped), "delay" (once,
  before anything, also before those answers), "stall": N (neither answer nor read for N seconds or until the
  client goes, then close) and, for the download,
  "bytes" (the object's size); at most 256 MiB either way. Their records hold
  no body but "load_bytes": the bytes written (download) or read (upload).
Any other request gets 404. An envelope body that ends before its length (the
client reset or closed the connection) is recorded with what arrived and
"complete": false, and not answered; every other record has "complete": true.

From Python tests use HttpsServices (a context manager):

    from https_services import HttpsServices
    with HttpsServices(port=int(qdt.TEST_PORT)) as services:
        services.configure({"echo_ipv4": {"close": True}})
        env = services.client_env()   # SSL_CERT_FILE = the CA, no proxy
        ...
        for record in services.requests():      # list of dicts, body as bytes
            ...

From C++ (GoogleTest) start the script with ZUDIAG_TEST_PYTHON, wait for
DIR/ready, and send SIGTERM and reap it at the end (tests/unit/support has a
helper, https_services_fixture.h).
"""
import argparse
import ctypes
import http.server
import json
import os
import select
import shutil
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time

SCRIPT = os.path.abspath(__file__)
PYTHON = "/usr/bin/python3"

# ---------------------------------------------------------------------------
# Certificates
# ---------------------------------------------------------------------------


def _openssl(args, cwd):
    subprocess.run(["openssl"] + args, cwd=cwd, check=True, timeout=60,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_ca_and_server_cert(directory, name="QDT test CA"):
    """Creates ca.pem/ca.key and server.pem/server.key in directory (reused when present).

    The server certificate names localhost, 127.0.0.1 and ::1. Returns the CA path.
    """
    os.makedirs(directory, exist_ok=True)
    ca = os.path.join(directory, "ca.pem")
    server = os.path.join(directory, "server.pem")
    if os.path.exists(ca) and os.path.exists(server):
        return ca
    serial = "0x%x" % int.from_bytes(os.urandom(8), "big")
    _openssl(["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", "ca.key", "-out", "ca.pem.tmp", "-days", "3",
              "-subj", "/CN=%s %s" % (name, serial),
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"], directory)
    with open(os.path.join(directory, "server.ext"), "w") as ext:
        ext.write("basicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=serverAuth\n"
                  "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                  "subjectKeyIdentifier=hash\n"
                  "authorityKeyIdentifier=keyid\n")
    _openssl(["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"], directory)
    _openssl(["x509", "-req", "-in", "server.csr", "-CA", "ca.pem.tmp", "-CAkey", "ca.key",
              "-set_serial", serial, "-days", "2", "-extfile", "server.ext",
              "-out", "server.pem"], directory)
    hashed = os.path.join(directory, "ca-hashed")
    os.makedirs(hashed, exist_ok=True)
    shutil.copy(os.path.join(directory, "ca.pem.tmp"), os.path.join(hashed, "ca.pem"))
    _openssl(["rehash", hashed], directory)
    os.replace(os.path.join(directory, "ca.pem.tmp"), ca)
    return ca


# ---------------------------------------------------------------------------
# Server
# ---------------------------------------------------------------------------

_BODY_KEYS = ("body", "error_page")
_MAX_LIFETIME = 900.0  # seconds; a server whose test never stopped it ends on its own
_START_TIMEOUT = 60  # seconds the helper waits for the ready file
_BIND_WAIT = 30  # seconds the helper's server retries a busy port
_stop = threading.Event()
_seq_lock = threading.Lock()
_seq = [0]


def _load_config(state_dir):
    try:
        with open(os.path.join(state_dir, "config.json"), "rb") as f:
            config = json.loads(f.read() or b"{}")
        return config if isinstance(config, dict) else {}
    except (OSError, ValueError):
        return {}


def _wait(seconds):
    """Sleeps up to seconds; returns False when the server is stopping."""
    return not _stop.wait(max(0.0, float(seconds)))


def _error_page(size):
    head = b"<html><head><title>503 Service Unavailable</title></head><body><h1>Error</h1><p>"
    tail = b"</p></body></html>\n"
    filler = b"The service is unavailable. " * (size // 28 + 1)
    return (head + filler)[:max(0, size - len(tail))] + tail[:size]


def _client_text(address):
    host = address[0]
    if host.startswith("::ffff:"):
        host = host[len("::ffff:"):]
    return host


def record_request(server, method, path, headers, body, client, protocol, complete=True,
                   extra=None):
    """Writes one request record and its body (see the module docstring),
    with the members of extra added."""
    with _seq_lock:
        _seq[0] += 1
        seq = _seq[0]
    requests_dir = os.path.join(server.state_dir, "requests")
    name = "%06d" % seq
    with open(os.path.join(requests_dir, name + ".body"), "wb") as f:
        f.write(body)
    record = {
        "seq": seq,
        "method": method,
        "path": path,
        "headers": [[k, v] for k, v in headers],
        "client": client,
        "family": server.family_name,
        "protocol": protocol,
        "body_file": name + ".body",
        "body_length": len(body),
        "complete": complete,
    }
    record.update(extra or {})
    tmp = os.path.join(requests_dir, name + ".json.tmp")
    with open(tmp, "w") as f:
        json.dump(record, f)
    os.replace(tmp, os.path.join(requests_dir, name + ".json"))


def _event_id(body):
    try:
        return json.loads(body.split(b"\n", 1)[0]).get("event_id", "")
    except (ValueError, AttributeError):
        return ""


def envelope_behaviour(config, event_id):
    behaviour = dict(config.get("envelope") or {})
    behaviour.update((config.get("envelope_ids") or {}).get(event_id) or {})
    return behaviour


def route(server, method, path, body, client):
    """What to answer: (behaviour, default status, default body)."""
    config = _load_config(server.state_dir)
    path = path.split("?", 1)[0]
    if method == "GET" and path == "/":
        behaviour = dict(config.get("echo") or {})
        override = config.get("echo_" + server.family_name) or {}
        if any(k in override for k in _BODY_KEYS):
            for k in _BODY_KEYS:  # the family's own body replaces the shared one
                behaviour.pop(k, None)
        behaviour.update(override)
        return behaviour, 200, client.encode("ascii")
    if method == "GET" and path == "/NetworkTest.json":
        return dict(config.get("networktest") or {"status": 404, "body": ""}), 200, b""
    if method == "POST" and path == "/api/11/envelope/":
        event_id = _event_id(body)
        default = json.dumps({"id": event_id}).encode("utf-8")
        behaviour = envelope_behaviour(config, event_id)
        if "max_body" in behaviour and len(body) > int(behaviour["max_body"]):
            behaviour = {"status": 413, "body": "request entity too large\n"}
        return behaviour, 200, default
    return {"status": 404, "body": "not found\n"}, 404, b""


_LOAD_BYTES_MOST = 256 * 1024 * 1024
_LOAD_DOWNLOAD_BYTES = 128 * 1024 * 1024
_load_block = []


def load_block():
    """1 MiB of random bytes, the download's object over and over."""
    if not _load_block:
        _load_block.append(os.urandom(1024 * 1024))
    return _load_block[0]


def answer_body(behaviour, default_body):
    if "body" in behaviour:
        return str(behaviour["body"]).encode("utf-8")
    if "error_page" in behaviour:
        return _error_page(int(behaviour["error_page"]))
    return default_body


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QdtTestServices/1"
    sys_version = ""

    def log_message(self, format, *args):  # keep test output quiet
        pass

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            parts = []
            while True:
                line = self.rfile.readline(65537)
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                parts.append(self.rfile.read(size))
                self.rfile.readline(65537)
            return b"".join(parts)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _record(self, body, complete=True):
        record_request(self.server, self.command, self.path, self.headers.items(), body,
                       _client_text(self.client_address), "HTTP/1.1", complete)

    def _is_envelope(self):
        return self.command == "POST" and self.path.split("?", 1)[0] == "/api/11/envelope/"

    def _read_envelope(self):
        """Reads an envelope's body in pieces, at its behaviour's read_rate; returns
        None (after recording what arrived) when it ends before its length."""
        length = int(self.headers.get("Content-Length") or 0)
        parts = []
        got = 0
        try:
            first = self.rfile.readline(min(length, 65536)) if length > 0 else b""
            parts.append(first)
            got = len(first)
            with open(os.path.join(self.server.state_dir, "started.log"), "a") as f:
                f.write(_event_id(first) + "\n")
            behaviour = envelope_behaviour(_load_config(self.server.state_dir),
                                           _event_id(first))
            rate = int(behaviour.get("read_rate", 0))
            piece = max(1, rate // 10) if rate else 65536
            while got < length:
                data = self.rfile.read(min(piece, length - got))
                if not data:
                    break
                parts.append(data)
                got += len(data)
                if rate and not _wait(len(data) / rate):
                    break
        except (OSError, ValueError):
            pass
        body = b"".join(parts)
        if got < length:
            self._record(body, complete=False)
            self.close_connection = True
            return None
        return body

    def _stalled(self):
        """Reads the first bytes of an envelope, then stops reading (stall_after)."""
        if self.command != "POST" or self.path.split("?", 1)[0] != "/api/11/envelope/":
            return False
        behaviour = envelope_behaviour(_load_config(self.server.state_dir), "")
        if "stall_after" not in behaviour:
            return False
        self._record(self.rfile.read(int(behaviour["stall_after"])))
        _wait(behaviour.get("stall", 120))
        self.close_connection = True
        return True

    def _answer(self, behaviour, default_status, default_body):
        if behaviour.get("close"):
            self.close_connection = True
            return
        if behaviour.get("delay") and not _wait(behaviour["delay"]):
            self.close_connection = True
            return
        status = int(behaviour.get("status", default_status))
        body = answer_body(behaviour, default_body)
        chunk_size = int(behaviour.get("chunk_size", 0))
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        if "location" in behaviour:
            self.send_header("Location", str(behaviour["location"]))
        if chunk_size > 0:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.flush()
            for start in range(0, len(body), chunk_size):
                piece = body[start:start + chunk_size]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        self.wfile.flush()

    def _stall_until_gone(self, seconds):
        """Neither reads nor answers for seconds, or until the client closed
        or reset the connection."""
        watch = select.poll()
        watch.register(self.connection.fileno(), select.POLLRDHUP | select.POLLHUP | select.POLLERR)
        deadline = time.monotonic() + seconds
        while not _stop.is_set() and time.monotonic() < deadline and not watch.poll(200):
            pass

    def _load_route(self):
        """The load routes; returns False for any other request."""
        path = self.path.split("?", 1)[0]
        download = self.command == "GET" and path == "/load/download"
        if not download and not (self.command == "POST" and path == "/load/upload"):
            return False
        config = _load_config(self.server.state_dir)
        behaviour = dict(config.get("load_download" if download else "load_upload") or {})
        # The delay comes before anything, once: not again in _answer.
        delay = behaviour.pop("delay", None)
        moved = 0
        complete = False
        try:
            if delay and not _wait(delay):
                pass
            elif "stall" in behaviour:
                self._stall_until_gone(float(behaviour["stall"]))
            elif "status" in behaviour or "location" in behaviour:
                self._answer(behaviour, 200, b"")
                complete = True
                # As web servers do, what the client still sends of the body
                # is read and dropped, so that it reads the answer.
                self.close_connection = True
                left = min(int(self.headers.get("Content-Length") or 0), _LOAD_BYTES_MOST)
                while left > 0 and not _stop.is_set() and self.rfile.read(min(65536, left)):
                    left -= 65536
            elif download:
                size = min(int(behaviour.get("bytes", _LOAD_DOWNLOAD_BYTES)), _LOAD_BYTES_MOST)
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(size))
                self.end_headers()
                block = load_block()
                while moved < size and not _stop.is_set():
                    piece = block[:min(len(block), size - moved)]
                    self.wfile.write(piece)
                    moved += len(piece)
                complete = moved == size
            else:
                length = int(self.headers.get("Content-Length") or 0)
                while moved < min(length, _LOAD_BYTES_MOST) and not _stop.is_set():
                    data = self.rfile.read(min(65536, length - moved))
                    if not data:
                        break
                    moved += len(data)
                complete = moved == length
                if complete:
                    self._answer({"body": "ok\n"}, 200, b"")
        except (OSError, ValueError):
            pass
        # Nothing more is read from a connection whose body was left unread.
        self.close_connection = self.close_connection or not complete or not download
        record_request(self.server, self.command, self.path, self.headers.items(), b"",
                       _client_text(self.client_address), "HTTP/1.1", complete,
                       {"load_bytes": moved})
        return True

    def _handle(self):
        if self._load_route():
            return
        if self._stalled():
            return
        chunked = "chunked" in (self.headers.get("Transfer-Encoding") or "").lower()
        if self._is_envelope() and not chunked:
            body = self._read_envelope()
            if body is None:
                return
        else:
            body = self._read_body()
        self._record(body)
        self._answer(*route(self.server, self.command, self.path, body,
                            _client_text(self.client_address)))

    do_GET = _handle
    do_POST = _handle


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, family, family_name, context, state_dir, receive_buffer=0,
                 no_delay=False):
        self.address_family = family
        self.family_name = family_name
        self.context = context
        self.state_dir = state_dir
        super().__init__(address, _Handler, bind_and_activate=False)
        if family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        if receive_buffer:
            # Before listen, so that accepted connections inherit it.
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        if no_delay:
            # Accepted connections inherit it on Linux.
            self.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.server_bind()
        self.server_activate()

    def server_bind(self):
        # Plain bind: HTTPServer.server_bind would look up the host name.
        socketserver.TCPServer.server_bind(self)
        self.server_name = "localhost"
        self.server_port = self.server_address[1]

    def _log_connection(self, text):
        with open(os.path.join(self.state_dir, "connections.log"), "a") as f:
            f.write(text + "\n")

    def finish_request(self, request, client_address):
        # The TLS handshake runs in the request's own thread, never in the accept loop.
        request.settimeout(30)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            self._log_connection("fail %s %s" % (self.family_name,
                                                 getattr(error, "reason", None) or error))
            return
        self._log_connection("ok %s" % self.family_name)
        try:
            if tls.selected_alpn_protocol() == "h2":
                import h2_service  # only HTTP/2 runs need python3-h2
                h2_service.serve_connection(tls, self, _client_text(client_address), _stop,
                                             sys.modules[__name__])
            else:
                self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass  # a client going away mid-answer is normal in these tests


def _bind_pair(port, context, state_dir, bind_wait, receive_buffer, bind=None, no_delay=False):
    deadline = time.monotonic() + bind_wait
    while True:
        v4 = None
        try:
            if bind:
                family = socket.AF_INET6 if ":" in bind else socket.AF_INET
                address = (bind, port, 0, 0) if family == socket.AF_INET6 else (bind, port)
                return (_Server(address, family, "ipv6" if family == socket.AF_INET6 else "ipv4",
                                context, state_dir, receive_buffer, no_delay),)
            v4 = _Server(("127.0.0.1", port), socket.AF_INET, "ipv4", context, state_dir,
                         receive_buffer, no_delay)
            actual = v4.server_address[1]
            v6 = _Server(("::1", actual, 0, 0), socket.AF_INET6, "ipv6", context, state_dir,
                         receive_buffer, no_delay)
            return v4, v6
        except OSError:
            if v4 is not None:
                v4.server_close()
            if time.monotonic() >= deadline or _stop.is_set():
                raise
            time.sleep(0.2)


def _die_with_parent(parent):
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGTERM, 0, 0, 0)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass
    if parent and os.getppid() != parent:
        _stop.set()


def serve(port, state_dir, other_ca, bind_wait, parent, http2=False, receive_buffer=0,
          bind=None, no_delay=False):
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: _stop.set())
    _die_with_parent(parent)
    state_dir = os.path.abspath(state_dir)
    os.makedirs(os.path.join(state_dir, "requests"), exist_ok=True)
    make_ca_and_server_cert(state_dir)
    cert_dir = state_dir
    if other_ca:
        cert_dir = os.path.join(state_dir, "other")
        make_ca_and_server_cert(cert_dir, name="QDT unrelated CA")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(cert_dir, "server.pem"),
                            os.path.join(cert_dir, "server.key"))
    if http2:
        context.set_alpn_protocols(["h2", "http/1.1"])
    servers = _bind_pair(port, context, state_dir, bind_wait, receive_buffer, bind, no_delay)
    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2},
                                daemon=True) for s in servers]
    for t in threads:
        t.start()
    ready_tmp = os.path.join(state_dir, "ready.tmp")
    with open(ready_tmp, "w") as f:
        json.dump({"port": servers[0].server_address[1], "pid": os.getpid()}, f)
    os.replace(ready_tmp, os.path.join(state_dir, "ready"))
    deadline = time.monotonic() + _MAX_LIFETIME
    while not _stop.wait(0.2):
        if time.monotonic() >= deadline or (parent and os.getppid() != parent):
            break
    _stop.set()
    for s in servers:
        s.shutdown()
        s.server_close()
    try:
        os.unlink(os.path.join(state_dir, "ready"))
    except OSError:
        pass


# ---------------------------------------------------------------------------
# Python test helper
# ---------------------------------------------------------------------------


class HttpsServices:
    """Runs https_services.py in its own process for the length of a with block.

    port: the port to listen on (0: any free port; see .port). directory: the
    state directory (default: a new temporary one, removed afterwards).
    other_ca: present a certificate from a second CA that clients do not trust.
    http2: also offer HTTP/2 (ALPN). receive_buffer: SO_RCVBUF of the listening
    sockets (0: the system's default). bind: the one address to listen on
    instead of the loopback addresses. no_delay: TCP_NODELAY on every connection.
    config: the initial config.json content.
    """

    def __init__(self, port=0, directory=None, other_ca=False, config=None, http2=False,
                 receive_buffer=0, bind=None, no_delay=False):
        self._own_dir = directory is None
        self.dir = directory or tempfile.mkdtemp(prefix="qdt-https-")
        self.requested_port = int(port)
        self.other_ca = other_ca
        self.http2 = http2
        self.receive_buffer = int(receive_buffer)
        self.bind = bind
        self.no_delay = no_delay
        self.process = None
        self.port = None
        if config is not None:
            self.configure(config)

    @property
    def ca_file(self):
        return os.path.join(self.dir, "ca.pem")

    def client_env(self):
        """Environment for a client of these services: trusts their CA, uses no proxy."""
        return {"SSL_CERT_FILE": self.ca_file, "NO_PROXY": "*", "no_proxy": "*"}

    def configure(self, config):
        """Replaces config.json; the next request sees it."""
        tmp = os.path.join(self.dir, "config.json.tmp")
        with open(tmp, "w") as f:
            json.dump(config, f)
        os.replace(tmp, os.path.join(self.dir, "config.json"))

    def start(self):
        ready = os.path.join(self.dir, "ready")
        if os.path.exists(ready):  # left by a server that was killed
            os.unlink(ready)
        args = [PYTHON, SCRIPT, "--port", str(self.requested_port), "--dir", self.dir,
                "--bind-wait", str(_BIND_WAIT), "--parent", str(os.getpid())]
        if self.other_ca:
            args.append("--other-ca")
        if self.http2:
            args.append("--http2")
        if self.receive_buffer:
            args += ["--receive-buffer", str(self.receive_buffer)]
        if self.bind:
            args += ["--bind", self.bind]
        if self.no_delay:
            args.append("--no-delay")
        # Whatever goes wrong on the way, nothing is left running (and an own
        # directory is removed) before the error reaches the caller.
        try:
            self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL)
            deadline = time.monotonic() + _START_TIMEOUT
            while not os.path.exists(ready):
                if self.process.poll() is not None:
                    raise RuntimeError("https_services.py exited with %s"
                                       % self.process.returncode)
                if time.monotonic() > deadline:
                    raise RuntimeError("https_services.py did not become ready")
                time.sleep(0.05)
            with open(ready) as f:
                self.port = json.load(f)["port"]
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        if self.process is not None:
            if self.process.poll() is None:
                self.process.terminate()
                try:
                    self.process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
            self.process = None
        if self._own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    def requests(self):
        """The recorded requests so far, oldest first; each has "body" as bytes."""
        requests_dir = os.path.join(self.dir, "requests")
        result = []
        for name in sorted(os.listdir(requests_dir)):  # zero-padded: arrival order
            if name.endswith(".json"):
                with open(os.path.join(requests_dir, name)) as f:
                    record = json.load(f)
                with open(os.path.join(requests_dir, record["body_file"]), "rb") as f:
                    record["body"] = f.read()
                result.append(record)
        return result

    def clear_requests(self):
        requests_dir = os.path.join(self.dir, "requests")
        for name in os.listdir(requests_dir):
            os.unlink(os.path.join(requests_dir, name))
        try:
            os.unlink(os.path.join(self.dir, "started.log"))
        except FileNotFoundError:
            pass

    def started_envelopes(self):
        """The event ids of the envelopes whose body began to arrive, in order."""
        try:
            with open(os.path.join(self.dir, "started.log")) as f:
                return f.read().split()
        except FileNotFoundError:
            return []


def main(argv):
    parser = argparse.ArgumentParser(description="Local HTTPS test services (loopback only)")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--other-ca", action="store_true")
    parser.add_argument("--http2", action="store_true", help="also offer HTTP/2 (ALPN h2)")
    parser.add_argument("--receive-buffer", type=int, default=0,
                        help="SO_RCVBUF of the listening sockets")
    parser.add_argument("--bind", default=None,
                        help="listen on this one address instead of 127.0.0.1 and ::1")
    parser.add_argument("--no-delay", action="store_true",
                        help="TCP_NODELAY on every connection")
    parser.add_argument("--bind-wait", type=float, default=0.0,
                        help="keep retrying a busy port for this many seconds")
    parser.add_argument("--parent", type=int, default=0,
                        help="stop when this process is no longer the parent")
    args = parser.parse_args(argv)
    serve(args.port, args.dir, args.other_ca, args.bind_wait, args.parent, args.http2,
          args.receive_buffer, args.bind, args.no_delay)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
