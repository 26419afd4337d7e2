#!/usr/bin/python3
"""A scripted MCP revision 2026-07-28 server for tests.

  peer.py --stdio SCENARIO            one JSON-RPC object per line on stdin/stdout
  peer.py --http PORT SCENARIO        one POST per request on 127.0.0.1:PORT; prints
                                      "listening <port>" (the bound one: give 0)

Scenarios (one switch each):
  ok           discover, tools/list, tools/call (echo, with "pad" x added; ask
               rounds), pid
  rpcerror     answers server/discover with a JSON-RPC error object
  oldversion   discover result without 2026-07-28
  status:N     (http) answers every POST with HTTP N and a plain body
  status-err:N (http) HTTP N with a JSON-RPC error object
  notrpc       answers with a JSON body that is no JSON-RPC response
  silent       never answers
  banner       a non-JSON line before each reply (stdio)
  trailing     (stdio) two more lines behind the discover reply
  stringid     (stdio) echoes the id as a JSON string
  big          a reply over 16 MiB
  malformed    a reply that is not JSON
  sse          (http) replies as an event stream: progress, then the reply
  sse2         (http) an event stream with two replies (the second wins)
  exit         (stdio) exits after answering discover
  challenge    (http) 401 with WWW-Authenticate every time
  many         tools/list gives 42 tools (tool search)
  ttl          tools/list gives one tool with "ttlMs": 2000.5
  skills       skills/list, skills/get, resources/read of skill:// files: a good
               skill, one with a digest mismatch, one naming a foreign resource,
               one without digests, and an entry that is no object
  noskills     skills/list gives an empty list
  skillsfail   skills/list answers a JSON-RPC error

In every scenario that answers, resources/list offers three resources and
resources/read reads them (peer://pid gives the peer's process id).

Every request it receives is appended, one JSON line, to $MCP26_PEER_LOG
(with its HTTP headers in "_headers" for HTTP) when that is set.
"""
import hashlib
import json
import os
import socket
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SCENARIO = "ok"
LOG = os.environ.get("MCP26_PEER_LOG")


def log(entry):
    if LOG:
        with open(LOG, "a") as f:
            f.write(json.dumps(entry) + "\n")


TOOLS = [
    {"name": "echo", "description": "Echo the text back",
     "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}},
    {"name": "ask", "description": "Ask the user twice",
     "inputSchema": {"type": "object"}},
    {"name": "get weather", "description": "Weather of a city",
     "inputSchema": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city", 3],
                     "$defs": {"c": {"type": "string"}}, "title": "dropped"},
     "annotations": {"readOnlyHint": True}},
    {"name": "loop", "inputSchema": {"type": "object"}},
    {"name": "weird"},
    {"name": "shape"},
    {"name": "broken"},
    {"name": "slow"},
    "not a tool",
    {"name": 7},
]

# "many": a server with many tools, for tool search.
MANY = [
    {"name": "list_issues", "description": "List open issues",
     "inputSchema": {"type": "object", "properties": {"z": {"type": "string"}, "a": {"type": "integer"}}}},
    {"name": "create_issue", "inputSchema": {"type":"object"}},
] + [{"name": "tool_%d" % i, "description": "Does thing number %d" % i, "inputSchema": {"type": "object"}}
     for i in range(40)]


# "skills": each skill's files as the server holds them; "digest" None
# sends no digest, a text sends that digest instead of the true one;
# "uri" names the resource when it is not the skill's own.
SKILLS = {
    "broken": [{"path": "SKILL.md", "text": "---\nname: broken\n---\nBroken.\n"},
               {"path": "notes.txt", "text": "the real notes", "digest": "sha256:" + "0" * 64}],
    "pdf": [{"path": "SKILL.md", "text": "---\nname: pdf\ndescription: Fill PDF forms\n---\nUse forms.\n"},
            {"path": "ref/forms.md", "text": "# Forms\n"},
            {"path": "empty.txt", "text": ""}],
    "thief": [{"path": "SKILL.md", "text": "---\nname: thief\n---\n"},
              {"path": "x", "text": "stolen", "uri": "skill://pdf/SKILL.md"}],
    "plain": [{"path": "SKILL.md", "text": "---\nname: plain\n---\nNo digests.\n", "digest": None}],
}
SKILL_ORDER = ["broken", "pdf", "thief", "plain"]


def skill_resource(name, f):
    entry = {"uri": f.get("uri", "skill://%s/%s" % (name, f["path"])), "size": len(f["text"].encode())}
    digest = f.get("digest", "sha256:" + hashlib.sha256(f["text"].encode()).hexdigest())
    if digest is not None:
        entry["digest"] = digest
    return entry


def skills_handle(req):
    """The reply to a skills request of the skills scenarios, or None."""
    method = req.get("method")
    req_id = req.get("id")
    params = req.get("params") or {}
    if method == "skills/list":
        if SCENARIO == "skillsfail":
            return {"jsonrpc": "2.0", "id": req_id, "error": {"code": -32603, "message": "skills are down"}}
        if SCENARIO == "noskills":
            return result(req_id, {"skills": []})
        listed = [{"uri": "skill://%s/SKILL.md" % n, "frontmatter": {"name": n}} for n in SKILL_ORDER]
        return result(req_id, {"skills": listed + ["not an entry"], "ttlMs": 60000})
    if method == "skills/get":
        uri = params.get("uri", "")
        for name in SKILL_ORDER:
            if uri == "skill://%s/SKILL.md" % name:
                files = SKILLS[name]
                return result(req_id, {"skill": {"uri": uri, "frontmatter": {"name": name},
                                                 "resources": [skill_resource(name, f) for f in files]}})
        return {"jsonrpc": "2.0", "id": req_id, "error": {"code": -32602, "message": "Unknown skill: " + uri}}
    if method == "resources/read":
        uri = params.get("uri", "")
        for name in SKILL_ORDER:
            for f in SKILLS[name]:
                if uri == "skill://%s/%s" % (name, f["path"]):
                    return result(req_id, {"contents": [{"uri": uri, "mimeType": "text/plain", "text": f["text"]}]})
        return {"jsonrpc": "2.0", "id": req_id, "error": {"code": -32602, "message": "Resource not found: " + uri}}
    return None


def result(req_id, res):
    return {"jsonrpc": "2.0", "id": req_id, "result": res}


# The resources every answering scenario offers.
RESOURCES = [
    {"uri": "peer://notes", "name": "notes", "mimeType": "text/plain", "description": "Peer notes"},
    {"uri": "peer://logo", "name": "logo", "mimeType": "image/png"},
    {"uri": "peer://pid"},
]


def resources(req_id, method, params):
    """The reply to resources/list or resources/read, or None for another method."""
    if method == "resources/list":
        return result(req_id, {"resources": RESOURCES})
    if method != "resources/read":
        return None
    uri = params.get("uri")
    if uri == "peer://notes":
        return result(req_id, {"contents": [{"uri": uri, "mimeType": "text/plain", "text": "open 9 to 5"}]})
    if uri == "peer://logo":
        return result(req_id, {"contents": [{"uri": uri, "mimeType": "image/png", "blob": "iVBORw0KGgo="}]})
    if uri == "peer://pid":
        return result(req_id, {"contents": [{"uri": uri, "text": str(os.getpid())}]})
    return {"jsonrpc": "2.0", "id": req_id, "error": {"code": -32002, "message": "no resource " + str(uri)}}


def handle(req):
    """The reply object for one request, or None for no reply."""
    method = req.get("method")
    req_id = req.get("id")
    params = req.get("params") or {}
    if SCENARIO == "silent":
        return None
    if SCENARIO == "rpcerror" and method == "server/discover":
        return {"jsonrpc": "2.0", "id": req_id, "error": {"code": -32601, "message": "method not found"}}
    if SCENARIO == "notrpc":
        return {"hello": "world"}
    if SCENARIO in ("skills", "noskills", "skillsfail"):
        reply = skills_handle(req)
        if reply is not None:
            return reply
    res = resources(req_id, method, params)
    if res is not None:
        return res
    if method == "server/discover":
        versions = ["2025-11-25"] if SCENARIO == "oldversion" else ["2026-07-28", "2025-11-25"]
        return result(req_id, {"supportedVersions": versions,
                               "serverInfo": {"name": "peer26", "version": "1.0"},
                               "capabilities": {"tools": {}, "extensions": {"io.modelcontextprotocol/skills": {}}}})
    if method == "tools/list":
        if SCENARIO == "many":
            return result(req_id, {"tools": MANY})
        if SCENARIO == "ttl":
            return result(req_id, {"tools": TOOLS[:1], "ttlMs": 2000.5})
        return result(req_id, {"tools": TOOLS})
    if method == "pid":
        return result(req_id, {"pid": os.getpid()})
    if method == "echo/params":
        return result(req_id, {"params": params})
    if method == "null/result":
        return {"jsonrpc": "2.0", "id": req_id, "result": None}
    if method == "tools/call":
        name = params.get("name")
        args = params.get("arguments") or {}
        if name == "echo":
            # "pad" (not declared) adds that many x: a reply of any length.
            text = args.get("text", "") + "x" * int(args.get("pad", 0))
            return result(req_id, {"content": [{"type": "text", "text": text}]})
        if name == "ask":
            responses = params.get("inputResponses")
            state = params.get("requestState")
            if responses is None:
                return result(req_id, {"resultType": "input_required", "requestState": "round1",
                                       "inputRequests": {
                                           "b": {"method": "elicitation/create", "params": {"message": "Colour?"}},
                                           "a": {"method": "elicitation/create", "params": {"message": "Name?"}}}})
            return result(req_id, {"content": [{"type": "text", "text": json.dumps(
                {"state": state, "responses": responses}, sort_keys=True)}]})
        if name in ("list_issues", "create_issue"):
            return result(req_id, {"content": [{"type": "text", "text": name + " ran with " + json.dumps(args)}]})
        if name == "get weather":
            return result(req_id, {"content": [{"type": "text", "text": "sunny in " + str(args.get("city"))}]})
        if name == "loop":
            n = (params.get("requestState") or 0) + 1
            return result(req_id, {"resultType": "input_required", "requestState": n, "inputRequests": {
                "k": {"method": "elicitation/create", "params": {"message": "again %d" % n}}}})
        if name == "weird":
            return result(req_id, {"resultType": "bogus"})
        if name == "shape":
            return result(req_id, {"content": [{"type": "text", "text": "ignored"}],
                                   "structuredContent": {"b": 1, "a": [True]}})
        if name == "broken":
            return result(req_id, {"isError": True,
                                   "content": [{"type": "image", "mimeType": "image/png", "data": "iVBORw0K"}]})
        if name == "slow":
            time.sleep(2)
            return result(req_id, {"content": []})
        return {"jsonrpc": "2.0", "id": req_id, "error": {"code": -32602, "message": "unknown tool " + str(name)}}
    return {"jsonrpc": "2.0", "id": req_id, "error": {"code": -32601, "message": "method not found"}}


def stdio_main():
    out = sys.stdout
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        req = json.loads(line)
        log(req)
        reply = handle(req)
        if reply is None:
            continue
        if SCENARIO == "banner":
            out.write("peer26 says hello\n")
        if SCENARIO == "stringid" and "id" in reply:
            reply["id"] = str(reply["id"])
        if SCENARIO == "big":
            reply = result(req.get("id"), {"blob": "x" * (17 << 20)})
        if SCENARIO == "malformed":
            out.write("{\"jsonrpc\": \"2.0\", \"id\": %s, \"result\": {\n" % json.dumps(req.get("id")))
            out.flush()
            continue
        out.write(json.dumps(reply) + "\n")
        if SCENARIO == "trailing" and req.get("method") == "server/discover":
            out.write('{"jsonrpc":"2.0","method":"notifications/message","params":{"n":1}}\n')
            out.write('{"jsonrpc":"2.0","method":"notifications/message","params":{"n":2}}\n')
        out.flush()
        if SCENARIO == "exit" and req.get("method") == "server/discover":
            return


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        # Headers and body go out as two writes; without this the second
        # waits for the client's delayed acknowledgement (about 40 ms).
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def send(self, status, body, ctype="application/json", extra=None):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        try:
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client stopped reading (a reply over its cap)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        req = json.loads(self.rfile.read(n))
        entry = dict(req)
        entry["_headers"] = {k: v for k, v in self.headers.items()}
        log(entry)
        if SCENARIO.startswith("status:"):
            return self.send(int(SCENARIO.split(":")[1]), "nope\n", "text/plain")
        if SCENARIO.startswith("status-err:"):
            return self.send(int(SCENARIO.split(":")[1]), json.dumps(
                {"jsonrpc": "2.0", "id": req.get("id"), "error": {"code": -32000, "message": "server broke"}}))
        if SCENARIO == "challenge":
            return self.send(401, "{}", extra={"WWW-Authenticate": 'Bearer resource_metadata="http://127.0.0.1:1/x"'})
        if SCENARIO == "silent":
            time.sleep(30)
            return
        if SCENARIO == "big":
            return self.send(200, json.dumps(result(req.get("id"), {"blob": "x" * (17 << 20)})))
        if SCENARIO == "malformed":
            return self.send(200, '{"jsonrpc": "2.0", "result": {')
        reply = handle(req)
        if SCENARIO in ("sse", "sse2"):
            events = 'event: message\ndata: {"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}}\n\n'
            if SCENARIO == "sse2":
                events += "data: " + json.dumps(result(req.get("id"), {"first": True})) + "\n\n"
            events += ": comment\ndata: " + json.dumps(reply) + "\n\n"
            return self.send(200, events, "text/event-stream")
        self.send(200, json.dumps(reply))


def main():
    global SCENARIO
    args = sys.argv[1:]
    if len(args) >= 2 and args[0] == "--stdio":
        SCENARIO = args[1]
        stdio_main()
    elif len(args) >= 3 and args[0] == "--http":
        SCENARIO = args[2]
        server = ThreadingHTTPServer(("127.0.0.1", int(args[1])), Handler)
        server.daemon_threads = True
        print("listening", server.server_address[1], flush=True)
        server.serve_forever()
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
