// The comparison server for bench/mcp_bench.py: a minimal stdio MCP server built on the official
// TypeScript SDK that answers tools/list with the catalogue given as a JSON file (argv[2]).
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

// The SDK is installed once for the tests, in tests/node_modules.
const here = path.dirname(fileURLToPath(import.meta.url));
const sdk = path.join(here, "..", "tests", "node_modules", "@modelcontextprotocol", "sdk", "dist", "esm");
const { Server } = await import(pathToFileURL(path.join(sdk, "server", "index.js")));
const { StdioServerTransport } = await import(pathToFileURL(path.join(sdk, "server", "stdio.js")));
const { ListToolsRequestSchema } = await import(pathToFileURL(path.join(sdk, "types.js")));

const catalogue = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const server = new Server({ name: "sdk-baseline", version: "1.0.0" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => catalogue);
await server.connect(new StdioServerTransport());
