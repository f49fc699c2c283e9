"""A local HTTPS server on 127.0.0.1 for the installer's checks: a self-signed
certificate made for the run, files served whole or by byte range, and the
faults a download meets (a body cut half way, a range ignored, a status of
choice). It records the Range header of every request."""
import http.server
import os
import ssl
import subprocess
import threading


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1; (certificate, key) paths."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    return cert, key


class Route:
    """What one path answers: a body (bytes or a file path), a status, and
    the fault to play: "cut" (the first answer stops half way), "norange"
    (ranges ignored), "stall" (every answer stops sending half way and holds
    the connection open until the server ends), "hold" (every answer stops
    half way until `released` is set, then sends the rest). `asked` is set
    once a request for the path has come in."""

    def __init__(self, body=b"", status=200, fault=None, content_type="application/octet-stream"):
        self.body, self.status, self.fault, self.content_type = body, status, fault, content_type
        self.hits = 0
        self.asked, self.released = threading.Event(), threading.Event()

    def data(self):
        if isinstance(self.body, (bytes, bytearray)):
            return bytes(self.body)
        with open(self.body, "rb") as f:
            return f.read()

    def size(self):
        return len(self.body) if isinstance(self.body, (bytes, bytearray)) else os.path.getsize(self.body)


class HttpsServer:
    def __init__(self, folder, routes=None):
        self.folder = folder
        self.routes = dict(routes or {})
        self.ranges = []  # (path, Range header or None)
        self.cert, self.key = make_certificate(folder)
        self.stopping = threading.Event()

    def __enter__(self):
        srv = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                path = self.path.split("?")[0]
                srv.ranges.append((self.path, self.headers.get("Range")))
                route = srv.routes.get(path)
                if route is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                route.hits += 1
                route.asked.set()
                size = route.size()
                start = 0
                rng = self.headers.get("Range")
                if rng and route.fault != "norange" and route.status == 200 and rng.startswith("bytes="):
                    start = int(rng[6:].split("-")[0])
                if start >= size and start > 0:
                    self.send_response(416)
                    self.send_header("Content-Range", f"bytes */{size}")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(206 if start else route.status)
                self.send_header("Content-Type", route.content_type)
                if start:
                    self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
                self.send_header("Content-Length", str(size - start))
                self.end_headers()
                cut = route.fault == "cut" and route.hits == 1
                stall = route.fault == "stall"
                hold = route.fault == "hold"
                end = max(start, size // 2) if cut or stall or hold else size

                def send(f, left):
                    while left > 0:
                        block = f.read(min(left, 1 << 20))
                        if not block:
                            return True
                        try:
                            self.wfile.write(block)
                        except (BrokenPipeError, ConnectionResetError):
                            return False
                        left -= len(block)
                    return True
                with open(route.body, "rb") if not isinstance(route.body, (bytes, bytearray)) else _Bytes(route.body) as f:
                    f.seek(start)
                    if not send(f, end - start):
                        return
                    if hold:
                        self.wfile.flush()
                        while not route.released.wait(0.1):
                            if srv.stopping.is_set():
                                return
                        if not send(f, size - end):
                            return
                if stall:
                    self.wfile.flush()
                    srv.stopping.wait(600)
                    self.close_connection = True
                    return
                if cut:
                    self.wfile.flush()
                    self.close_connection = True
                    self.connection.shutdown(2)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, self.key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    @property
    def origin(self):
        return f"https://127.0.0.1:{self.server.server_address[1]}"

    def url(self, path):
        return self.origin + path

    def __exit__(self, *exc):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()


class _Bytes:
    def __init__(self, data):
        import io
        self.f = io.BytesIO(data)

    def __enter__(self):
        return self.f

    def __exit__(self, *exc):
        return False
