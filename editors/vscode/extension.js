// The extension's client: starts `orinth lsp` for Orinth documents and hands it to VS Code.
const vscode = require("vscode");
const { LanguageClient } = require("vscode-languageclient/node");

let client;

function activate(context) {
  const command = vscode.workspace.getConfiguration("orinth").get("path") || "orinth";
  const server = { command, args: ["lsp"] };
  client = new LanguageClient("orinth", "Orinth", { run: server, debug: server }, {
    documentSelector: [{ scheme: "file", language: "orinth" }, { scheme: "untitled", language: "orinth" }],
  });
  context.subscriptions.push(client);
  return client.start();
}

function deactivate() {
  return client ? client.stop() : undefined;
}

module.exports = { activate, deactivate };
