// /mcp as an OAuth resource server: a small stand-in authorization server here (its metadata, a
// JWKS, tokens signed with node:crypto) and orinth_api checking the tokens it issues — right,
// expired, for another audience or issuer, badly signed, without the scope, signed with a key it
// rotated in later — plus the protected resource metadata and a real SDK client with a token.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { Client, StreamableHTTPClientTransport } from "@modelcontextprotocol/client";
import { check, summary } from "./checks.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.ORINTH_BUILD_DIR ?? path.join(here, "..", "..", "build");
const API_TOKEN = "oauth-test-api-token";
const SCOPE = "orinth:run";

function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// The stand-in authorization server: two keys, the second published only once `rotated` is set.
const first = crypto.generateKeyPairSync("rsa", { modulusLength: 2048 });
const second = crypto.generateKeyPairSync("rsa", { modulusLength: 2048 });
const stranger = crypto.generateKeyPairSync("rsa", { modulusLength: 2048 });
let rotated = false;
let jwksFetches = 0;
const jwk = (pair, kid) => ({ ...pair.publicKey.export({ format: "jwk" }), kid, use: "sig", alg: "RS256" });
const asPort = await freePort();
const issuer = `http://127.0.0.1:${asPort}`;
const authorizationServer = http.createServer((request, response) => {
  const send = (body) => {
    response.writeHead(200, { "Content-Type": "application/json" });
    response.end(JSON.stringify(body));
  };
  if (request.url === "/.well-known/oauth-authorization-server") {
    send({ issuer, jwks_uri: `${issuer}/jwks`, authorization_endpoint: `${issuer}/authorize`,
           token_endpoint: `${issuer}/token`, response_types_supported: ["code"] });
  } else if (request.url === "/jwks") {
    jwksFetches++;
    send({ keys: rotated ? [jwk(first, "k1"), jwk(second, "k2")] : [jwk(first, "k1")] });
  } else {
    response.writeHead(404).end();
  }
});
await new Promise((resolve) => authorizationServer.listen(asPort, "127.0.0.1", resolve));

const apiPort = await freePort();
const audience = `http://127.0.0.1:${apiPort}/mcp`;
const b64 = (value) => Buffer.from(typeof value === "string" ? value : JSON.stringify(value)).toString("base64url");
function token(claims = {}, { key = first.privateKey, kid = "k1", alg = "RS256" } = {}) {
  const now = Math.floor(Date.now() / 1000);
  const head = b64({ alg, typ: "JWT", kid });
  const body = b64({ iss: issuer, aud: audience, sub: "tester", iat: now, exp: now + 3600, scope: `${SCOPE} other`,
                     ...claims });
  const signature = alg === "none" ? "" : crypto.sign("sha256", Buffer.from(`${head}.${body}`), key).toString("base64url");
  return `${head}.${body}.${signature}`;
}

const env = { ...process.env, ORINTH_HOST: "127.0.0.1", ORINTH_PORT: String(apiPort), ORINTH_API_TOKEN: API_TOKEN,
              ORINTH_OAUTH_ISSUER: issuer, ORINTH_OAUTH_AUDIENCE: audience, ORINTH_OAUTH_SCOPE: SCOPE };
const api = spawn(path.join(buildDir, "orinth_api"), [], { env, stdio: ["ignore", "ignore", "pipe"] });
let apiErrors = "";
api.stderr.on("data", (chunk) => { apiErrors += chunk; });


const meta = { "io.modelcontextprotocol/protocolVersion": "2026-07-28", "io.modelcontextprotocol/clientCapabilities": {} };
const list = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list", params: { _meta: meta } });
function post(authorization) {
  const headers = { "Content-Type": "application/json", "MCP-Protocol-Version": "2026-07-28", "Mcp-Method": "tools/list" };
  if (authorization !== undefined) headers.Authorization = authorization;
  return fetch(audience, { method: "POST", headers, body: list });
}

try {
  for (let i = 0; i < 300; i++) {
    try {
      if ((await fetch(`http://127.0.0.1:${apiPort}/health`)).ok) break;
    } catch {}
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const metadataUrl = `http://127.0.0.1:${apiPort}/.well-known/oauth-protected-resource/mcp`;

  await check("the protected resource metadata names the resource and its authorization server", async () => {
    const metadata = await fetch(metadataUrl);
    assert.equal(metadata.status, 200);
    assert.deepEqual(await metadata.json(), { authorization_servers: [issuer], bearer_methods_supported: ["header"],
                                              resource: audience, scopes_supported: [SCOPE] });
    assert.equal((await fetch(`http://127.0.0.1:${apiPort}/.well-known/oauth-protected-resource/other`)).status, 404);
  });

  await check("tokens: 200 for a right one, 401 or 403 as the token is wrong", async () => {
    const cases = [
      ["a right token", `Bearer ${token()}`, 200],
      ["the API token", `Bearer ${API_TOKEN}`, 200],
      ["no token", undefined, 401, `Bearer resource_metadata="${metadataUrl}"`],
      ["expired", `Bearer ${token({ exp: Math.floor(Date.now() / 1000) - 3600 })}`, 401, "invalid_token"],
      ["not yet valid", `Bearer ${token({ nbf: Math.floor(Date.now() / 1000) + 3600 })}`, 401, "invalid_token"],
      ["another audience", `Bearer ${token({ aud: "http://elsewhere.example/mcp" })}`, 401, "invalid_token"],
      ["an audience list with ours", `Bearer ${token({ aud: ["http://elsewhere.example/mcp", audience] })}`, 200],
      ["another issuer", `Bearer ${token({ iss: "http://127.0.0.1:1" })}`, 401, "invalid_token"],
      ["a bad signature", `Bearer ${token({}, { key: stranger.privateKey })}`, 401, "invalid_token"],
      ["alg none", `Bearer ${token({}, { alg: "none" })}`, 401, "invalid_token"],
      ["not a JWT", "Bearer abc.def", 401, "invalid_token"],
      ["no scope", `Bearer ${token({ scope: "other" })}`, 403, `error="insufficient_scope", scope="${SCOPE}"`],
      ["another scheme", `Basic ${Buffer.from("a:b").toString("base64")}`, 401, "invalid_token"],
    ];
    for (const [name, authorization, status, challenge] of cases) {
      const answer = await post(authorization);
      assert.equal(answer.status, status, name);
      if (challenge) {
        const header = answer.headers.get("www-authenticate");
        assert.ok(header?.includes(challenge), `${name}: ${header}`);
        assert.ok(header.includes(`resource_metadata="${metadataUrl}"`), `${name}: ${header}`);
      } else {
        assert.equal((await answer.json()).result.tools.length, 5, name);
      }
    }
  });

  await check("a key rotated in after start is fetched when a token names it", async () => {
    const before = jwksFetches;
    rotated = true;
    const answer = await post(`Bearer ${token({}, { key: second.privateKey, kid: "k2" })}`);
    assert.equal(answer.status, 200);
    assert.equal(jwksFetches, before + 1);
    // A kid that is nowhere is refused without asking again at once.
    assert.equal((await post(`Bearer ${token({}, { kid: "k9" })}`)).status, 401);
    assert.equal(jwksFetches, before + 1);
  });

  await check("the other routes still want the API token, not an access token", async () => {
    const kept = await fetch(`http://127.0.0.1:${apiPort}/executions`, { headers: { Authorization: `Bearer ${token()}` } });
    assert.equal(kept.status, 401);
    const allowed = await fetch(`http://127.0.0.1:${apiPort}/executions`, { headers: { Authorization: `Bearer ${API_TOKEN}` } });
    assert.equal(allowed.status, 200);
  });

  await check("the SDK v2 client with an access token lists and calls", async () => {
    const client = new Client({ name: "orinth-oauth-test", version: "1.0.0" },
      { versionNegotiation: { mode: { pin: "2026-07-28" } } });
    const good = token();
    await client.connect(new StreamableHTTPClientTransport(new URL(audience), { authProvider: { token: async () => good } }));
    try {
      assert.equal((await client.listTools()).tools.length, 5);
      const valid = await client.callTool({ name: "orinth_validate", arguments: { code: "§ROOT 0x1 { }" } });
      assert.equal(valid.structuredContent.valid, true);
    } finally {
      await client.close();
    }
    // Tokens never reach the server's output.
    assert.ok(!apiErrors.includes(good.split(".")[2]));
  });
} finally {
  api.kill("SIGTERM");
  authorizationServer.close();
}
process.exit(summary() ? 1 : 0);
