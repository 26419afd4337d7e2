#!/usr/bin/python3
"""A front for an older-revision MCP server (one on the official SDK): it
answers the revision 2026-07-28 probe ("server/discover") in one of the
ways that must make a client fall back, and passes everything else on
unchanged.

  probe_front.py stdio TRIGGER LOG -- COMMAND...   the server as its child
  probe_front.py http TRIGGER LOG PORT UPSTREAM    HTTP; prints "ready <port>"
                                                   (the bound one: give 0)

TRIGGER: rpcerror (a JSON-RPC error object), notrpc (JSON with the
request's id that is no JSON-RPC response), oldversion (a discover result without 2026-07-28),
silent (stdio: no answer at all), status:N (http: HTTP N, plain text).

LOG gets one line per event: "start <pid of the child>" when the stdio
front starts its server, "probe" for every probe it answers.
"""
import http.client
import json
import subprocess
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def log(path, line):
    with open(path, "a") as f:
        f.write(line + "\n")


def probe_answer(trigger, req_id):
    """The JSON text answering a probe, or None for no answer."""
    if trigger == "rpcerror":
        return json.dumps({"jsonrpc": "2.0", "id": req_id, "error": {"code": -32601, "message": "no such method"}})
    if trigger == "notrpc":
        return json.dumps({"id": req_id, "hello": "world"})
    if trigger == "oldversion":
        return json.dumps({"jsonrpc": "2.0", "id": req_id, "result": {"supportedVersions": ["2025-11-25"]}})
    return None


def method_of(text):
    try:
        msg = json.loads(text)
    except ValueError:
        return None, None
    if not isinstance(msg, dict):
        return None, None
    return msg.get("method"), msg.get("id")


def stdio_main(trigger, log_path, command):
    child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    log(log_path, "start %d" % child.pid)
    out_lock = threading.Lock()

    def copy_out():
        for line in child.stdout:
            with out_lock:
                sys.stdout.buffer.write(line)
                sys.stdout.buffer.flush()

    threading.Thread(target=copy_out, daemon=True).start()
    for line in sys.stdin.buffer:
        method, req_id = method_of(line)
        if method == "server/discover":
            log(log_path, "probe")
            answer = probe_answer(trigger, req_id)
            if answer is not None:
                with out_lock:
                    sys.stdout.buffer.write(answer.encode() + b"\n")
                    sys.stdout.buffer.flush()
            continue
        child.stdin.write(line)
        child.stdin.flush()
    child.stdin.close()
    child.wait()


class Front(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    trigger = ""
    log_path = ""
    upstream = None  # urllib.parse result

    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def forward(self, body):
        up = self.upstream
        conn = http.client.HTTPConnection(up.hostname, up.port, timeout=60)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "content-length", "connection")}
        conn.request(self.command, up.path, body=body, headers=headers)
        resp = conn.getresponse()
        self.send_response(resp.status)
        for k, v in resp.getheaders():
            if k.lower() not in ("transfer-encoding", "connection", "content-length", "date", "server"):
                self.send_header(k, v)
        # The answer may be an event stream of unknown length: it ends with
        # the connection.
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        while True:
            chunk = resp.read1(65536)
            if not chunk:
                break
            self.wfile.write(chunk)
            self.wfile.flush()
        conn.close()

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        method, req_id = method_of(body)
        if method != "server/discover":
            return self.forward(body)
        log(self.log_path, "probe")
        if self.trigger.startswith("status:"):
            return self.reply(int(self.trigger.split(":")[1]), "no such thing here\n", "text/plain")
        self.reply(200, probe_answer(self.trigger, req_id), "application/json")

    def do_GET(self):
        self.forward(None)

    def do_DELETE(self):
        self.forward(None)


def main():
    args = sys.argv[1:]
    if len(args) >= 5 and args[0] == "stdio" and args[3] == "--":
        stdio_main(args[1], args[2], args[4:])
    elif len(args) == 5 and args[0] == "http":
        Front.trigger, Front.log_path = args[1], args[2]
        Front.upstream = urllib.parse.urlparse(args[4])
        server = ThreadingHTTPServer(("127.0.0.1", int(args[3])), Front)
        server.daemon_threads = True
        print("ready", server.server_address[1], flush=True)
        server.serve_forever()
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
