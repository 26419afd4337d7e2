#!/usr/bin/env python3
"""A scripted A2A peer (standard library only), sharing no code with ours.

  peer.py server SCRIPT   an A2A agent: serves the card and the JSON-RPC
                          replies the script holds, byte for byte, and keeps
                          every request it got
  peer.py client URL      plays the exchanges of a script read from standard
                          input against the server at URL, one JSON line of
                          output per exchange

Server script (JSON):
  {"card": {"status": 200, "body": "<bytes>"},
   "rpc": [{"status": 200, "body": "<bytes>", "delay_ms": 0}, ...],
   "rpc_default": {...}}
Each POST takes the next "rpc" reply (then "rpc_default", else a 500). The
text "{{port}}" in a body is replaced by the port served. GET /_peer/requests
answers the requests received so far as a JSON array of {"method", "path",
"headers", "body"}. Prints "listening on http://127.0.0.1:<port>" once it
serves; ends on SIGTERM or SIGINT.

Client script (JSON array of exchanges):
  {"method": "GET"|"POST"|..., "path": "/...", "headers": {...},
   "body": "<bytes>", "until_state": "completed", "tries": 100}
"{{taskId}}" in a body is replaced by the "id" of the last task result seen.
With "until_state" the exchange repeats (every 20 ms, at most "tries" times)
until the reply's result.status.state is that state. Each exchange prints
{"status": <code>, "content_type": "...", "allow": "...", "body": "<bytes>"}.
"""
import http.client
import http.server
import json
import signal
import sys
import threading
import time
import urllib.parse


def serve(script_path):
    with open(script_path, encoding='utf-8') as f:
        script = json.load(f)
    lock = threading.Lock()
    state = {'next': 0, 'requests': []}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = 'HTTP/1.1'

        def log_message(self, *args):
            pass

        def reply(self, spec):
            time.sleep(spec.get('delay_ms', 0) / 1000.0)
            body = spec.get('body', '').replace('{{port}}', str(self.server.server_port)).encode('utf-8')
            self.send_response(spec.get('status', 200))
            self.send_header('Content-Type', spec.get('content_type', 'application/json'))
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def record(self, body):
            with lock:
                state['requests'].append({'method': self.command, 'path': self.path,
                                          'headers': {k: v for k, v in self.headers.items()},
                                          'body': body.decode('utf-8', 'replace')})

        def do_GET(self):
            if self.path == '/_peer/requests':
                with lock:
                    data = json.dumps(state['requests'])
                return self.reply({'body': data})
            self.record(b'')
            self.reply(script.get('card', {'status': 404, 'body': 'no card'}))

        def do_POST(self):
            n = int(self.headers.get('Content-Length', '0'))
            body = self.rfile.read(n)
            self.record(body)
            with lock:
                rpc = script.get('rpc', [])
                if state['next'] < len(rpc):
                    spec = rpc[state['next']]
                    state['next'] += 1
                else:
                    spec = script.get('rpc_default', {'status': 500, 'body': 'script exhausted'})
            self.reply(spec)

    srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    srv.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *a: threading.Thread(target=srv.shutdown).start())
    print('listening on http://127.0.0.1:%d' % srv.server_port, flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


def play(url):
    steps = json.load(sys.stdin)
    u = urllib.parse.urlsplit(url)
    task_id = ''
    for step in steps:
        tries = step.get('tries', 100) if 'until_state' in step else 1
        for attempt in range(tries):
            conn = http.client.HTTPConnection(u.hostname, u.port, timeout=10)
            body = step.get('body')
            if body is not None:
                body = body.replace('{{taskId}}', task_id).encode('utf-8')
            conn.request(step.get('method', 'POST'), step.get('path', '/'), body=body,
                         headers=step.get('headers', {}))
            resp = conn.getresponse()
            data = resp.read().decode('utf-8', 'replace')
            out = {'status': resp.status, 'content_type': resp.getheader('Content-Type', ''),
                   'allow': resp.getheader('Allow', ''), 'body': data}
            conn.close()
            state = ''
            try:
                result = json.loads(data).get('result')
                if isinstance(result, dict):
                    task_id = result.get('id', task_id)
                    state = (result.get('status') or {}).get('state', '')
            except (ValueError, AttributeError):
                pass
            if 'until_state' not in step or state == step['until_state'] or attempt == tries - 1:
                break
            time.sleep(0.02)
        print(json.dumps(out), flush=True)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ('server', 'client'):
        sys.stderr.write(__doc__)
        return 2
    if sys.argv[1] == 'server':
        serve(sys.argv[2])
    else:
        play(sys.argv[2])
    return 0


if __name__ == '__main__':
    sys.exit(main())
