#!/usr/bin/env node
// An OAuth2 provider on 127.0.0.1 over HTTPS (test CA): the npm package
// oauth2-mock-server from the front end's packages, with a few changes to
// its answers for sign-in tests.
//
//     node oauth2_provider.mjs --dir FOLDER --tls-dir CA_FOLDER
//          [--access-token TOKEN] [--deny] [--no-refresh-token]
//
// Prints "READY port=PORT" once listening. /authorize answers at once with
// a redirect to redirect_uri carrying code and state (with --deny: error=
// access_denied and state, no code). /token checks the PKCE verifier of an
// authorization code; with --access-token every access token it issues is
// TOKEN; with --no-refresh-token its answers carry no refresh token. Each
// token request is appended to FOLDER/requests.log as one JSON
// line: the form fields and the status answered.
import { createRequire } from 'node:module';
import { appendFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

const here = dirname(fileURLToPath(import.meta.url));
const fromUi = createRequire(join(here, '..', '..', 'ui', 'package.json'));
const { OAuth2Server, Events } = await import(pathToFileURL(fromUi.resolve('oauth2-mock-server')).href);

const { values } = parseArgs({
  options: {
    dir: { type: 'string' },
    'tls-dir': { type: 'string' },
    'access-token': { type: 'string' },
    deny: { type: 'boolean', default: false },
    'no-refresh-token': { type: 'boolean', default: false },
  },
});
mkdirSync(values.dir, { recursive: true });

const tls = values['tls-dir'];
const server = new OAuth2Server(join(tls, 'server.key'), join(tls, 'server-chain.pem'));
await server.issuer.keys.generate('RS256');

if (values.deny) {
  server.service.on(Events.BeforeAuthorizeRedirect, (redirect) => {
    redirect.url.searchParams.delete('code');
    redirect.url.searchParams.set('error', 'access_denied');
  });
}
server.service.on(Events.BeforeResponse, (response, req) => {
  if (values['access-token'] && response.statusCode === 200 && typeof response.body === 'object')
    response.body.access_token = values['access-token'];
  if (values['no-refresh-token'] && typeof response.body === 'object') delete response.body.refresh_token;
  appendFileSync(join(values.dir, 'requests.log'),
                 JSON.stringify({ form: req.body, status: response.statusCode }) + '\n');
});

await server.start(0, '127.0.0.1');
console.log(`READY port=${server.address().port}`);

// Until told to stop, or until the test process that started us is gone.
const parent = process.ppid;
const stop = async () => { await server.stop(); process.exit(0); };
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
setInterval(() => { if (process.ppid !== parent) stop(); }, 500);
