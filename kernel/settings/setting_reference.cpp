// The settings reference: one row per environment variable, worded for the tables people read.
#include "kernel/settings/setting_reference.hpp"

#include "kernel/settings/guest_settings.hpp"
#include "kernel/settings/settings.hpp"

namespace orinth {

// Holds the settings reference as one table of display text and, next to it, lists the names that
// the checking code knows. setting_reference() builds its rows at the first call and gives each
// caller the same vector, in the order written here. checked_setting_names() doesn't look at those
// rows: it joins the names from the servers' table and the guests' table, so a test can compare
// the two sides. Nothing here reads the environment or checks a value, so the rows and the checks
// agree only as long as both are edited together.
const std::vector<SettingReference>& setting_reference() {
    // The static local is built once, at the first call, and C++ makes that safe when several
    // threads arrive together. The four members of a row are filled by position (name, programs,
    // default, meaning) and share one type, so two texts in the wrong order still compile. Ranges
    // and defaults are typed by hand: ORINTH_APPROVAL_TIMEOUT says 1–86400 because its check in
    // settings.cpp accepts 1 to 86'400, and a change to one needs the same change to the other.
    static const std::vector<SettingReference> rows = {
        {"ORINTH_PORT", "`orinth_api`", "`3737`",
         "port to listen on (0–65535, written exactly)"},
        {"ORINTH_HOST", "`orinth_api`", "`0.0.0.0`",
         "address (or host name) to listen on; `127.0.0.1` keeps the server to this machine"},
        {"ORINTH_API_TOKEN", "`orinth_api`", "unset",
         "when set, `POST /validate`, `/execute`, `/inspect` and `/executions`, `GET /inspect/{id}`, `GET /executions` and `/executions/{id}` (and its `/events`), `POST /executions/{id}/approvals`, `DELETE /executions/{id}`, `GET /metrics` and `POST /mcp` require `Authorization: Bearer <token>`; checked from the header before any body is read. Empty, not UTF-8 or with spaces: refused at start"},
        {"ORINTH_MAX_CONNECTIONS", "`orinth_api`", "`512`",
         "connections served at once (lowered to fit the descriptor limit); a few more get `/health` or `503 {\"error\":\"too many connections\"}`, the rest are closed"},
        {"ORINTH_HEADER_TIMEOUT", "`orinth_api`", "`10`",
         "seconds a client has to send a request's header (and an idle keep-alive connection stays open)"},
        {"ORINTH_BODY_TIMEOUT", "`orinth_api`", "`30`",
         "seconds a client has to send a request's body once its header is in"},
        {"ORINTH_EVAL_MAX_BYTES", "all three", "`16777216` (16 MB)",
         "the largest value a condition or assertion may build; the work of one evaluation is held to 16 times this. Going over it is an evaluation error (\"Evaluation limit exceeded: …\")"},
        {"ANTHROPIC_API_KEY", "all three", "unset",
         "self-healing of nodes whose `RETRY` assertions fail, and the audit (`orinth audit`, the `orinth_audit` tool); taken out of the program's environment at start (as `ORINTH_API_TOKEN` and `ORINTH_STORE` are), so no process reads it there. Unset or empty, healing is skipped and the audit refuses."},
        {"ANTHROPIC_BASE_URL", "all three", "`https://api.anthropic.com`",
         "where the Messages API is reached (`<base>/v1/messages`): a proxy or gateway"},
        {"ORINTH_STORE", "both servers", "`memory`",
         "where finished logs are kept: `memory` (this process only), `sqlite:PATH` (kept across restarts; several processes may share the file) or a `postgresql://…` URL (shared by many instances; the table is made on first start). A value of another form stops the server with status 2; a store that cannot be opened, with status 1. See [docs/deploying.md](docs/deploying.md)"},
        {"ORINTH_STORE_MEMORY_BYTES", "both servers", "`536870912` (512 MiB)",
         "bytes of log text the `memory` store holds; the oldest logs are evicted first, and reading one then says it was evicted (at least 1 MiB)"},
        {"ORINTH_MCP_RESULT_BYTES", "both servers", "`1048576` (1 MiB)",
         "longest execution log (indented) an `orinth_execute` or `orinth_inspect` result of the stateless MCP era carries whole; a longer one goes out as a summary with a link to `orinth://executions/{id}` (at least 1024)"},
        {"ORINTH_METRICS_ADDRESS", "`orinth_api`", "unset",
         "`host:port` of a second listener that answers only `GET /metrics`, without the token (bind it where only the scraper reaches, for example `127.0.0.1:9464`); unset, `/metrics` is served on the API's own port only, behind the token when one is set"},
        {"OTEL_EXPORTER_OTLP_ENDPOINT", "both servers", "unset: no traces",
         "base URL of an OpenTelemetry collector's OTLP/HTTP receiver (`http://collector:4318`); spans go to `<base>/v1/traces` as OTLP JSON, a span per execution and per node, continuing an incoming `traceparent` (HTTP header, MCP `_meta.traceparent`); see [docs/deploying.md](docs/deploying.md#traces)"},
        {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "both servers", "unset", "the traces URL itself, used as written (it wins over `OTEL_EXPORTER_OTLP_ENDPOINT`)"},
        {"OTEL_EXPORTER_OTLP_HEADERS", "both servers", "unset",
         "`name=value,…` headers sent with every export (values may be percent-encoded), e.g. a collector's API key; `OTEL_EXPORTER_OTLP_TRACES_HEADERS` adds more. An entry without `=` stops the server at start"},
        {"OTEL_SERVICE_NAME", "both servers", "the program's name", "`service.name` of the exported spans"},
        {"OTEL_SDK_DISABLED", "both servers", "unset", "`true` (or `OTEL_TRACES_EXPORTER=none`) turns tracing off whatever the endpoint says"},
        {"ORINTH_MCP_MAX_LINE_BYTES", "`orinth_mcp`", "`67108864`",
         "longest request line read; longer lines are refused with a JSON-RPC error and skipped unread (at least 1024)"},
        {"ORINTH_GUEST_TIMEOUT", "all three", "unset or `0`: no limit",
         "whole seconds a guest program may run; a guest still running then is killed with everything it started, and its node ends `EXEC_ERROR` (\"… execution failed:\" / \"timed out after N s\")"},
        {"ORINTH_APPROVAL_TIMEOUT", "all three", "`300`",
         "seconds a node above the ceiling waits for a person's decision when the run asks for approvals (`\"approval\": \"ask\"`, `orinth run --approve ask`); then it ends `BLOCKED` (1–86400)"},
        {"ORINTH_SANDBOX", "all three", "`enforce`",
         "`enforce`: confine each guest to its level with what the kernel offers (the start line on standard error says what is and is not enforced); `require`: a guest whose level cannot be enforced in full is not run (node `EXEC_ERROR`, \"Sandbox required but not available: …\"); `off`: guests are not confined (limits and withheld secrets still apply). `orinth run --sandbox MODE` sets it for one run"},
        {"ORINTH_GUEST_IDS", "all three", "`200000-265535`",
         "when the program runs as root: the uids (each also a gid) guests below L4 run as, `FIRST-LAST`, one per guest alive at once; give no other user of the machine, and no other Orinth server, these ids"},
        {"ORINTH_GUEST_MEMORY_MB", "all three", "`1024`",
         "memory of one guest's process tree"},
        {"ORINTH_GUEST_PROCESSES", "all three", "`128`",
         "processes and threads one guest's tree may hold at once (a fork bomb ends at it)"},
        {"ORINTH_GUEST_OUTPUT_BYTES", "all three", "`67108864` (64 MiB)",
         "bytes kept of a guest's standard output and of its standard error; a guest that writes more is killed"},
        {"ORINTH_EXECUTION_OUTPUT_BYTES", "all three", "`268435456` (256 MiB)",
         "bytes of standard output and standard error all the guests of one execution may write together; the node that goes past it is killed and ends `EXEC_ERROR`, naming the setting"},
        {"ORINTH_MAX_GUESTS", "all three", "4 × cores, at least 8",
         "guests running at once in one process; further nodes of a wide level wait for a slot"},
        {"ORINTH_HEAL_ATTEMPTS_MAX", "all three", "`10`",
         "most healing attempts per node, whatever `RETRY(n)` asks"},
        {"ORINTH_GUEST_ENV_DENY", "all three", "unset",
         "comma-separated variables guests never receive, besides `ANTHROPIC_API_KEY` and `ORINTH_API_TOKEN`"},
        {"ORINTH_GUEST_ENV_ALLOW", "all three", "unset",
         "comma-separated variables passed to every guest on purpose (for a secret, prefer `_secrets`: see Security)"},
        {"ORINTH_SECRETS_FILE", "all three", "unset",
         "a file of `NAME=value` lines (`#` comments, blank lines; one pair of quotes around a value is taken off): the secrets nodes may name in `_secrets`. Refused at start (status 2) when others may read or write it or its group may write it (`chmod 600`)"},
        {"ORINTH_SECRET_<NAME>", "all three", "unset",
         "one more secret `NAME` (wins over the file's line of that name); never passed to a guest as such"},
        {"ORINTH_SECRETS_MIN_LEVEL", "all three", "`l3`",
         "the lowest level (`l0`…`l4`) at which a node may receive secrets; a node below it that names one ends `EXEC_ERROR`"},
        {"ORINTH_EGRESS", "all three", "`declared`",
         "`declared`: an L3 node with `_egress` reaches only the hosts it lists, one without it the whole network; `strict`: an L3 node without `_egress` reaches nothing (its proxy refuses every host). Refused at start under `ORINTH_SANDBOX=require` on a kernel without Landlock's TCP rules (ABI 4)"},
        {"ORINTH_EGRESS_PRIVATE", "all three", "unset",
         "comma-separated host names the egress proxy may connect to at loopback, private, link-local or metadata addresses (a node must still list them in `_egress`)"},
        {"ORINTH_EGRESS_RESOLVE", "all three", "unset",
         "for tests only: `name:address` pairs the egress proxy uses instead of DNS; refused at start unless `ORINTH_EGRESS_RESOLVE_ENABLE=on` is set too"},
        {"ORINTH_WORKSPACE", "all three", "the working directory",
         "the folder guests run in and L2–L4 guests may write in; never `/` or `$HOME` itself (refused; when the working directory is one of them, guests run in `$TMPDIR/orinth-workspace-<uid>` and the start line says so)"},
        {"ORINTH_LANDLOCK_ABI_MAX", "all three", "the kernel's",
         "use at most this Landlock ABI, as on an older kernel (0: none)"},
        {"ORINTH_WARM", "all three", "`on`",
         "`on`: a Python node's process is forked from a warm interpreter that has already started, and a JavaScript node takes an interpreter started ahead that waits for its script on standard input (see [docs/architecture.md](docs/architecture.md)); `off`: every node starts its interpreter afresh"},
        {"ORINTH_WARM_WORKERS", "all three", "`2`",
         "processes kept ready ahead of need, replaced as nodes take them (1–64): JavaScript interpreters started ahead per level and environment, and processes each warm Python interpreter keeps forked per level"},
        {"ORINTH_WARM_IDLE_SECONDS", "all three", "`300`",
         "a warm interpreter no node has used this long is stopped (1–86400)"},
        {"orinth_validate` of a 2 KB program dense in structure over the pipe, sequential round trip from the Python client", "168 µs", "105.4 µs",
         "103.4 µs"},
    };
    // The reference stays good until the static objects are destroyed at program exit, so a caller
    // may keep it instead of copying the rows. The views inside point at string literals, which
    // live as long as the program, so even a copied row stays readable. The vector is const and
    // doesn't change after it is built, so threads can read it together without a lock.
    return rows;
}

// Gathers the names from the tables that do the checking rather than from setting_reference(),
// because a list taken from the reference itself could not show that a row is absent there. Each
// call builds a new vector, which the caller owns and may sort or change. No scope is applied:
// ORINTH_MCP_MAX_LINE_BYTES is in the result although only the MCP server reads it.
std::vector<std::string_view> checked_setting_names() {
    // server_setting_names() returns its vector by value, so this is a private list that can grow
    // without touching the servers' table. It starts with the 26 names of that table in table
    // order, from ORINTH_HOST to ORINTH_RETENTION, and the guests' names follow them.
    std::vector<std::string_view> names = server_setting_names();
    // Only the view of each name is copied, not its characters, so the text behind a guest row's
    // name has to outlive the returned list. Names are appended as they come, without sorting or a
    // search for duplicates: a name present in both tables would be in the result twice. A row
    // added to the guests' table shows up here with no edit to this function.
    for (const GuestSettingRow& row : guest_setting_rows()) names.push_back(row.name);
    // The local vector is moved or built in place for the caller, so returning it copies no
    // elements. An entry is a name exactly as its table spells it, without the Markdown backticks
    // that the reference puts around programs and defaults, so it can be compared directly with
    // SettingReference::name.
    return names;
}

}  // namespace orinth
