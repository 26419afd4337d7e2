# A scripted MCP server that misbehaves, for the client's failure tests:
#   mcp_bad_server.py big|junk|silent|auth <port>   HTTP; prints "ready <port>"
#                                                   (the bound one: give 0)
#   mcp_bad_server.py stdio-silent|stdio-junk  over standard input and output
# big answers with a JSON body over 16 MiB, junk with text that is no
# JSON-RPC, silent never answers (a GET too); auth answers 401 unless the
# request carries "Authorization: Bearer good", and then speaks just enough
# MCP (initialize, an empty tools/list). Any other GET is refused.
import http.server
import json
import sys
import threading

mode = sys.argv[1]

if mode.startswith("stdio-"):
    for line in sys.stdin:
        if mode == "stdio-junk":
            sys.stdout.write("this is no json\n")
            sys.stdout.flush()
    sys.exit(0)


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def hold(self):
        threading.Event().wait()

    def do_GET(self):
        if mode == "silent":
            self.hold()
        self.send_response(405)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def answer(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        request = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if mode == "auth":
            if self.headers.get("Authorization") != "Bearer good":
                return self.answer(401)
            msg = json.loads(request)
            if "id" not in msg:
                return self.answer(202)
            result = {"tools": []}
            if msg["method"] == "initialize":
                result = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                          "serverInfo": {"name": "auth", "version": "1"}}
            return self.answer(200, json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": result}).encode())
        if mode == "silent":
            self.hold()
        if mode == "big":
            body = b'{"jsonrpc":"2.0","id":1,"result":{"pad":"' + b"x" * (17 << 20) + b'"}}'
        else:
            body = b'{"jsonrpc": "2.0", "id": 1, "result": '
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[2])), Handler)
server.daemon_threads = True
print("ready", server.server_address[1], flush=True)
server.serve_forever()
