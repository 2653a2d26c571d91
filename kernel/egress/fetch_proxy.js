// Loaded into a node's JavaScript guest (NODE_OPTIONS=--require) when the node goes out through its
// egress proxy: Node's fetch ignores HTTPS_PROXY, so its dispatcher is replaced by one whose every
// connection is a CONNECT tunnel through the proxy (TLS inside the tunnel for https).
"use strict";
(() => {
  const proxyText = process.env.HTTPS_PROXY || process.env.HTTP_PROXY;
  const key = Symbol.for("undici.globalDispatcher.1");
  if (!proxyText || typeof globalThis.fetch !== "function") return;
  const proxy = new URL(proxyText);
  const http = require("http");
  const tls = require("tls");
  // The dispatcher is made when fetch is first touched; its class makes ours.
  globalThis.fetch("data:,").catch(() => {});
  const current = globalThis[key];
  if (!current) return;
  const Agent = current.constructor;
  function connect(options, callback) {
    const https = options.protocol === "https:";
    const port = options.port || (https ? 443 : 80);
    const target = `${options.hostname}:${port}`;
    const request = http.request({ host: proxy.hostname, port: proxy.port, method: "CONNECT", path: target,
                                   headers: { host: target } });
    request.once("connect", (response, socket) => {
      if (response.statusCode !== 200) {
        socket.destroy();
        callback(new Error(response.statusMessage || `egress proxy refused ${target} (${response.statusCode})`));
        return;
      }
      if (!https) {
        callback(null, socket);
        return;
      }
      const secure = tls.connect({ socket, servername: options.servername || options.hostname, ALPNProtocols: ["http/1.1"] });
      secure.once("secureConnect", () => callback(null, secure));
      secure.once("error", callback);
    });
    request.once("error", callback);
    request.end();
  }
  globalThis[key] = new Agent({ connect });
})();
