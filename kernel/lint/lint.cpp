// The linter's checks, one function each, over facts gathered once per root.
#include "kernel/lint/lint.hpp"

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/analysis/egress_rules.hpp"
#include "kernel/analysis/ordering.hpp"
#include "kernel/lint/writing_checks.hpp"
#include "kernel/lint/failure_settings.hpp"
#include "kernel/registry/registry.hpp"
#include "kernel/util/overload.hpp"
#include "kernel/util/text.hpp"

namespace orinth {

namespace {

// Edits between a fixed text (the pattern) and others, each other text compared in one pass over
// its characters. Up to 64 characters the pattern's column of the table is held as bit vectors of
// its differences (one bit per character): each character of the other text advances every cell of
// the column with a few word operations (Hyyrö's form of Myers' method, with swaps of neighbours).
// A longer pattern fills only the band of cells at most `limit` off the diagonal.
class EditMeasure {
public:
    explicit EditMeasure(std::string_view pattern) : pattern_(pattern) {
        if (pattern.size() <= 64)
            for (std::size_t i = 0; i < pattern.size(); ++i)
                masks_[static_cast<unsigned char>(pattern[i])] |= std::uint64_t{1} << i;
    }

    std::size_t distance(std::string_view other, std::size_t limit) const {
        const std::size_t gap = pattern_.size() > other.size() ? pattern_.size() - other.size()
                                                               : other.size() - pattern_.size();
        if (gap > limit) return limit + 1;
        return std::min(pattern_.size() <= 64 ? by_bits(other, limit) : by_band(other, limit), limit + 1);
    }

private:
    std::string_view pattern_;
    std::array<std::uint64_t, 256> masks_{};  // per byte: where the pattern holds it
    mutable std::vector<std::size_t> rows_;   // the band's three rows, kept from one text to the next

    // Stops once the distance cannot come back to `limit`: each character left lowers the last
    // cell by one at most.
    std::size_t by_bits(std::string_view other, std::size_t limit) const {
        const std::size_t m = pattern_.size();
        if (m == 0) return other.size();
        const std::uint64_t last = std::uint64_t{1} << (m - 1);
        // Vertical differences +1 (vp) and -1 (vn) down the column, the diagonal's zero-cost cells
        // of the column before (d0), and where the pattern holds the character before (before).
        std::uint64_t vp = ~std::uint64_t{0}, vn = 0, d0 = 0, before = 0;
        std::size_t score = m;
        std::size_t left = other.size();
        for (char c : other) {
            const std::uint64_t eq = masks_[static_cast<unsigned char>(c)];
            const std::uint64_t swapped = ((~d0 & eq) << 1) & before;
            d0 = (((eq & vp) + vp) ^ vp) | eq | vn | swapped;
            std::uint64_t hp = vn | ~(d0 | vp);
            const std::uint64_t hn = d0 & vp;
            if (hp & last)
                ++score;
            else if (hn & last)
                --score;
            hp = (hp << 1) | 1;
            vp = (hn << 1) | ~(d0 | hp);
            vn = d0 & hp;
            before = eq;
            if (score > limit + --left) return limit + 1;
        }
        return score;
    }

    // Only the band of cells at most `limit` off the diagonal is filled (a cell further off holds
    // more than `limit` edits); the cells just outside it are set to `limit` + 1, which no value
    // within `limit` can come from, so what is at most `limit` is exact.
    std::size_t by_band(std::string_view b, std::size_t limit) const {
        const std::string_view a = pattern_;
        const std::size_t over = limit + 1;
        const std::size_t width = b.size() + 1;
        if (rows_.size() < 3 * width) rows_.resize(3 * width);
        std::span<std::size_t> before(rows_.data(), width), previous(rows_.data() + width, width),
            current(rows_.data() + 2 * width, width);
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
        return previous[b.size()];
    }
};

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t limit) {
    return EditMeasure(a).distance(b, limit);
}

namespace {

// The linter reads every name in place: the tree outlives it.
using NameSet = boost::unordered_flat_set<std::string_view, TextHash, std::equal_to<>>;
template <class V>
using NameMap = boost::unordered_flat_map<std::string_view, V, TextHash, std::equal_to<>>;

// Plain ASCII ranges, independent of the locale; bytes of non-ASCII letters end a name.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string where(SourcePos pos) { return std::to_string(pos.line) + ":" + std::to_string(pos.column); }

// Which characters a text holds, as a set of 128 (a byte counts as its low seven bits). An edit
// changes that set by two members at most (a substitution drops one and adds one; a swap of
// neighbours changes nothing), so two texts whose sets differ in more than 2 * limit members are
// more than `limit` edits apart: most names of a program can be passed over without measuring.
struct CharSet {
    std::uint64_t low = 0, high = 0;

    explicit CharSet(std::string_view text) {
        for (char c : text) {
            const unsigned bit = static_cast<unsigned char>(c) & 127u;
            (bit < 64 ? low : high) |= std::uint64_t{1} << (bit & 63u);
        }
    }
    // Whether the two sets differ in more than `most` members. Counted a member at a time up to
    // `most` + 1 (a few steps), where a full count is a library call on processors without one.
    bool differ_in_more_than(const CharSet& other, std::size_t most) const {
        std::uint64_t words[2] = {low ^ other.low, high ^ other.high};
        std::size_t found = 0;
        for (std::uint64_t word : words) {
            for (; word != 0; word &= word - 1)
                if (++found > most) return true;
        }
        return false;
    }
};

// A candidate name with its character set, made once where a name is compared again and again.
struct KnownName {
    std::string_view text;
    CharSet chars;
    explicit KnownName(std::string_view name) : text(name), chars(name) {}
};
std::string_view text_of(std::string_view name) { return name; }
std::string_view text_of(const KnownName& name) { return name.text; }
CharSet chars_of(std::string_view name) { return CharSet(name); }
const CharSet& chars_of(const KnownName& name) { return name.chars; }

// The one candidate a small edit away from `text` ("did you mean"), or nothing when there is none
// or more than one at the smallest distance. Each comparison spends its table's size from
// `budget`; once that is spent no more suggestions are looked for, so that a program with
// thousands of unknown names and thousands of known ones is linted in linear time.
template <class Candidates>
std::optional<std::string_view> nearest(std::string_view text, const Candidates& candidates, std::size_t& budget) {
    const std::size_t limit = text.size() <= 4 ? 1 : 2;
    const EditMeasure measure(text);
    const CharSet chars(text);
    std::optional<std::string_view> best;
    std::size_t best_distance = limit + 1;
    bool tied = false;
    for (const auto& candidate : candidates) {
        const std::string_view other = text_of(candidate);
        if (other == text) continue;
        const std::size_t cost = (text.size() + 1) * (other.size() + 1);
        if (cost > budget) return std::nullopt;
        budget -= cost;
        if (chars.differ_in_more_than(chars_of(candidate), 2 * limit)) continue;
        std::size_t distance = measure.distance(other, limit);
        if (distance > limit) continue;
        if (distance < best_distance) {
            best = other;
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
void collect_reads(const Expr& expr, std::vector<std::string_view>& addresses, NameSet& names) {
    std::visit(Overload{
                   [&](const Expr::Address& e) { addresses.push_back(e.value); },
                   [&](const Expr::Identifier& e) { names.insert(e.value); },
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

// Names looked up many times, kept in the order given (repeats too): a short list is searched, a
// long one hashed as well (a node may bind thousands of names, an expression read thousands).
class NameList {
public:
    void clear() {
        names_.clear();
        if (!set_.empty()) set_ = NameSet{};
    }
    void add(std::string_view name) {
        names_.push_back(name);
        if (names_.size() <= searched) return;
        if (set_.empty())
            set_.insert(names_.begin(), names_.end());
        else
            set_.insert(name);
    }
    bool contains(std::string_view name) const {
        if (names_.size() <= searched) return std::find(names_.begin(), names_.end(), name) != names_.end();
        return set_.contains(name);
    }
    const std::vector<std::string_view>& names() const { return names_; }

private:
    static constexpr std::size_t searched = 16;
    std::vector<std::string_view> names_;
    NameSet set_;
};

// Each address from `begin` on once, in the order of its first read; `seen` is scratch.
void drop_repeats(std::vector<std::string_view>& addresses, std::size_t begin, NameList& seen) {
    seen.clear();
    auto kept = addresses.begin() + static_cast<std::ptrdiff_t>(begin);
    for (auto read = kept; read != addresses.end(); ++read) {
        if (seen.contains(*read)) continue;
        seen.add(*read);
        *kept++ = *read;
    }
    addresses.erase(kept, addresses.end());
}

std::string join_ids(const std::vector<const ActionNode*>& nodes) {
    std::string out;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // Puts " and " before the last id and a comma before the others: "a, b and c", or "a and
        // b" for two.
        if (i > 0) out += i + 1 == nodes.size() ? " and " : ", ";
        out += nodes[i]->id;
    }
    return out;
}

// An address some node of a root writes.
struct Written {
    SourcePos first_pos;                  // of its first output binding in the root
    std::string_view producer;            // id of the last node that writes it: readers wait for that one
    std::size_t writers = 0;              // nodes that write it, each once
    const ActionNode* last = nullptr;
};

struct RootFacts {
    const RootBlock* root = nullptr;
    std::vector<const ActionNode*> nodes;
    NameMap<Written> written;
    std::vector<std::string_view> written_order;  // the keys of `written`, in the order of their first binding
    std::vector<std::string_view> context_keys;
    NameMap<const ActionNode*> by_id;             // the first node of each id, made when first needed
};

class Linter {
public:
    // Keeps references to both arguments, which must outlive the linter. The built-in registry is
    // loaded when the options name none.
    Linter(const OrinthProgram& program, const LintOptions& options)
        : program_(program), options_(options), registry_(options.registry ? options.registry : &compiled_in()) {}

    std::vector<LintWarning> run() {
        gather();
        // What can become known: every written address and context key.
        const std::size_t knowable = first_writer_.size() + first_context_root_.size();
        known_.reserve(knowable);
        known_order_.reserve(knowable);
        for (std::size_t i = 0; i < roots_.size(); ++i) {
            RootFacts& facts = roots_[i];
            // Every address written by this root or an earlier one.
            for (std::string_view key : facts.context_keys)
                if (key.starts_with("$")) know(key);
            for (std::string_view address : facts.written_order) know(address);
            near_misses_.clear();
            check_context_keys(facts);
            check_shared_addresses(facts);
            for (const ActionNode* node : facts.nodes) {
                assign(inputs_, node->inputs);
                assign(outputs_, node->outputs);
                check_reads(facts, i, *node);
                check_code(*node);
                check_meta(*node);
                check_access(*node);
                check_retry(*node);
                check_bare_address_inputs(*node, warnings_);
                check_inputs_in_strings(*node, warnings_);
                check_python_result(*node, warnings_);
                check_level_ceiling(*node, options_.ceiling, !options_.ceiling_given, warnings_);
                check_failure_settings(*node, warnings_);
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
    std::size_t suggestion_budget_ = std::size_t{1} << 25;
    // Nodes the search for what a reader waits for may still visit in this program: where every
    // node of a long chain reads an output far up the chain, each read would walk the chain.
    std::size_t wait_budget_ = std::size_t{1} << 20;

    // Read once: validate answers lint every program.
    static const OslRegistry& compiled_in() {
        static const OslRegistry registry = OslRegistry::load();
        return registry;
    }
    std::vector<RootFacts> roots_;
    std::size_t node_count_ = 0;  // action nodes in all roots
    // Names read bare in any expression: a context key without "$" is read that way.
    NameSet bare_names_;
    // Context key -> index of the first root whose context has it.
    NameMap<std::size_t> first_context_root_;
    // Address -> (root index, node) of its first writer anywhere in the program.
    NameMap<std::pair<std::size_t, const ActionNode*>> first_writer_;
    // The addresses known so far, as a set and in the order they became known.
    NameSet known_;
    std::vector<KnownName> known_order_;
    // The near miss found for an unknown address while the known ones stay as they are (one root).
    NameMap<std::optional<std::string_view>> near_misses_;
    // The last parts of the catalogue's ids, each with the first id that ends in it.
    std::vector<KnownName> intent_parts_;
    NameMap<std::string_view> id_of_part_;
    // The addresses each expression reads, each once, in the order the nodes and their expressions
    // come (for_each_expression over the roots' nodes): expression k's end in `reads_` is
    // read_ends_[k]; the checks take them in the same order.
    std::vector<std::string_view> reads_;
    std::vector<std::size_t> read_ends_;
    std::size_t next_read_ = 0;
    // The input and output addresses of the node being checked.
    NameList inputs_;
    NameList outputs_;
    NameList seen_;  // scratch of drop_repeats
    std::vector<LintWarning> warnings_;

    void warn(SourcePos pos, std::string message) {
        warnings_.push_back(LintWarning{pos.line, pos.column, std::move(message)});
    }

    template <class Bindings>
    static void assign(NameList& list, const std::optional<Bindings>& bindings) {
        list.clear();
        if (bindings)
            for (const auto& binding : *bindings) list.add(binding.address);
    }

    void know(std::string_view address) {
        if (known_.insert(address).second) known_order_.emplace_back(address);
    }

    void gather() {
        // The program-wide tables are sized once for all their names: growing them step by step
        // hashes every name again at each step (a third of a large program's lint).
        roots_.resize(program_.roots.size());
        std::size_t outputs = 0;
        for (std::size_t i = 0; i < program_.roots.size(); ++i) {
            roots_[i].root = &program_.roots[i];
            roots_[i].nodes = action_nodes(program_.roots[i].blocks);
            node_count_ += roots_[i].nodes.size();
            for (const ActionNode* node : roots_[i].nodes)
                if (node->outputs) outputs += node->outputs->size();
        }
        first_writer_.reserve(outputs);
        for (std::size_t i = 0; i < program_.roots.size(); ++i) {
            const RootBlock& root = program_.roots[i];
            RootFacts& facts = roots_[i];
            for (const Block& block : root.blocks)
                if (const auto* context = std::get_if<ContextBlock>(&block))
                    for (const auto& [key, value] : context->data) {
                        facts.context_keys.push_back(key);
                        first_context_root_.try_emplace(key, i);
                    }
            for (const ActionNode* node : facts.nodes) {
                if (node->outputs) {
                    for (const OutputBinding& output : *node->outputs) {
                        auto [entry, added] = facts.written.try_emplace(output.address);
                        Written& written = entry->second;
                        if (added) {
                            written.first_pos = output.pos;
                            facts.written_order.push_back(output.address);
                        }
                        if (written.last != node) ++written.writers;
                        written.last = node;
                        written.producer = node->id;
                        first_writer_.try_emplace(output.address, i, node);
                    }
                }
                for_each_expression(*node, [&](const Expr& expr, SourcePos, std::string_view) {
                    const std::size_t begin = reads_.size();
                    collect_reads(expr, reads_, bare_names_);
                    drop_repeats(reads_, begin, seen_);
                    read_ends_.push_back(reads_.size());
                });
            }
        }
    }

    // Why nothing is found at `address` when a node of root `root_index` reads it, as the tail of
    // a message: a later root, a context key written without "$", or the one near miss.
    std::string unknown_hint(std::size_t root_index, std::string_view address) {
        if (auto later = first_writer_.find(address); later != first_writer_.end() && later->second.first > root_index)
            return "; only node " + later->second.second->id + " of the later root " +
                   program_.roots[later->second.first].id + " writes it, and roots run one after another";
        std::string_view bare = address.substr(1);
        if (auto context = first_context_root_.find(bare);
            context != first_context_root_.end() && context->second <= root_index)
            return "; the context key " + std::string(bare) + " lacks its \"$\" — write it as " + std::string(address);
        auto [found, added] = near_misses_.try_emplace(address);
        if (added) found->second = nearest(address, known_order_, suggestion_budget_);
        if (found->second) return " — did you mean " + std::string(*found->second) + "?";
        return "";
    }

    // Inputs, the condition and assertions read the ledger: each address should be written by a
    // context entry or a node of this or an earlier root, and a node of this root that writes it
    // should run before the reader.
    void check_reads(RootFacts& facts, std::size_t root_index, const ActionNode& node) {
        if (node.inputs) {
            for (const InputBinding& input : *node.inputs) {
                if (input.source.kind != InputSource::Ref) continue;
                const std::string& address = input.source.ref;
                if (!known_.contains(address))
                    warn(input.ref_pos, "Ref(" + address + "): no context entry or node writes " + address +
                                            ", so " + input.address + " is null" + unknown_hint(root_index, address));
            }
        }
        for_each_expression(node, [&](const Expr&, SourcePos pos, std::string_view what) {
            const std::size_t begin = next_read_ == 0 ? 0 : read_ends_[next_read_ - 1];
            const std::size_t end = read_ends_[next_read_++];
            for (std::string_view address : std::span(reads_).subspan(begin, end - begin)) {
                if (!known_.contains(address)) {
                    std::string message = std::string(what) + " reads " + std::string(address) +
                                          ", which no context entry or node writes";
                    if (inputs_.contains(address))
                        message += "; " + std::string(address) + " is an input of this node, seen only by its code — " +
                                   std::string(what) + "s read the ledger: use the address it comes from";
                    else
                        message += unknown_hint(root_index, address);
                    warn(pos, std::move(message));
                    continue;
                }
                auto written = facts.written.find(address);
                if (written == facts.written.end() || outputs_.contains(address)) continue;
                const std::string_view producer = written->second.producer;
                if (waits_for(facts, node, producer)) continue;
                const std::string text(address), id(producer);
                warn(pos, std::string(what) + " reads " + text + ", written by node " + id +
                              ", which is not bound in ::IN, so this node does not wait for " + id +
                              " — bind it: " + text + ": Ref(" + text + ")");
            }
        });
    }

    // The expressions of a node that read the ledger, each with where it stands and what it is.
    template <class Visit>
    static void for_each_expression(const ActionNode& node, const Visit& visit) {
        if (node.condition) visit(*node.condition, node.condition_pos, "condition");
        if (node.validation)
            for (const Assertion& assertion : *node.validation) visit(assertion.condition, assertion.pos, "assertion");
    }

    // Whether `node` runs after the node with id `producer`: one of its Ref inputs leads there,
    // directly or through other producers. Taken for so, and so not reported, once the search's
    // budget is spent.
    bool waits_for(RootFacts& facts, const ActionNode& node, std::string_view producer) {
        if (facts.by_id.empty())
            for (const ActionNode* n : facts.nodes) facts.by_id.try_emplace(n->id, n);
        NameSet visited;
        std::vector<const ActionNode*> pending{&node};
        while (!pending.empty()) {
            if (wait_budget_ == 0) return true;
            --wait_budget_;
            const ActionNode* current = pending.back();
            pending.pop_back();
            for (const std::string& address : current->depends_on) {
                auto found = facts.written.find(address);
                if (found == facts.written.end()) continue;
                const std::string_view id = found->second.producer;
                if (id == producer) return true;
                if (!visited.insert(id).second) continue;
                if (auto next = facts.by_id.find(id); next != facts.by_id.end()) pending.push_back(next->second);
            }
        }
        return false;
    }

    void check_context_keys(const RootFacts& facts) {
        for (const Block& block : facts.root->blocks) {
            const auto* context = std::get_if<ContextBlock>(&block);
            if (context == nullptr) continue;
            NameSet reported;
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
        // The writers of each address that has more than one, from one pass over the outputs.
        NameMap<std::vector<const ActionNode*>> shared;
        for (std::string_view address : facts.written_order)
            if (facts.written.find(address)->second.writers > 1) shared.try_emplace(address);
        if (shared.empty()) return;
        for (const ActionNode* node : facts.nodes) {
            if (!node->outputs) continue;
            for (const OutputBinding& output : *node->outputs) {
                auto writers = shared.find(output.address);
                if (writers != shared.end() && (writers->second.empty() || writers->second.back() != node))
                    writers->second.push_back(node);
            }
        }
        for (std::string_view address : facts.written_order) {
            auto found = shared.find(address);
            if (found == shared.end()) continue;
            const std::vector<const ActionNode*>& writers = found->second;
            warn(facts.written.find(address)->second.first_pos,
                 std::string(address) + " is written by nodes " + join_ids(writers) + " of root " + facts.root->id +
                     "; readers wait only for the last of them in source order (" + writers.back()->id +
                     ") — give each writer its own address; for if/else branches, one address per branch "
                     "and a reader that binds both and takes the one that is not null");
        }
    }

    // "$name" in Python or JavaScript code is replaced only when it is one of the node's inputs;
    // any other stays in the code as written.
    void check_code(const ActionNode& node) {
        if (node.language != GuestLang::Python && node.language != GuestLang::JS) return;
        const std::string_view code = node.code;
        std::size_t p = code.find('$');
        if (p == std::string_view::npos) return;
        NameSet reported;
        std::pair<std::size_t, SourcePos> cursor{0, node.code_pos};
        for (; p != std::string_view::npos; p = code.find('$', p + 1)) {
            if (p + 1 >= code.size() || !is_name_start(code[p + 1])) continue;
            if (p > 0 && (is_name_char(code[p - 1]) || code[p - 1] == '$')) continue;
            // An address is "$" and name characters: the name at p is bound when it is a whole input.
            std::size_t end = p + 1;
            while (end < code.size() && is_name_char(code[end])) ++end;
            const std::string_view name = code.substr(p, end - p);
            if (inputs_.contains(name) || !reported.insert(name).second) continue;
            std::string message = std::string(name) + " in the code is not an input of node " + node.id +
                                  ", so it reaches the code as written — bind it in ::IN";
            if (auto near = nearest(name, inputs_.names(), suggestion_budget_))
                message += " (did you mean " + std::string(*near) + "?)";
            warn(position_in_code(node, p, cursor), std::move(message));
        }
    }

    // Where the code's byte `offset` stands, walking on from `cursor` (a byte of the code and its
    // position): the warnings of one node's code come in order, so the code is walked once.
    static SourcePos position_in_code(const ActionNode& node, std::size_t offset,
                                      std::pair<std::size_t, SourcePos>& cursor) {
        auto& [at, pos] = cursor;
        if (pos.line == 0) return pos;
        for (; at < offset && at < node.code.size(); ++at) {
            char c = node.code[at];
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
        if (intent_parts_.empty()) {
            for (const OslEntry& entry : registry_->entries) {
                std::string_view part = std::string_view(entry.id).substr(entry.id.rfind('.') + 1);
                if (id_of_part_.try_emplace(part, entry.id).second) intent_parts_.emplace_back(part);
            }
        }
        if (auto exact = id_of_part_.find(intent); exact != id_of_part_.end())
            message += " or use the standard " + std::string(exact->second);
        else if (auto near = nearest(intent, intent_parts_, suggestion_budget_))
            message += " or use the standard " + std::string(id_of_part_.find(*near)->second);
        warn(meta.intent_pos, std::move(message));
    }

    // "_egress" and "_secrets": strings, at levels where they take effect, naming what can be had.
    void check_access(const ActionNode& node) {
        if (!node.meta) return;
        const MetaBlock& meta = *node.meta;
        const std::optional<SafetyLevel> level = meta.unknown_safety ? std::nullopt : meta.safety;
        auto text_of_pair = [&](std::string_view key) -> std::optional<std::string_view> {
            auto it = meta.extra.find(key);
            if (it == meta.extra.end()) return std::nullopt;
            const std::string* text = std::get_if<std::string>(&it->second.value);
            if (text == nullptr) {
                warn(node.pos, std::string(key) + " of node " + node.id + " is not a string: write a comma-separated list, " +
                                   (key == "_egress" ? "such as \"api.github.com, *.example.org:443\"" : "such as \"GITHUB_TOKEN\""));
                return std::nullopt;
            }
            std::string_view value = *text;
            while (!value.empty() && value.front() == '"') value.remove_prefix(1);
            while (!value.empty() && value.back() == '"') value.remove_suffix(1);
            return value;
        };
        if (auto hosts = text_of_pair("_egress")) {
            if (auto rules = parse_egress_rules(*hosts); !rules)
                warn(node.pos, "_egress of node " + node.id + ": " + rules.error());
            if (level && *level < SafetyLevel::L3NetEgress)
                warn(node.pos, "_egress of node " + node.id + " has no effect at " + std::string(level->label()) +
                                   ": only L3 and L4 nodes go out through a proxy");
        }
        if (auto names = text_of_pair("_secrets")) {
            const auto list = comma_list(*names);
            const auto index = level ? static_cast<unsigned>(static_cast<SafetyLevel::Value>(*level)) : 0u;
            if (level && !list.empty() && index < options_.secrets_min_level)
                warn(node.pos, "_secrets of node " + node.id + " at " + std::string(level->label()) +
                                   ": secrets are given only from L" + std::to_string(options_.secrets_min_level) +
                                   " up, so the node would end EXEC_ERROR");
            if (options_.secret_names != nullptr) {
                const auto& known = *options_.secret_names;
                for (const auto& name : list) {
                    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
                    std::string message = "_secrets of node " + node.id + " names " + name + ", which the server does not have";
                    if (auto near = nearest(name, known, suggestion_budget_))
                        message += " — did you mean " + std::string(*near) + "?";
                    warn(node.pos, std::move(message));
                }
            }
        }
    }

    void check_retry(const ActionNode& node) {
        if (!node.validation) return;
        for (const Assertion& assertion : *node.validation) {
            const HaltAction& action = assertion.on_fail;
            // A retry without a count asks for no particular number, so there is nothing to
            // compare with the cap.
            if (action.kind != HaltAction::Retry || !action.retry_count) continue;
            // Asking for exactly the cap is fine: with a cap of 3, RETRY(3) passes and RETRY(4) is
            // reported.
            if (*action.retry_count <= options_.retry_cap) continue;
            warn(assertion.pos, "RETRY(" + std::to_string(*action.retry_count) + ") asks for more attempts than " +
                                    "the engine grants; node " + node.id + " is retried at most " +
                                    std::to_string(options_.retry_cap) + " times");
        }
    }

    void check_duplicate_ids() {
        NameMap<std::pair<std::size_t, const ActionNode*>> first;
        first.reserve(node_count_);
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

// Builds a fresh Linter per call, so no warnings or suggestion budget carry over from one program
// to the next.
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
    // Starts as an array so that a program without warnings gives [] and not null.
    Json out = Json::array();
    for (const LintWarning& warning : warnings) out.push_back(to_json(warning));
    return out;
}

}  // namespace orinth
