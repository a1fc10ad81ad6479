"""HTTP/2 side of the local HTTPS services (https_services.py --http2).

Serves one TLS connection on which the client chose "h2" by ALPN, with
Debian's python3-h2: every request is recorded and answered by the same rules
as over HTTP/1.1 (route() of the running https_services module). A request
whose stream the client reset, or whose connection ended, before the stream's
end is recorded with what arrived and "complete": false, and not answered. Of the answer behaviours, "status",
"body", "error_page", "delay" and "close" apply; the rest are HTTP/1.1 only.
"""
import socket

import h2.config
import h2.connection
import h2.events
import h2.exceptions


class _Connection:
    def __init__(self, tls, server, client, stop, services):
        self.services = services
        self.tls = tls
        self.server = server
        self.client = client
        self.stop = stop
        self.conn = h2.connection.H2Connection(
            config=h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.requests = {}  # stream id -> (headers, body bytearray)
        self.pending = {}  # stream id -> answer bytes still held back by flow control
        self.closing = False

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.tls.sendall(data)

    def send_body(self, stream_id, data):
        """Sends as much of data as the flow-control windows allow; ends the stream after it."""
        while data:
            size = min(self.conn.local_flow_control_window(stream_id),
                       self.conn.max_outbound_frame_size, len(data))
            if size <= 0:
                self.pending[stream_id] = data
                return
            self.conn.send_data(stream_id, data[:size])
            data = data[size:]
        self.pending.pop(stream_id, None)
        self.conn.end_stream(stream_id)

    def record_unfinished(self, stream_id):
        request = self.requests.pop(stream_id, None)
        if request is not None:
            headers, body = request
            pseudo = dict(headers)
            self.services.record_request(self.server, pseudo.get(":method", ""),
                                          pseudo.get(":path", ""), headers, bytes(body),
                                          self.client, "h2", complete=False)

    def answer(self, stream_id, headers, body):
        pseudo = dict(headers)
        method, path = pseudo.get(":method", ""), pseudo.get(":path", "")
        self.services.record_request(self.server, method, path, headers, bytes(body),
                                      self.client, "h2")
        behaviour, default_status, default_body = self.services.route(
            self.server, method, path, bytes(body), self.client)
        if behaviour.get("close"):
            self.closing = True
            return
        if behaviour.get("delay") and self.stop.wait(max(0.0, float(behaviour["delay"]))):
            self.closing = True
            return
        data = self.services.answer_body(behaviour, default_body)
        status = int(behaviour.get("status", default_status))
        self.conn.send_headers(stream_id, [(":status", str(status)),
                                           ("content-type", "text/plain"),
                                           ("content-length", str(len(data)))],
                               end_stream=not data)
        if data:
            self.send_body(stream_id, data)

    def handle(self, event):
        if isinstance(event, h2.events.RequestReceived):
            self.requests[event.stream_id] = (event.headers, bytearray())
        elif isinstance(event, h2.events.DataReceived):
            if event.stream_id in self.requests:
                self.requests[event.stream_id][1].extend(event.data)
            # Hand the window back at once: the whole body is read.
            self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            request = self.requests.pop(event.stream_id, None)
            if request is not None:
                self.answer(event.stream_id, *request)
        elif isinstance(event, h2.events.WindowUpdated):
            for stream_id, data in list(self.pending.items()):
                self.send_body(stream_id, data)
        elif isinstance(event, (h2.events.StreamReset,)):
            self.record_unfinished(event.stream_id)
            self.pending.pop(event.stream_id, None)
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.closing = True

    def run(self):
        self.conn.initiate_connection()
        self.flush()
        while not self.closing and not self.stop.is_set():
            try:
                data = self.tls.recv(65536)
            except (socket.timeout, OSError):
                return
            if not data:
                return
            try:
                for event in self.conn.receive_data(data):
                    self.handle(event)
            except h2.exceptions.ProtocolError:
                self.closing = True
            self.flush()
        if self.closing:
            try:
                self.conn.close_connection()
                self.flush()
            except (h2.exceptions.ProtocolError, OSError):
                pass


def serve_connection(tls, server, client, stop, services):
    """Serves HTTP/2 on an accepted TLS connection until the client or the server ends it.

    services is the running https_services module (its routing and records)."""
    connection = _Connection(tls, server, client, stop, services)
    try:
        connection.run()
    except OSError:
        pass  # a client going away is normal in these tests
    for stream_id in list(connection.requests):
        connection.record_unfinished(stream_id)
