"""A loopback HTTP service that answers every POST or GET to a path with a
recorded body, and keeps the decoded query texts it received."""
import http.server
import threading
import urllib.parse


class RecordedService:
    def __init__(self, answers):
        self.answers = answers  # path (without leading "/") -> body text
        self.requests = []

    def __enter__(self):
        svc = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _answer(self, query):
                svc.requests.append(urllib.parse.unquote_plus(query))
                body = svc.answers.get(self.path.lstrip("/").split("?")[0])
                if body is None:
                    self.send_response(404)
                    self.end_headers()
                    return
                data = body.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/csv")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                self._answer(self.rfile.read(n).decode())

            def do_GET(self):
                self._answer(self.path.partition("?")[2])

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def url(self, path):
        return f"http://127.0.0.1:{self.server.server_address[1]}/{path}"

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
