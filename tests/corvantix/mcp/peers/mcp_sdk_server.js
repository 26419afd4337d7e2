// An MCP server on the official TypeScript SDK, for the client tests:
//   node mcp_sdk_server.js <node_modules> stdio
//   node mcp_sdk_server.js <node_modules> http|stateless|sse <port>
// The HTTP modes print "ready <port>" once they listen (the bound port:
// give 0). Tools (two per page of
// tools/list, so a client must follow the cursors): echo, pid, slow (progress
// every `every` ms for `ms` ms, or silence with every 0), ask (an
// elicitation round trip), add, picture, where (the
// working folder and $PEER_VAR). Resources: one text, one blob.
'use strict';
const path = require('path');
const http = require('http');
const modules = process.argv[2];
const mode = process.argv[3];
const port = Number(process.argv[4] || 0);
const sdk = (p) => require(path.join(modules, '@modelcontextprotocol/sdk/dist/cjs', p));
const { Server } = sdk('server/index.js');
const types = sdk('types.js');

const tools = [
  { name: 'echo', description: 'Echo the text', inputSchema: { type: 'object', properties: { text: { type: 'string' } }, required: ['text'] },
    annotations: { readOnlyHint: true } },
  { name: 'pid', description: 'The server process id', inputSchema: { type: 'object', properties: {} } },
  { name: 'slow', description: 'Take a while', inputSchema: { type: 'object', properties: { ms: { type: 'number' }, every: { type: 'number' } } } },
  { name: 'ask', description: 'Ask the user', inputSchema: { type: 'object', properties: {} } },
  { name: 'add', description: 'Add two numbers', inputSchema: { type: 'object', properties: { a: { type: 'number' }, b: { type: 'number' } } } },
  { name: 'picture', description: 'A tiny picture', inputSchema: { type: 'object', properties: {} } },
  { name: 'where', description: 'Working folder and PEER_VAR', inputSchema: { type: 'object', properties: {} } },
];
const pageSize = 2;

function makeServer() {
  const server = new Server({ name: 'sdk-peer', version: '1.0.0' }, { capabilities: { tools: {}, resources: {} } });
  server.setRequestHandler(types.ListToolsRequestSchema, async (req) => {
    const start = req.params && req.params.cursor ? Number(req.params.cursor) : 0;
    const page = tools.slice(start, start + pageSize);
    const next = start + pageSize < tools.length ? String(start + pageSize) : undefined;
    return next ? { tools: page, nextCursor: next } : { tools: page };
  });
  server.setRequestHandler(types.CallToolRequestSchema, async (req, extra) => {
    const args = req.params.arguments || {};
    switch (req.params.name) {
      case 'echo':
        // "pad" (not declared) adds that many x: an answer of any length.
        return { content: [{ type: 'text', text: 'echo: ' + args.text + 'x'.repeat(args.pad || 0) }] };
      case 'pid':
        return { content: [{ type: 'text', text: String(process.pid) }] };
      case 'add':
        return { content: [{ type: 'text', text: 'sum' }], structuredContent: { sum: args.a + args.b } };
      case 'where':
        return { content: [{ type: 'text', text: process.cwd() + ' ' + (process.env.PEER_VAR || '') }] };
      case 'picture':
        return { content: [{ type: 'image', mimeType: 'image/png', data: 'iVBORw0KGgo=' }] };
      case 'slow': {
        const token = req.params._meta && req.params._meta.progressToken;
        const end = Date.now() + (args.ms || 0);
        let n = 0;
        while (Date.now() < end) {
          const wait = args.every > 0 ? Math.min(args.every, end - Date.now()) : end - Date.now();
          await new Promise((r) => setTimeout(r, wait));
          if (args.every > 0 && token !== undefined) {
            await extra.sendNotification({ method: 'notifications/progress', params: { progressToken: token, progress: ++n } });
          }
        }
        return { content: [{ type: 'text', text: 'done after ' + n + ' progress' }] };
      }
      case 'ask': {
        const r = await server.elicitInput({
          message: 'Your name?',
          requestedSchema: { type: 'object', properties: { name: { type: 'string' } }, required: ['name'] },
        });
        return { content: [{ type: 'text', text: r.action + ':' + (r.content ? r.content.name : '') }] };
      }
    }
    return { content: [{ type: 'text', text: 'no such tool' }], isError: true };
  });
  server.setRequestHandler(types.ListResourcesRequestSchema, async () => ({
    resources: [
      { uri: 'file:///notes.txt', name: 'notes', mimeType: 'text/plain', description: 'Shop notes' },
      { uri: 'file:///logo.png', name: 'logo', mimeType: 'image/png' },
    ],
  }));
  server.setRequestHandler(types.ReadResourceRequestSchema, async (req) => {
    if (req.params.uri === 'file:///notes.txt') {
      return { contents: [{ uri: req.params.uri, mimeType: 'text/plain', text: 'open 9 to 5' }] };
    }
    if (req.params.uri === 'file:///logo.png') {
      return { contents: [{ uri: req.params.uri, mimeType: 'image/png', blob: 'iVBORw0KGgo=' }] };
    }
    throw new types.McpError(types.ErrorCode.InvalidParams, 'no such resource');
  });
  return server;
}

async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const text = Buffer.concat(chunks).toString();
  return text ? JSON.parse(text) : undefined;
}

async function main() {
  if (mode === 'stdio') {
    const { StdioServerTransport } = sdk('server/stdio.js');
    await makeServer().connect(new StdioServerTransport());
    return;
  }
  const { StreamableHTTPServerTransport } = sdk('server/streamableHttp.js');
  const { SSEServerTransport } = sdk('server/sse.js');
  const sessions = new Map();
  const httpServer = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url, 'http://127.0.0.1');
      if (mode === 'sse') {
        if (req.method === 'GET' && url.pathname === '/sse') {
          const t = new SSEServerTransport('/messages', res);
          sessions.set(t.sessionId, t);
          res.on('close', () => sessions.delete(t.sessionId));
          await makeServer().connect(t);
          return;
        }
        if (req.method === 'POST' && url.pathname === '/messages') {
          const t = sessions.get(url.searchParams.get('sessionId'));
          if (!t) { res.writeHead(404).end('no session'); return; }
          await t.handlePostMessage(req, res, await readBody(req));
          return;
        }
        res.writeHead(404).end('not found');
        return;
      }
      if (url.pathname !== '/mcp') { res.writeHead(404).end('not found'); return; }
      const body = req.method === 'POST' ? await readBody(req) : undefined;
      if (mode === 'stateless') {
        if (req.method !== 'POST') { res.writeHead(405).end(); return; }
        const t = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
        const s = makeServer();
        res.on('close', () => { t.close(); s.close(); });
        await s.connect(t);
        await t.handleRequest(req, res, body);
        return;
      }
      const id = req.headers['mcp-session-id'];
      let t = id ? sessions.get(id) : undefined;
      if (!t) {
        if (id || req.method !== 'POST' || !types.isInitializeRequest(body)) {
          res.writeHead(id ? 404 : 400).end('no session');
          return;
        }
        t = new StreamableHTTPServerTransport({
          sessionIdGenerator: () => require('crypto').randomUUID(),
          onsessioninitialized: (sid) => sessions.set(sid, t),
        });
        t.onclose = () => { if (t.sessionId) sessions.delete(t.sessionId); };
        await makeServer().connect(t);
      }
      await t.handleRequest(req, res, body);
    } catch (e) {
      if (!res.headersSent) res.writeHead(500).end(String(e));
    }
  });
  httpServer.listen(port, '127.0.0.1', () => console.log('ready ' + httpServer.address().port));
}

main().catch((e) => { console.error(e); process.exit(1); });
