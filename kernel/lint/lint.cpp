// The linter's checks, one function each, over facts gathered once per root.
#include "kernel/lint/lint.hpp"

#include <algorithm>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kernel/executor/ordering.hpp"
#include "kernel/registry/registry.hpp"
#include "kernel/util/overload.hpp"

namespace orinth {

// Only the band of cells at most `limit` off the diagonal is filled (a cell further off holds more
// than `limit` edits); the cells just outside it are set to `limit` + 1, which no value within
// `limit` can come from, so what is at most `limit` is exact.
std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t limit) {
    if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return limit + 1;
    const std::size_t over = limit + 1;
    // Three rows of the table, in one buffer kept by the thread: a program may ask for millions
    // of comparisons, and three allocations each cost more than the short rows themselves.
    thread_local std::vector<std::size_t> rows;
    const std::size_t width = b.size() + 1;
    if (rows.size() < 3 * width) rows.resize(3 * width);
    std::span<std::size_t> before(rows.data(), width), previous(rows.data() + width, width),
        current(rows.data() + 2 * width, width);
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        const std::size_t lo = i > limit ? i - limit : 1;
        const std::size_t hi = std::min(b.size(), i + limit);
        current[lo - 1] = lo == 1 ? i : over;
        if (hi < b.size()) current[hi + 1] = over;
        std::size_t row_best = current[lo - 1];
        for (std::size_t j = lo; j <= hi; ++j) {
            std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                current[j] = std::min(current[j], before[j - 2] + 1);
            row_best = std::min(row_best, current[j]);
        }
        if (row_best > limit) return over;
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return std::min(previous[b.size()], over);
}

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string where(SourcePos pos) { return std::to_string(pos.line) + ":" + std::to_string(pos.column); }

// The one candidate a small edit away from `text` ("did you mean"), or nothing when there is none
// or more than one at the smallest distance. Each comparison spends its table's size from
// `budget`; once that is spent no more suggestions are looked for, so that a program with
// thousands of unknown names and thousands of known ones is linted in linear time.
template <class Candidates>
std::optional<std::string> nearest(std::string_view text, const Candidates& candidates, std::size_t& budget) {
    const std::size_t limit = text.size() <= 4 ? 1 : 2;
    std::optional<std::string> best;
    std::size_t best_distance = limit + 1;
    bool tied = false;
    for (const auto& candidate : candidates) {
        std::string_view other = candidate;
        if (other == text) continue;
        const std::size_t cost = (text.size() + 1) * (other.size() + 1);
        if (cost > budget) return std::nullopt;
        budget -= cost;
        std::size_t distance = edit_distance(text, other, limit);
        if (distance > limit) continue;
        if (distance < best_distance) {
            best = std::string(other);
            best_distance = distance;
            tied = false;
        } else if (distance == best_distance) {
            tied = true;
        }
    }
    if (tied) return std::nullopt;
    return best;
}

// Addresses and bare names an expression reads, each with no position of its own (expressions
// carry none): callers report them at the expression's start.
void collect_reads(const Expr& expr, std::vector<const std::string*>& addresses,
                   std::unordered_set<std::string>* names) {
    std::visit(Overload{
                   [&](const Expr::Address& e) { addresses.push_back(&e.value); },
                   [&](const Expr::Identifier& e) {
                       if (names) names->insert(e.value);
                   },
                   [&](const Expr::BinOp& e) {
                       collect_reads(*e.left, addresses, names);
                       collect_reads(*e.right, addresses, names);
                   },
                   [&](const Expr::UnaryOp& e) { collect_reads(*e.expr, addresses, names); },
                   [&](const Expr::Index& e) {
                       collect_reads(*e.object, addresses, names);
                       collect_reads(*e.key, addresses, names);
                   },
                   [&](const Expr::DotAccess& e) { collect_reads(*e.object, addresses, names); },
                   [&](const Expr::FuncCall& e) {
                       for (const Expr& arg : e.args) collect_reads(arg, addresses, names);
                   },
                   [](const auto&) {},
               },
               expr.node);
}

std::string join_ids(const std::vector<const ActionNode*>& nodes) {
    std::string out;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (i > 0) out += i + 1 == nodes.size() ? " and " : ", ";
        out += nodes[i]->id;
    }
    return out;
}

struct RootFacts {
    const RootBlock* root = nullptr;
    std::vector<const ActionNode*> nodes;
    // Address -> the nodes of this root that write it, in node-list order, each once.
    std::unordered_map<std::string, std::vector<const ActionNode*>> writers;
    // Address -> where its first output binding in this root stands.
    std::unordered_map<std::string, SourcePos> first_output;
    std::unordered_set<std::string> context_keys;
    OutputMap output_map;
};

class Linter {
public:
    Linter(const OrinthProgram& program, const LintOptions& options)
        : program_(program), options_(options), registry_(options.registry ? options.registry : &compiled_in()) {}

    std::vector<LintWarning> run() {
        gather();
        // Every address written by this root or an earlier one.
        std::unordered_set<std::string> known;
        for (std::size_t i = 0; i < roots_.size(); ++i) {
            const RootFacts& facts = roots_[i];
            for (const std::string& key : facts.context_keys)
                if (key.starts_with("$")) known.insert(key);
            for (const auto& [address, writers] : facts.writers) known.insert(address);
            check_context_keys(facts);
            check_shared_addresses(facts);
            for (const ActionNode* node : facts.nodes) {
                check_reads(i, *node, known);
                check_code(*node);
                check_meta(*node);
                check_retry(*node);
            }
        }
        check_duplicate_ids();
        std::stable_sort(warnings_.begin(), warnings_.end(), [](const LintWarning& a, const LintWarning& b) {
            return a.line != b.line ? a.line < b.line : a.column < b.column;
        });
        return std::move(warnings_);
    }

private:
    const OrinthProgram& program_;
    const LintOptions& options_;
    const OslRegistry* registry_ = nullptr;
    // Edit-table cells the "did you mean" search may still fill for this program (see nearest).
    mutable std::size_t suggestion_budget_ = std::size_t{1} << 25;

    // Read once: validate answers lint every program.
    static const OslRegistry& compiled_in() {
        static const OslRegistry registry = OslRegistry::load();
        return registry;
    }
    std::vector<RootFacts> roots_;
    // Names read bare in any expression: a context key without "$" is read that way.
    std::unordered_set<std::string> bare_names_;
    // Context key -> index of the first root whose context has it.
    std::unordered_map<std::string_view, std::size_t> first_context_root_;
    // Address -> (root index, node) of its first writer anywhere in the program.
    std::unordered_map<std::string, std::pair<std::size_t, const ActionNode*>> first_writer_;
    std::vector<LintWarning> warnings_;

    void warn(SourcePos pos, std::string message) {
        warnings_.push_back(LintWarning{pos.line, pos.column, std::move(message)});
    }

    void gather() {
        roots_.reserve(program_.roots.size());
        for (std::size_t i = 0; i < program_.roots.size(); ++i) {
            const RootBlock& root = program_.roots[i];
            RootFacts facts;
            facts.root = &root;
            facts.nodes = action_nodes(root.blocks);
            facts.output_map = build_output_map(facts.nodes);
            for (const Block& block : root.blocks)
                if (const auto* context = std::get_if<ContextBlock>(&block))
                    for (const auto& [key, value] : context->data) {
                        facts.context_keys.insert(key);
                        first_context_root_.try_emplace(key, i);
                    }
            for (const ActionNode* node : facts.nodes) {
                if (node->outputs) {
                    for (const OutputBinding& output : *node->outputs) {
                        auto& list = facts.writers[output.address];
                        if (list.empty() || list.back() != node) list.push_back(node);
                        facts.first_output.try_emplace(output.address, output.pos);
                        first_writer_.try_emplace(output.address, i, node);
                    }
                }
                std::vector<const std::string*> ignored;
                if (node->condition) collect_reads(*node->condition, ignored, &bare_names_);
                if (node->validation)
                    for (const Assertion& assertion : *node->validation)
                        collect_reads(assertion.condition, ignored, &bare_names_);
            }
            roots_.push_back(std::move(facts));
        }
    }

    // Why nothing is found at `address` when a node of root `root_index` reads it, as the tail of
    // a message: a later root, a context key written without "$", or the one near miss.
    std::string unknown_hint(std::size_t root_index, const std::string& address,
                             const std::unordered_set<std::string>& known) const {
        if (auto later = first_writer_.find(address); later != first_writer_.end() && later->second.first > root_index)
            return "; only node " + later->second.second->id + " of the later root " +
                   program_.roots[later->second.first].id + " writes it, and roots run one after another";
        std::string bare = address.substr(1);
        if (auto context = first_context_root_.find(bare);
            context != first_context_root_.end() && context->second <= root_index)
            return "; the context key " + bare + " lacks its \"$\" — write it as " + address;
        if (auto near = nearest(address, known, suggestion_budget_)) return " — did you mean " + *near + "?";
        return "";
    }

    // Inputs, the condition and assertions read the ledger: each address should be written by a
    // context entry or a node of this or an earlier root, and a node of this root that writes it
    // should run before the reader.
    void check_reads(std::size_t root_index, const ActionNode& node, const std::unordered_set<std::string>& known) {
        const RootFacts& facts = roots_[root_index];
        if (node.inputs) {
            for (const InputBinding& input : *node.inputs) {
                if (input.source.kind != InputSource::Ref) continue;
                const std::string& address = input.source.ref;
                if (!known.contains(address))
                    warn(input.ref_pos, "Ref(" + address + "): no context entry or node writes " + address +
                                            ", so " + input.address + " is null" +
                                            unknown_hint(root_index, address, known));
            }
        }
        auto check_expression = [&](const Expr& expr, SourcePos pos, std::string_view what) {
            std::vector<const std::string*> addresses;
            collect_reads(expr, addresses, nullptr);
            std::unordered_set<std::string_view> seen;
            for (const std::string* read : addresses) {
                const std::string& address = *read;
                if (!seen.insert(address).second) continue;
                if (!known.contains(address)) {
                    std::string message = std::string(what) + " reads " + address +
                                          ", which no context entry or node writes";
                    if (is_input_name(node, address))
                        message += "; " + address + " is an input of this node, seen only by its code — " +
                                   std::string(what) + "s read the ledger: use the address it comes from";
                    else
                        message += unknown_hint(root_index, address, known);
                    warn(pos, std::move(message));
                    continue;
                }
                auto writers = facts.writers.find(address);
                if (writers == facts.writers.end() || writes(node, address)) continue;
                auto producer = facts.output_map.find(address);
                if (producer == facts.output_map.end()) continue;
                if (waits_for(facts, node, producer->second)) continue;
                warn(pos, std::string(what) + " reads " + address + ", written by node " + producer->second +
                              ", which is not bound in ::IN, so this node does not wait for " + producer->second +
                              " — bind it: " + address + ": Ref(" + address + ")");
            }
        };
        if (node.condition) check_expression(*node.condition, node.condition_pos, "condition");
        if (node.validation)
            for (const Assertion& assertion : *node.validation)
                check_expression(assertion.condition, assertion.pos, "assertion");
    }

    static bool is_input_name(const ActionNode& node, const std::string& address) {
        if (!node.inputs) return false;
        return std::any_of(node.inputs->begin(), node.inputs->end(),
                           [&](const InputBinding& input) { return input.address == address; });
    }

    static bool writes(const ActionNode& node, const std::string& address) {
        if (!node.outputs) return false;
        return std::any_of(node.outputs->begin(), node.outputs->end(),
                           [&](const OutputBinding& output) { return output.address == address; });
    }

    // Whether `node` runs after the node with id `producer`: one of its Ref inputs leads there,
    // directly or through other producers.
    static bool waits_for(const RootFacts& facts, const ActionNode& node, const std::string& producer) {
        std::unordered_map<std::string_view, const ActionNode*> by_id;
        for (const ActionNode* n : facts.nodes) by_id.try_emplace(n->id, n);
        std::unordered_set<std::string_view> visited;
        std::vector<const ActionNode*> pending{&node};
        while (!pending.empty()) {
            const ActionNode* current = pending.back();
            pending.pop_back();
            for (const std::string& address : current->depends_on) {
                auto found = facts.output_map.find(address);
                if (found == facts.output_map.end()) continue;
                if (found->second == producer) return true;
                if (!visited.insert(found->second).second) continue;
                if (auto next = by_id.find(found->second); next != by_id.end()) pending.push_back(next->second);
            }
        }
        return false;
    }

    void check_context_keys(const RootFacts& facts) {
        for (const Block& block : facts.root->blocks) {
            const auto* context = std::get_if<ContextBlock>(&block);
            if (context == nullptr) continue;
            std::unordered_set<std::string> reported;
            for (const auto& [key, pos] : context->key_positions) {
                if (key.starts_with("$") || bare_names_.contains(key) || !reported.insert(key).second) continue;
                bool addressable = std::all_of(key.begin(), key.end(), is_name_char);
                if (addressable)
                    warn(pos, "context key " + key + " has no \"$\", so Ref($" + key + ") and $" + key +
                                  " find nothing — write $" + key);
                else
                    warn(pos, "context key " + key + " has no \"$\", so no Ref or address can read it");
            }
        }
    }

    void check_shared_addresses(const RootFacts& facts) {
        for (const auto& [address, writers] : facts.writers) {
            if (writers.size() < 2) continue;
            warn(facts.first_output.at(address),
                 address + " is written by nodes " + join_ids(writers) + " of root " + facts.root->id +
                     "; readers wait only for the last of them in source order (" + writers.back()->id +
                     ") — give each writer its own address; for if/else branches, one address per branch "
                     "and a reader that binds both and takes the one that is not null");
        }
    }

    // "$name" in Python or JavaScript code is replaced only when it is one of the node's inputs;
    // any other stays in the code as written.
    void check_code(const ActionNode& node) {
        if (node.language != GuestLang::Python && node.language != GuestLang::JS) return;
        const std::string& code = node.code;
        std::unordered_set<std::string> reported;
        std::vector<std::string> inputs;
        if (node.inputs)
            for (const InputBinding& input : *node.inputs) inputs.push_back(input.address);
        for (std::size_t p = code.find('$'); p != std::string::npos; p = code.find('$', p + 1)) {
            if (p + 1 >= code.size() || !is_name_start(code[p + 1])) continue;
            if (p > 0 && (is_name_char(code[p - 1]) || code[p - 1] == '$')) continue;
            bool bound = std::any_of(inputs.begin(), inputs.end(), [&](const std::string& address) {
                return code.compare(p, address.size(), address) == 0 &&
                       (p + address.size() >= code.size() || !is_name_char(code[p + address.size()]));
            });
            if (bound) continue;
            std::size_t end = p + 1;
            while (end < code.size() && is_name_char(code[end])) ++end;
            std::string name = code.substr(p, end - p);
            if (!reported.insert(name).second) continue;
            std::string message = name + " in the code is not an input of node " + node.id +
                                  ", so it reaches the code as written — bind it in ::IN";
            if (auto near = nearest(name, inputs, suggestion_budget_)) message += " (did you mean " + *near + "?)";
            warn(position_in_code(node, p), std::move(message));
        }
    }

    static SourcePos position_in_code(const ActionNode& node, std::size_t offset) {
        SourcePos pos = node.code_pos;
        if (pos.line == 0) return pos;
        for (std::size_t i = 0; i < offset && i < node.code.size(); ++i) {
            char c = node.code[i];
            if (c == '\n') {
                ++pos.line;
                pos.column = 1;
            } else if (!is_continuation(c)) {
                ++pos.column;
            }
        }
        return pos;
    }

    void check_meta(const ActionNode& node) {
        if (!node.meta) return;
        const MetaBlock& meta = *node.meta;
        if (meta.unknown_safety)
            warn(meta.safety_pos, "_safety \"" + *meta.unknown_safety +
                                      "\" is not a level — write one of l0, l1, l2, l3, l4 (or pure, read_only, "
                                      "state_mod, net_egress, system_root)");
        if (!meta.intent || meta.intent->empty()) return;
        const std::string& intent = *meta.intent;
        if (intent.find('.') != std::string::npos) return;
        bool registered = std::any_of(registry_->entries.begin(), registry_->entries.end(),
                                      [&](const OslEntry& entry) { return entry.id == intent; });
        if (registered) return;
        std::string message = "intent \"" + intent +
                              "\" is not in the catalogue of standard intents and has no namespace of its own — "
                              "name it \"<namespace>." + intent + "\"";
        std::vector<std::string> last_parts;
        std::unordered_map<std::string, std::string> id_of_part;
        for (const OslEntry& entry : registry_->entries) {
            std::string part = entry.id.substr(entry.id.rfind('.') + 1);
            if (id_of_part.try_emplace(part, entry.id).second) last_parts.push_back(part);
        }
        if (auto exact = id_of_part.find(intent); exact != id_of_part.end())
            message += " or use the standard " + exact->second;
        else if (auto near = nearest(intent, last_parts, suggestion_budget_))
            message += " or use the standard " + id_of_part.at(*near);
        warn(meta.intent_pos, std::move(message));
    }

    void check_retry(const ActionNode& node) {
        if (!node.validation) return;
        for (const Assertion& assertion : *node.validation) {
            const HaltAction& action = assertion.on_fail;
            if (action.kind != HaltAction::Retry || !action.retry_count) continue;
            if (*action.retry_count <= options_.retry_cap) continue;
            warn(assertion.pos, "RETRY(" + std::to_string(*action.retry_count) + ") asks for more attempts than " +
                                    "the engine grants; node " + node.id + " is retried at most " +
                                    std::to_string(options_.retry_cap) + " times");
        }
    }

    void check_duplicate_ids() {
        std::unordered_map<std::string_view, std::pair<std::size_t, const ActionNode*>> first;
        for (std::size_t i = 0; i < roots_.size(); ++i) {
            for (const ActionNode* node : roots_[i].nodes) {
                auto [seen, added] = first.try_emplace(node->id, i, node);
                if (added) continue;
                const auto& [root_index, earlier] = seen->second;
                if (root_index == i)
                    warn(node->pos, "node id " + node->id + " is used twice in root " + program_.roots[i].id +
                                        " (first at " + where(earlier->pos) + "); the run stops with \"Circular "
                                        "dependency detected in action nodes\" — give each node its own id");
                else
                    warn(node->pos, "node id " + node->id + " is also used in root " +
                                        program_.roots[root_index].id + " (at " + where(earlier->pos) +
                                        "); the log cannot tell the two apart — give each node its own id");
            }
        }
    }
};

}  // namespace

std::vector<LintWarning> lint(const OrinthProgram& program, const LintOptions& options) {
    return Linter(program, options).run();
}

Json to_json(const LintWarning& warning) {
    Json out = Json::object();
    out["column"] = warning.column;
    out["line"] = warning.line;
    out["message"] = warning.message;
    return out;
}

Json to_json(const std::vector<LintWarning>& warnings) {
    Json out = Json::array();
    for (const LintWarning& warning : warnings) out.push_back(to_json(warning));
    return out;
}

}  // namespace orinth
