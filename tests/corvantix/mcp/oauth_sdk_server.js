// The official MCP TypeScript SDK's authorization router as a third-party
// authorization server, with a protected resource behind the SDK's bearer
// middleware, for the MCP client's OAuth tests.
//
//   node oauth_sdk_server.js <node_modules folder>
//
// Prints "listening on http://127.0.0.1:<port>". The client "sdk-client"
// authenticates with client_secret_post; consent is automatic. POST
// /_control expires every access token; GET /_log lists the token grants.
'use strict';
const [modules] = process.argv.slice(2);
const express = require(modules + '/express');
const sdk = modules + '/@modelcontextprotocol/sdk/dist/cjs/server/auth';
const { mcpAuthRouter, getOAuthProtectedResourceMetadataUrl } = require(sdk + '/router.js');
const { requireBearerAuth } = require(sdk + '/middleware/bearerAuth.js');
const { InvalidGrantError, InvalidTokenError, InvalidTargetError } = require(sdk + '/errors.js');
const crypto = require('crypto');

const rand = () => crypto.randomBytes(24).toString('base64url');
const codes = new Map();
const access = new Map();
const refresh = new Map();
const grants = [];

const client = {
  client_id: 'sdk-client',
  client_secret: 'sdk-secret',
  redirect_uris: ['http://127.0.0.1:1/callback'], // any loopback port matches (RFC 8252)
  token_endpoint_auth_method: 'client_secret_post',
};

function issue(clientId, scopes, resource) {
  const token = rand();
  const rt = rand();
  access.set(token, { clientId, scopes, resource, expiresAt: Math.floor(Date.now() / 1000) + 3600 });
  refresh.set(rt, { clientId, scopes, resource });
  return { access_token: token, token_type: 'bearer', expires_in: 3600, refresh_token: rt, scope: scopes.join(' ') };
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
    if (!got || got.clientId !== c.client_id || redirectUri !== got.params.redirectUri) {
      throw new InvalidGrantError('bad code');
    }
    if (!resource || !got.params.resource || resource.href !== got.params.resource.href) {
      throw new InvalidTargetError('resource does not match');
    }
    grants.push({ grant: 'authorization_code', resource: resource.href });
    return issue(c.client_id, got.params.scopes, resource.href);
  },
  async exchangeRefreshToken(c, rt, scopes, resource) {
    const got = refresh.get(rt);
    if (!got || got.clientId !== c.client_id) throw new InvalidGrantError('bad refresh token');
    if (resource && resource.href !== got.resource) throw new InvalidTargetError('resource does not match');
    refresh.delete(rt);
    grants.push({ grant: 'refresh_token', resource: resource ? resource.href : '' });
    return issue(c.client_id, got.scopes, got.resource);
  },
  async verifyAccessToken(token) {
    const got = access.get(token);
    if (!got) throw new InvalidTokenError('unknown token');
    return { token, clientId: got.clientId, scopes: got.scopes, resource: new URL(got.resource),
             expiresAt: got.expiresAt };
  },
};

const app = express();
const server = app.listen(0, '127.0.0.1', () => {
  const base = 'http://127.0.0.1:' + server.address().port;
  const resource = new URL(base + '/mcp');
  app.use(mcpAuthRouter({ provider, issuerUrl: new URL(base), resourceServerUrl: resource, scopesSupported: ['tools'] }));
  app.post('/mcp', requireBearerAuth({ verifier: provider, resourceMetadataUrl: getOAuthProtectedResourceMetadataUrl(resource) }),
           (req, res) => res.json({ ok: true, client: req.auth.clientId }));
  app.post('/_control', (req, res) => {
    for (const t of access.values()) t.expiresAt = Math.floor(Date.now() / 1000) - 1;
    res.json({ ok: true });
  });
  app.get('/_log', (req, res) => res.json({ grants }));
  process.stdout.write('listening on ' + base + '\n');
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
