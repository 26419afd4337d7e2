// An MCP server on the official TypeScript SDK behind the SDK's bearer
// middleware, with the SDK's authorization router as its authorization
// server, for the older-revision OAuth tests:
//
//   node mcp_oauth_sdk_server.js <node_modules> [expires_in] [reject]
//
// Prints "listening on http://127.0.0.1:<port>". The public client
// "sdk-client" (method "none") is registered; consent is automatic and the
// scope "tools" is granted. Tokens live `expires_in` seconds (3600 by
// default); with "reject" no token is ever accepted. The tool "whoami"
// answers the client id and scopes of the token; "admin" demands the
// scope "admin" and answers 403 insufficient_scope without it. GET /_log
// lists the token grants and, per JSON-RPC method, whether a bearer
// token came with it.
'use strict';
const path = require('path');
const [modules, expiresArg, rejectArg] = process.argv.slice(2);
const expiresIn = Number(expiresArg || 3600);
const reject = rejectArg === 'reject';
const express = require(path.join(modules, 'express'));
const sdk = (p) => require(path.join(modules, '@modelcontextprotocol/sdk/dist/cjs', p));
const { mcpAuthRouter, getOAuthProtectedResourceMetadataUrl } = sdk('server/auth/router.js');
const { requireBearerAuth } = sdk('server/auth/middleware/bearerAuth.js');
const { InvalidGrantError, InvalidTokenError } = sdk('server/auth/errors.js');
const { Server } = sdk('server/index.js');
const { StreamableHTTPServerTransport } = sdk('server/streamableHttp.js');
const types = sdk('types.js');
const crypto = require('crypto');

const rand = () => crypto.randomBytes(24).toString('base64url');
const codes = new Map();
const access = new Map();
const refresh = new Map();
const grants = [];
const requests = [];

const client = { client_id: 'sdk-client', redirect_uris: ['http://127.0.0.1:1/callback'], token_endpoint_auth_method: 'none' };

function issue(clientId, scopes, resource) {
  const token = rand();
  const rt = rand();
  access.set(token, { clientId, scopes, resource, expiresAt: Math.floor(Date.now() / 1000) + 3600 });
  refresh.set(rt, { clientId, scopes, resource });
  return { access_token: token, token_type: 'bearer', expires_in: expiresIn, refresh_token: rt, scope: scopes.join(' ') };
}

const provider = {
  clientsStore: { getClient: async (id) => (id === client.client_id ? client : undefined) },
  async authorize(c, params, res) {
    const code = rand();
    codes.set(code, { clientId: c.client_id, params });
    const u = new URL(params.redirectUri);
    u.searchParams.set('code', code);
    if (params.state !== undefined) u.searchParams.set('state', params.state);
    res.redirect(302, u.href);
  },
  async challengeForAuthorizationCode(c, code) {
    const got = codes.get(code);
    if (!got) throw new InvalidGrantError('unknown code');
    return got.params.codeChallenge;
  },
  async exchangeAuthorizationCode(c, code, verifier, redirectUri, resource) {
    const got = codes.get(code);
    codes.delete(code);
    if (!got || got.clientId !== c.client_id) throw new InvalidGrantError('bad code');
    grants.push({ grant: 'authorization_code', resource: resource ? resource.href : '', scopes: got.params.scopes || [] });
    return issue(c.client_id, ['tools'], resource ? resource.href : '');
  },
  async exchangeRefreshToken(c, rt, scopes, resource) {
    const got = refresh.get(rt);
    if (!got || got.clientId !== c.client_id) throw new InvalidGrantError('bad refresh token');
    refresh.delete(rt);
    grants.push({ grant: 'refresh_token', resource: resource ? resource.href : '' });
    return issue(c.client_id, got.scopes, got.resource);
  },
  async verifyAccessToken(token) {
    const got = access.get(token);
    if (!got || reject) throw new InvalidTokenError('unknown token');
    return { token, clientId: got.clientId, scopes: got.scopes, expiresAt: got.expiresAt };
  },
};

function makeServer(auth) {
  const server = new Server({ name: 'oauth-sdk-peer', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(types.ListToolsRequestSchema, async () => ({
    tools: [
      { name: 'whoami', description: 'The token holder', inputSchema: { type: 'object', properties: {} } },
      { name: 'admin', description: 'Needs the admin scope', inputSchema: { type: 'object', properties: {} } },
    ],
  }));
  server.setRequestHandler(types.CallToolRequestSchema, async (req) => {
    if (req.params.name === 'whoami') {
      return { content: [{ type: 'text', text: auth.clientId + ' ' + auth.scopes.join(' ') }] };
    }
    return { content: [{ type: 'text', text: 'admin done' }] };
  });
  return server;
}

const app = express();
app.use(express.json());
const listener = app.listen(0, '127.0.0.1', () => {
  const base = 'http://127.0.0.1:' + listener.address().port;
  const resource = new URL(base + '/mcp');
  const prm = getOAuthProtectedResourceMetadataUrl(resource);
  app.use(mcpAuthRouter({ provider, issuerUrl: new URL(base), resourceServerUrl: resource, scopesSupported: ['tools'] }));
  app.post('/mcp', (req, res, next) => {
    const h = req.headers.authorization || '';
    requests.push({ method: req.body && req.body.method, bearer: h.startsWith('Bearer ') });
    next();
  }, requireBearerAuth({ verifier: provider, resourceMetadataUrl: prm }), async (req, res) => {
    const body = req.body || {};
    if (body.method === 'tools/call' && body.params && body.params.name === 'admin' && !req.auth.scopes.includes('admin')) {
      res.set('WWW-Authenticate', `Bearer error="insufficient_scope", scope="tools admin", resource_metadata="${prm}"`);
      res.status(403).json({ error: 'insufficient_scope' });
      return;
    }
    const server = makeServer(req.auth);
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
    res.on('close', () => { transport.close(); server.close(); });
    await server.connect(transport);
    await transport.handleRequest(req, res, body);
  });
  app.all('/mcp', (req, res) => res.status(405).set('Allow', 'POST').end());
  app.get('/_log', (req, res) => res.json({ grants, requests }));
  process.stdout.write('listening on ' + base + '\n');
});
process.on('SIGTERM', () => listener.close(() => process.exit(0)));
