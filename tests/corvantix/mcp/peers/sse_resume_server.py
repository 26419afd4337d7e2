# A scripted streamable-HTTP MCP server whose tools/call answer streams
# close before the answer, for the client's stream resumption tests:
#   sse_resume_server.py resume|noid|never <port>    prints "ready <port>"
#                                                    (the bound one: give 0)
# resume: the call's stream names the event id "call-1" and "retry: 200",
#   then closes; a GET with Last-Event-ID gets the answer, whose text says
#   how long after the close the GET came and which id it named.
# noid: the call's stream closes after one event without an id.
# never: every stream (the call's and each resumption's) names a new id and
#   closes without the answer.
# A GET without Last-Event-ID (the server stream) is held open. GET /_log
# answers {"order": [requests in arrival order], "resumes": [ids named]}.
import http.server
import json
import sys
import threading
import time

mode, port = sys.argv[1], int(sys.argv[2])
lock = threading.Lock()
log = {"order": [], "resumes": []}
pending = {}  # the call waiting for its answer: id, close time


def note(what):
    with lock:
        log["order"].append(what)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def stream(self, text, hold=False):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Mcp-Session-Id", "s-1")
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(text.encode())
        self.wfile.flush()
        if hold:
            threading.Event().wait(30)
        self.close_connection = True

    def json(self, body, status=200):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Mcp-Session-Id", "s-1")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/_log":
            with lock:
                return self.json(log)
        last = self.headers.get("Last-Event-ID")
        if last is None:
            note("GET")
            return self.stream(": server stream\n\n", hold=True)
        with lock:
            log["resumes"].append(last)
            n = len(log["resumes"])
            call = dict(pending)
        if mode == "never":
            return self.stream("id: resume-%d\nretry: 50\ndata: \n\n" % n)
        waited = int((time.monotonic() - call["closed"]) * 1000)
        answer = {"jsonrpc": "2.0", "id": call["id"],
                  "result": {"content": [{"type": "text", "text": "resumed after %d ms with %s" % (waited, last)}]}}
        self.stream("id: call-2\nevent: message\ndata: %s\n\n" % json.dumps(answer))

    def do_DELETE(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        msg = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
        method = msg.get("method")
        note("POST " + method)
        if "id" not in msg:
            self.send_response(202)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if method == "initialize":
            return self.json({"jsonrpc": "2.0", "id": msg["id"], "result": {
                "protocolVersion": "2025-11-25", "capabilities": {"tools": {}},
                "serverInfo": {"name": "resume", "version": "1"}}})
        if method == "tools/list":
            return self.json({"jsonrpc": "2.0", "id": msg["id"], "result": {"tools": [
                {"name": "wait", "inputSchema": {"type": "object"}}]}})
        if method == "tools/call":
            with lock:
                pending["id"] = msg["id"]
                pending["closed"] = time.monotonic()
            if mode == "noid":
                return self.stream("data: \n\n")
            first = "id: call-1\nretry: 200\ndata: \n\n" if mode == "resume" else "id: call-1\nretry: 50\ndata: \n\n"
            return self.stream(first)
        return self.json({"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -32601, "message": "no"}})


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
server.daemon_threads = True
print("ready", server.server_address[1], flush=True)
server.serve_forever()
