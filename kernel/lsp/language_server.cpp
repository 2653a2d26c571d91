// The language server's loop: documents kept in sync, diagnostics when the input falls quiet,
// requests answered from each document's latest analysis.
#include "kernel/lsp/language_server.hpp"

#include <exception>
#include <map>
#include <optional>
#include <string>

#include "kernel/format/formatter.hpp"
#include "kernel/json/json.hpp"
#include "kernel/lsp/document_analysis.hpp"
#include "kernel/lsp/lsp_features.hpp"
#include "kernel/lsp/message_channel.hpp"
#include "kernel/lsp/text_document.hpp"
#include "kernel/registry/registry.hpp"

namespace orinth {
namespace {

// JSON-RPC error codes the server answers with.
constexpr int parse_error = -32700;
constexpr int invalid_request = -32600;
constexpr int method_not_found = -32601;
constexpr int invalid_params = -32602;
constexpr int internal_error = -32603;
// This code comes from the Language Server Protocol; the ones above are JSON-RPC's own.
constexpr int server_not_initialized = -32002;

// The analysis holds views into text, so it must not outlive a change to it. The unpublished flag
// is kept apart from it because a request may build the analysis before the diagnostics have been
// sent.
struct OpenDocument {
    TextDocument text;
    std::int64_t version = 0;
    std::optional<DocumentAnalysis> analysis;  // of the current text; dropped by every change
    bool unpublished = true;                   // its diagnostics are not those of the current text
};

// The pointer refers into `object` and is valid only as long as that is. A value that is not an
// object counts as lacking the member, so lookups can be chained on whatever the client sent.
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// A member of another type is treated like a missing one.
std::optional<std::string> text_member(const Json& object, const char* name) {
    const Json* value = member(object, name);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<LspPosition> position_member(const Json& object, const char* name) {
    const Json* value = member(object, name);
    if (!value) return std::nullopt;
    const Json* line = member(*value, "line");
    const Json* character = member(*value, "character");
    // The unsigned test turns away negative and fractional numbers as well as other types.
    if (!line || !character || !line->is_number_unsigned() || !character->is_number_unsigned()) return std::nullopt;
    return LspPosition{static_cast<std::uint32_t>(std::min<std::uint64_t>(line->get<std::uint64_t>(), UINT32_MAX)),
                       static_cast<std::uint32_t>(std::min<std::uint64_t>(character->get<std::uint64_t>(), UINT32_MAX))};
}

// Holds one session: the open documents and how far the client has come through initialize,
// shutdown and exit. handle sorts each message, sending those with an id to request, which answers
// them, and those without one to notification, which changes documents. Edits only mark a
// document; its analysis is built by analysed, either for the next request or when the loop calls
// publish_changed. The three flags go from false to true and never back.
class LanguageServer {
public:
    LanguageServer(MessageChannel& channel, std::string_view version)
        : channel_(channel), version_(version), registry_(OslRegistry::load()) {}

    bool exited() const { return exited_; }
    bool shut_down() const { return shut_down_; }

    void handle(std::string_view body) {
        auto message = read_json(body);
        // No id could be read from such a message, so the error carries a null one.
        if (!message || !message->is_object()) return respond_error(Json(nullptr), parse_error, "the message is not a JSON object");
        const Json* id = member(*message, "id");
        auto method = text_member(*message, "method");
        if (!method) return;  // a response to something the server never asks
        const Json* params = member(*message, "params");
        const Json no_params = Json::object();
        // An absent params becomes an empty object, so the handlers only have to deal with missing
        // members. no_params lives until the handler returns.
        if (!params) params = &no_params;
        if (!id) return notification(*method, *params);
        if (!id->is_string() && !id->is_number_integer()) return respond_error(Json(nullptr), invalid_request, "bad id");
        // initialize is the one request let through before initialization.
        if (*method != "initialize" && !initialized_) return respond_error(*id, server_not_initialized, "not initialized");
        // From here on every request is refused, a second initialize or shutdown included. exit
        // still gets through because it is a notification and has left this function above.
        if (shut_down_) return respond_error(*id, invalid_request, "the server is shutting down");
        // A request the server cannot answer is answered with an error; the server goes on.
        try {
            request(*id, *method, *params);
        } catch (const std::exception& failure) {
            respond_error(*id, internal_error, std::string("internal error: ") + failure.what());
        }
    }

    // Diagnostics for every document whose text changed since they were last sent.
    void publish_changed() {
        for (auto& [uri, document] : documents_)
            if (document.unpublished) publish(uri, document);
    }
    bool has_changes() const {
        for (const auto& [uri, document] : documents_)
            if (document.unpublished) return true;
        return false;
    }

private:
    void send(const Json& message) { channel_.write(write_json(message)); }

    void respond(const Json& id, Json result) {
        send(Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
    }
    void respond_error(const Json& id, int code, std::string message) {
        send(Json{{"error", Json{{"code", code}, {"message", std::move(message)}}}, {"id", id}, {"jsonrpc", "2.0"}});
    }

    // Analyses at most once per version of the text. The reference holds until the document is
    // changed, replaced or closed.
    const DocumentAnalysis& analysed(OpenDocument& document) {
        if (!document.analysis) document.analysis = analyse_document(document.text.text(), {});
        return *document.analysis;
    }

    // Null means either that params name no document or that it is not open. `uri` is filled in
    // the second case too, and is a copy that does not depend on the map entry.
    OpenDocument* document_of(const Json& params, std::string& uri) {
        const Json* identifier = member(params, "textDocument");
        auto found_uri = identifier ? text_member(*identifier, "uri") : std::nullopt;
        if (!found_uri) return nullptr;
        uri = *found_uri;
        auto found = documents_.find(uri);
        return found == documents_.end() ? nullptr : &found->second;
    }

    void publish(const std::string& uri, OpenDocument& document) {
        const DocumentAnalysis& analysis = analysed(document);
        // Written straight as text: a large program can have thousands of findings.
        std::string body;
        // Only a starting size, to save regrowing: ten findings reserve 2256 bytes, and longer
        // messages still fit because the string grows.
        body.reserve(256 + analysis.findings.size() * 200);
        // The keys are written by hand in ascending byte order at each level, which is why end
        // comes before start and character before line. A new key has to be placed accordingly.
        JsonWriter out(body, 0);
        out.begin_object();
        out.key("jsonrpc").string("2.0");
        out.key("method").string("textDocument/publishDiagnostics");
        out.key("params");
        out.begin_object();
        out.key("diagnostics");
        out.begin_array();
        for (const Finding& finding : analysis.findings) {
            // Findings hold byte offsets; the document turns them into the protocol's line and
            // character.
            LspPosition start = document.text.position(finding.from), end = document.text.position(finding.to);
            out.begin_object();
            out.key("message").string(finding.message);
            out.key("range");
            out.begin_object();
            out.key("end");
            out.begin_object();
            out.key("character").integer(end.character);
            out.key("line").integer(end.line);
            out.end_object();
            out.key("start");
            out.begin_object();
            out.key("character").integer(start.character);
            out.key("line").integer(start.line);
            out.end_object();
            out.end_object();
            // In the protocol 1 is an error and 2 a warning.
            out.key("severity").integer(finding.error ? 1 : 2);
            out.key("source").string("orinth");
            out.end_object();
        }
        out.end_array();
        out.key("uri").string(uri);
        // Tells the client which version of its text these findings describe.
        out.key("version").integer(document.version);
        out.end_object();
        out.end_object();
        channel_.write(body);
        // Cleared after the write, so a write that throws leaves the document marked as still to
        // be published.
        document.unpublished = false;
    }

    // A notification has no id to answer, so one that is malformed or unknown is dropped without a
    // reply.
    void notification(const std::string& method, const Json& params) {
        if (method == "exit") {
            exited_ = true;
            return;
        }
        // Placed after exit so that a client can end the server even if it never initialized it.
        if (!initialized_) return;
        if (method == "textDocument/didOpen") {
            const Json* item = member(params, "textDocument");
            auto uri = item ? text_member(*item, "uri") : std::nullopt;
            auto text = item ? text_member(*item, "text") : std::nullopt;
            if (!uri || !text) return;
            // Starts out unpublished, so a newly opened document gets diagnostics without being
            // edited. The version stays 0 when the client sends none.
            OpenDocument document{TextDocument(std::move(*text)), 0, std::nullopt, true};
            if (const Json* version = member(*item, "version"); version && version->is_number_integer())
                document.version = version->get<std::int64_t>();
            // Opening a document that is already open replaces its text, version and analysis.
            documents_.insert_or_assign(*uri, std::move(document));
        } else if (method == "textDocument/didChange") {
            std::string uri;
            OpenDocument* document = document_of(params, uri);
            const Json* changes = member(params, "contentChanges");
            if (!document || !changes || !changes->is_array()) return;
            // Changes apply in order, each range being measured in the text the previous one left.
            // With "ab", inserting "x" at character 0 makes the text "xab", so character 1 in the
            // next change is the "a".
            for (const Json& change : *changes) {
                auto text = text_member(change, "text");
                if (!text) continue;
                const Json* range = member(change, "range");
                // A change without a range carries the complete new text.
                if (!range) {
                    document->text = TextDocument(std::move(*text));
                    continue;
                }
                auto start = position_member(*range, "start");
                auto end = position_member(*range, "end");
                // A range that cannot be read skips this change only; the others are still
                // applied.
                if (!start || !end) continue;
                document->text.replace(document->text.offset(*start), document->text.offset(*end), *text);
            }
            if (const Json* identifier = member(params, "textDocument"))
                if (const Json* version = member(*identifier, "version"); version && version->is_number_integer())
                    document->version = version->get<std::int64_t>();
            // The old tokens point into the text that was just edited, so the analysis must go
            // before anything calls analysed again. It is dropped even when every change was
            // skipped.
            document->analysis.reset();
            document->unpublished = true;
        } else if (method == "textDocument/didClose") {
            std::string uri;
            if (document_of(params, uri)) {
                documents_.erase(uri);
                // Its findings go with it.
                send(Json{{"jsonrpc", "2.0"},
                          {"method", "textDocument/publishDiagnostics"},
                          {"params", Json{{"diagnostics", Json::array()}, {"uri", uri}}}});
            }
        }
    }

    Json capabilities() const {
        // Each provider listed here has its entry in the table of known methods in request, and
        // the two must be kept in step. A change value of 2 announces incremental sync, which is
        // what allows ranges in didChange.
        return Json{
            {"codeActionProvider", Json{{"codeActionKinds", Json::array({"quickfix"})}}},
            {"completionProvider", Json{{"triggerCharacters", Json::array({"$", ":", "<", "\"", "\u00A7"})}}},
            {"definitionProvider", true},
            {"documentFormattingProvider", true},
            {"documentSymbolProvider", true},
            {"hoverProvider", true},
            {"referencesProvider", true},
            {"textDocumentSync", Json{{"change", 2}, {"openClose", true}}},
        };
    }

    void request(const Json& id, const std::string& method, const Json& params) {
        // initialize and shutdown name no document, so they are answered before one is looked up.
        if (method == "initialize") {
            initialized_ = true;
            return respond(id, Json{{"capabilities", capabilities()},
                                    {"serverInfo", Json{{"name", "orinth"}, {"version", version_}}}});
        }
        if (method == "shutdown") {
            shut_down_ = true;
            return respond(id, nullptr);
        }
        std::string uri;
        OpenDocument* document = document_of(params, uri);
        // The numbers are the case labels of the switch below; 6 is the one its default branch
        // serves.
        static const std::map<std::string, int, std::less<>> known = {
            {"textDocument/hover", 0},         {"textDocument/definition", 1}, {"textDocument/references", 2},
            {"textDocument/documentSymbol", 3}, {"textDocument/completion", 4}, {"textDocument/formatting", 5},
            {"textDocument/codeAction", 6}};
        auto which = known.find(method);
        // Checked before the document, so an unknown method is reported as such even when params
        // name no open document.
        if (which == known.end()) return respond_error(id, method_not_found, "unknown method " + method);
        if (!document) return respond_error(id, invalid_params, "the document is not open");
        // Built on demand, so a request that arrives in the middle of a burst is answered from the
        // current text without waiting for diagnostics.
        const DocumentAnalysis& analysis = analysed(*document);
        AnalysedDocument view{uri, document->text, analysis};
        // The requests that need a position answer null without a usable one; symbols, formatting
        // and code actions do not look at it.
        auto position = position_member(params, "position");
        switch (which->second) {
            case 0: return respond(id, position ? hover_at(view, *position, registry_) : Json(nullptr));
            case 1: return respond(id, position ? definition_at(view, *position) : Json(nullptr));
            case 2: {
                const Json* context = member(params, "context");
                const Json* declaration = context ? member(*context, "includeDeclaration") : nullptr;
                // The declaration is included unless the client says false; a missing or
                // non-boolean value counts as true.
                bool with = !declaration || !declaration->is_boolean() || declaration->get<bool>();
                return respond(id, position ? references_at(view, *position, with) : Json(nullptr));
            }
            case 3: return respond(id, document_symbols(view));
            case 4: return respond(id, position ? completion_at(view, *position, registry_) : Json(nullptr));
            case 5: {
                const std::string& text = document->text.text();
                auto formatted = format_source(text);
                // Text that cannot be formatted gives no edits, just like text that is already in
                // shape, and not an error.
                if (!formatted || *formatted == text) return respond(id, Json::array());
                // A single edit replaces everything from byte 0 to the end of the text.
                return respond(id, Json::array({Json{{"newText", *formatted}, {"range", lsp_range(document->text, 0, text.size())}}}));
            }
            default: {
                const Json* range = member(params, "range");
                auto start = range ? position_member(*range, "start") : std::nullopt;
                auto end = range ? position_member(*range, "end") : std::nullopt;
                if (!start || !end) return respond_error(id, invalid_params, "a code action request needs a range");
                // Positions become byte offsets here, the unit in which the findings are kept.
                return respond(id, code_actions(view, document->text.offset(*start), document->text.offset(*end)));
            }
        }
    }

    // Not owned: the channel has to outlive the server, as it does in run_language_server, where
    // it is declared first.
    MessageChannel& channel_;
    std::string version_;
    OslRegistry registry_;
    // Keyed by URI. A map keeps its entries in place when others are added, so a reference to a
    // document lasts until that document is closed.
    std::map<std::string, OpenDocument, std::less<>> documents_;
    bool initialized_ = false;
    bool shut_down_ = false;
    bool exited_ = false;
};

}  // namespace

// Handles one message at a time on the calling thread until exit arrives or the input ends, so the
// documents need no locking.
int run_language_server(int input, int output, std::string_view version) {
    MessageChannel channel(input, output);
    LanguageServer server(channel, version);
    while (!server.exited()) {
        // Diagnostics wait until the client has sent everything it has: a burst of keystrokes
        // costs one analysis, not one per keystroke.
        if (server.has_changes() && !channel.has_pending()) server.publish_changed();
        // Reading comes after publishing, so the findings of a quiet moment go out before the loop
        // turns to the next message.
        auto body = channel.read();
        if (!body) break;
        server.handle(*body);
    }
    // shutdown followed by exit gives 0. An exit on its own, or input that ends without a
    // shutdown, gives 1.
    return server.shut_down() ? 0 : 1;
}

}  // namespace orinth
