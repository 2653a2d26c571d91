// Loaded into a node's JavaScript guest (NODE_OPTIONS=--require) when the node goes out through its
// egress proxy: Node's fetch and its http and https modules ignore HTTPS_PROXY, so fetch's
// dispatcher and the modules' default agents are replaced by ones whose every connection is a
// CONNECT tunnel through the proxy (TLS inside the tunnel for https).
"use strict";
(() => {
  const proxyText = process.env.HTTPS_PROXY || process.env.HTTP_PROXY;
  if (!proxyText) return;
  const proxy = new URL(proxyText);
  const http = require("http");
  const https = require("https");
  const tls = require("tls");
  // The connections to the proxy itself, made before the default agents are replaced.
  const toProxy = new http.Agent();

  // A tunnel to host:port, or the proxy's refusal as the error (its reason phrase says why).
  function tunnel(host, port, callback) {
    const target = `${host}:${port}`;
    const request = http.request({ host: proxy.hostname, port: proxy.port, method: "CONNECT", path: target,
                                   headers: { host: target }, agent: toProxy });
    request.once("connect", (response, socket) => {
      if (response.statusCode === 200) return callback(null, socket);
      socket.destroy();
      callback(new Error(response.statusMessage || `egress proxy refused ${target} (${response.statusCode})`));
    });
    request.once("error", callback);
    request.end();
  }

  function secure(socket, options, callback) {
    const wrapped = tls.connect({ ...options, socket });
    wrapped.once("secureConnect", () => callback(null, wrapped));
    wrapped.once("error", callback);
  }

  class HttpTunnelAgent extends http.Agent {
    createConnection(options, callback) {
      tunnel(options.host, options.port || 80, callback);
    }
  }
  class HttpsTunnelAgent extends https.Agent {
    createConnection(options, callback) {
      tunnel(options.host, options.port || 443, (error, socket) => {
        if (error) return callback(error);
        secure(socket, { ...options, servername: options.servername || options.host }, callback);
      });
    }
  }
  http.globalAgent = new HttpTunnelAgent();
  https.globalAgent = new HttpsTunnelAgent();

  // fetch's dispatcher is made when fetch is first touched; its class makes ours.
  const key = Symbol.for("undici.globalDispatcher.1");
  if (typeof globalThis.fetch !== "function") return;
  globalThis.fetch("data:,").catch(() => {});
  const current = globalThis[key];
  if (!current) return;
  const Agent = current.constructor;
  globalThis[key] = new Agent({
    connect(options, callback) {
      const isHttps = options.protocol === "https:";
      tunnel(options.hostname, options.port || (isHttps ? 443 : 80), (error, socket) => {
        if (error || !isHttps) return callback(error, socket);
        secure(socket, { servername: options.servername || options.hostname, ALPNProtocols: ["http/1.1"] }, callback);
      });
    },
  });
})();
