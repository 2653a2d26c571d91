// The tree builder: runs the grammar over source text and walks the parse tree into an OrinthProgram.
#include "kernel/parser/parse.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "kernel/parser/expression.hpp"
#include "kernel/parser/literals.hpp"
#include "kernel/parser/orinth_parser.hpp"
#include "kernel/parser/parse_error.hpp"

namespace orinth {
namespace {

// Turns source text into program data while the text is still being matched: parse_orinth passes
// each finished root to a TreeBuilder, which picks its blocks by grammar rule, fills them from
// child nodes and appends the root to the program. Strings are copied out of the tree because a
// root's nodes are dropped once its visit returns. Line and column numbers come from one cursor
// shared by the whole build. Failures inside a root travel upward as Result values, wait in the
// builder and surface from finish, which runs only after the whole text has matched.
constexpr std::uint32_t none = ParseTree::none;

// Removes every double quote from both ends (all of them, not just one).
std::string quote_trimmed(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return std::string(text);
}

// The same, reusing the string's own storage.
std::string quote_trimmed(std::string&& text) {
    std::size_t end = text.find_last_not_of('"');
    // Text that is empty or holds nothing but quotes ends here, so the search for the first other
    // character below cannot come back empty.
    if (end == std::string::npos) return {};
    // The tail goes first so that the front erase has fewer characters to shift: "ab" in quotes
    // has its last other character at index 2, is cut to three characters, then loses index 0.
    text.erase(end + 1);
    text.erase(0, text.find_first_not_of('"'));
    return std::move(text);
}

// The result is a view into the same buffer, not a copy; parse_action subtracts the two data
// pointers to learn how much was trimmed in front.
std::string_view trim_white(std::string_view text) {
    auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && white(text.front())) text.remove_prefix(1);
    while (!text.empty() && white(text.back())) text.remove_suffix(1);
    return text;
}

// In UTF-8 the second and later bytes of a character have the form 10xxxxxx. Counting the other
// bytes counts characters: é is C3 A9, and only C3 is counted.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Turns byte offsets into lines and columns. The builder asks for positions mostly in source
// order, so a cursor that only moves forward keeps the whole walk linear; an offset behind the
// cursor starts it over from the beginning.
class PositionCursor {
public:
    explicit PositionCursor(std::string_view source) : source_(source) {}

    SourcePos at(std::uint32_t offset) {
        if (offset < offset_) {
            offset_ = 0;
            line_ = 1;
            column_ = 1;
        }
        // An offset past the end is read as the end, which keeps the scans below inside the
        // source.
        if (offset > source_.size()) offset = static_cast<std::uint32_t>(source_.size());
        if (offset > offset_) {
            // The line feeds by memchr, then the characters after the last one (or all of them):
            // a byte that does not continue a character starts one.
            const char* from = source_.data() + offset_;
            const char* end = source_.data() + offset;
            // Stays null when no line feed is crossed, which tells the column step below whether
            // to count from the line's start or add to the old column.
            const char* line_start = nullptr;
            for (const void* feed; (feed = std::memchr(from, '\n', static_cast<std::size_t>(end - from)));) {
                ++line_;
                from = line_start = static_cast<const char*>(feed) + 1;
            }
            std::uint32_t characters = 0;
            for (const char* c = from; c < end; ++c) characters += !is_continuation(*c);
            column_ = line_start ? 1 + characters : column_ + characters;
            offset_ = offset;
        }
        return SourcePos{line_, column_};
    }

    // The white space before `offset` on its line when nothing else stands there before it; none
    // when something does.
    std::optional<std::string_view> indent_before(std::size_t offset) const {
        std::size_t start = offset;
        while (start > 0 && (source_[start - 1] == ' ' || source_[start - 1] == '\t' || source_[start - 1] == '\r'))
            --start;
        // Something other than white space precedes the offset on its line. This differs from an
        // offset at the very start of a line, which gives an empty view.
        if (start > 0 && source_[start - 1] != '\n') return std::nullopt;
        return source_.substr(start, offset - start);
    }

private:
    std::string_view source_;
    // line_ and column_ describe exactly this offset, so the three change together; a restart must
    // reset all of them.
    std::uint32_t offset_ = 0;
    std::uint32_t line_ = 1;
    std::uint32_t column_ = 1;
};

// Builds the program root by root, as the grammar hands each one over. A grammar error anywhere
// outranks any builder error, so a builder error only stops the building: it is reported once the
// whole text has matched.
class TreeBuilder {
public:
    explicit TreeBuilder(std::string_view source) : cursor_(source) {}

    void add_root(const ParseTree& tree, std::uint32_t root) {
        // After the first builder error later roots are still delivered but ignored, so the first
        // error is the one kept.
        if (error_ || tree.rule(root) != Rule::root_block) return;  // the EOI node
        // Must be set again for each root, since the tree is only good for the duration of this
        // visit; the helpers below read their nodes through it.
        t_ = &tree;
        RootBlock block;
        // The count includes the hash child, so this is an upper bound on the number of blocks.
        block.blocks.reserve(tree.child_count(root));
        for (std::uint32_t c : tree.children(root)) {
            if (tree.rule(c) == Rule::hash) {
                block.id = std::string(tree.text(c));
            } else if (tree.rule(c) == Rule::block) {
                auto built = parse_block(tree.first_child(c), block.blocks);
                if (!built) {
                    // The root under construction is dropped here along with anything half-built
                    // in it, which is why parse_block may leave an unfinished block at the end of
                    // its output.
                    error_ = std::move(built.error());
                    return;
                }
            }
        }
        program_.roots.push_back(std::move(block));
    }

    // Moves the error or the program out of the builder, so it is meant to be called once, after
    // the last root.
    Result<OrinthProgram> finish() {
        if (error_) return std::unexpected(std::move(*error_));
        return std::move(program_);
    }

private:
    // The tree of the root being built.
    const ParseTree* t_ = nullptr;
    PositionCursor cursor_;
    // Starts null and is passed to parse_expression for conditions and assertions alike, so one
    // handle serves all roots.
    std::shared_ptr<ExprArena> arena_;  // the nodes of every expression of the program
    OrinthProgram program_;
    std::optional<std::string> error_;

    std::string text(std::uint32_t node) const { return std::string(t_->text(node)); }
    // Not const, because asking for a position moves the shared cursor; asking for an earlier node
    // than the last one costs a rescan from the start of the source.
    SourcePos pos(std::uint32_t node) { return cursor_.at(t_->start(node)); }

    // Appends the block of `node` to `out`. An action node, the usual block, is built in its
    // place rather than moved there field by field.
    Result<void> parse_block(std::uint32_t node, std::vector<Block>& out) {
        switch (t_->rule(node)) {
            case Rule::context_block: {
                ContextBlock block;
                for (std::uint32_t c : t_->children(node)) {
                    if (t_->rule(c) == Rule::hash) {
                        block.id = text(c);
                    } else if (t_->rule(c) == Rule::ctx_pair) {
                        std::uint32_t key = t_->first_child(c);
                        auto value = parse_value(t_->child_of(c, Rule::value));
                        if (!value) return std::unexpected(value.error());
                        // Positions are kept per occurrence while the map keeps one value per key:
                        // a key written twice gets two entries here, and its later value replaces
                        // the earlier one below.
                        block.key_positions.emplace_back(text(key), pos(key));
                        block.data.insert_or_assign(text(key), std::move(*value));
                    }
                }
                out.push_back(std::move(block));
                return {};
            }
            case Rule::action_node:
                // The reference into the vector stays valid because parse_action does not touch
                // the vector itself.
                return parse_action(node, std::get<ActionNode>(out.emplace_back(std::in_place_type<ActionNode>)));
            case Rule::request_block: {
                auto block = parse_request(node);
                // The error is wrapped again because the two Result types carry different values;
                // where the types agree, as for parallel nodes below, the result is returned as it
                // is.
                if (!block) return std::unexpected(block.error());
                out.push_back(std::move(*block));
                return {};
            }
            case Rule::failure_block: {
                FailureBlock block;
                for (std::uint32_t c : t_->children(node)) {
                    if (t_->rule(c) == Rule::hash) {
                        block.id = text(c);
                    } else if (t_->rule(c) == Rule::pair) {
                        auto added = add_pair(block.data, c);
                        if (!added) return std::unexpected(added.error());
                    }
                }
                out.push_back(std::move(block));
                return {};
            }
            case Rule::parallel_block: {
                ParallelBlock block;
                for (std::uint32_t c : t_->children(node)) {
                    if (t_->rule(c) == Rule::hash) {
                        block.id = text(c);
                    } else if (t_->rule(c) == Rule::action_node) {
                        auto built = parse_action(c, block.nodes.emplace_back());
                        if (!built) return built;
                    }
                }
                out.push_back(std::move(block));
                return {};
            }
            default: return fail("Unknown block type: " + std::string(rule_name(t_->rule(node))));
        }
    }

    Result<Block> parse_request(std::uint32_t node) {
        RequestBlock block;
        block.id = text(t_->first_child(node));
        std::uint32_t content = t_->child_of(node, Rule::req_content);
        for (std::uint32_t c : t_->children(content)) {
            switch (t_->rule(c)) {
                // This is the node's raw source text, quotes included, unlike the output of
                // parse_value, so the quotes have to be trimmed here.
                case Rule::sender_field: block.sender = quote_trimmed(t_->text(t_->first_child(c))); break;
                case Rule::target_field: block.target = quote_trimmed(t_->text(t_->first_child(c))); break;
                case Rule::instructions_field:
                    block.instructions = quote_trimmed(t_->text(t_->first_child(c)));
                    break;
                case Rule::context_field: {
                    ValueMap context;
                    for (std::uint32_t p : t_->children(c)) {
                        auto added = add_pair(context, p);
                        if (!added) return std::unexpected(added.error());
                    }
                    // The map is assigned whole, so a repeated context field would replace the
                    // earlier one, whereas plain pairs accumulate in data.
                    block.context = std::move(context);
                    break;
                }
                case Rule::pair: {
                    auto added = add_pair(block.data, c);
                    if (!added) return std::unexpected(added.error());
                    break;
                }
                default: break;
            }
        }
        return block;
    }

    // Fills an action already standing in its container. On failure the action is left partly
    // filled, and the caller must give up the root that holds it.
    Result<void> parse_action(std::uint32_t node, ActionNode& action) {
        action.id = text(t_->first_child(node));
        action.pos = pos(t_->first_child(node));
        std::uint32_t content = t_->child_of(node, Rule::act_content);
        for (std::uint32_t section : t_->children(content)) {
            switch (t_->rule(section)) {
                case Rule::meta_block: {
                    auto meta = parse_meta(section, action.meta.emplace());
                    if (!meta) return meta;
                    break;
                }
                case Rule::in_block: {
                    // Creating the list before looking at its entries marks the section as present
                    // even when it binds nothing, so an empty section differs from an absent one.
                    std::vector<InputBinding>& inputs = action.inputs.emplace();
                    inputs.reserve(t_->child_count(section));
                    for (std::uint32_t c : t_->children(section)) {
                        if (t_->rule(c) == Rule::ref_pair) {
                            InputBinding& binding = inputs.emplace_back();
                            std::uint32_t first = t_->first_child(c);
                            binding.address = text(first);
                            binding.pos = pos(first);
                            std::uint32_t alias = t_->child_of(c, Rule::alias);
                            if (alias != none) binding.alias = text(t_->first_child(alias));
                            // The last address child is the source, and the first child is the
                            // fallback. With addresses A then B the binding is named A and reads
                            // B; with A alone it is named A and also reads A.
                            std::uint32_t target = first;
                            for (std::uint32_t a : t_->children(c))
                                if (t_->rule(a) == Rule::address) target = a;
                            binding.source.kind = InputSource::Ref;
                            binding.source.ref = text(target);
                            binding.ref_pos = pos(target);
                            // Only references create dependencies, literals do not. Duplicates are
                            // kept, so two inputs reading one address list it twice.
                            action.depends_on.push_back(binding.source.ref);
                        } else if (t_->rule(c) == Rule::value_pair) {
                            InputBinding& binding = inputs.emplace_back();
                            binding.address = text(t_->first_child(c));
                            binding.pos = pos(t_->first_child(c));
                            auto value = parse_value(t_->child_of(c, Rule::value));
                            if (!value) return std::unexpected(value.error());
                            binding.source.kind = InputSource::Literal;
                            binding.source.literal = std::move(*value);
                        }
                    }
                    break;
                }
                case Rule::condition_block: {
                    std::uint32_t expression = t_->child_of(section, Rule::expression);
                    action.condition_pos = pos(expression);
                    auto condition = parse_expression(*t_, expression, arena_);
                    if (!condition) return std::unexpected(condition.error());
                    action.condition = std::move(*condition);
                    break;
                }
                case Rule::exec_block: {
                    std::string_view name = t_->text(t_->child_of(section, Rule::lang));
                    auto language = GuestLang::from_str(name);
                    if (!language) return fail("Unknown language: " + std::string(name));
                    action.language = *language;
                    std::uint32_t payload = t_->child_of(section, Rule::code_payload);
                    std::string_view raw = t_->text(payload);
                    std::string_view code = trim_white(raw);
                    action.code = std::string(code);
                    // Skips the white space trimmed from the front so the position points at the
                    // code itself. For a payload at offset 100 holding a line feed, two spaces and
                    // then code, this is 103, and the indentation found before it is those two
                    // spaces.
                    const std::uint32_t code_start =
                        t_->start(payload) + static_cast<std::uint32_t>(code.data() - raw.data());
                    action.code_pos = cursor_.at(code_start);
                    // Code of white space alone has no first line, and so no indentation of one.
                    if (auto indent = cursor_.indent_before(code_start); indent && !code.empty())
                        action.code_indent = std::string(*indent);
                    // Trimming took the first line's indentation but left that of later lines, so
                    // code_indent holds what is needed to line them up again; it stays unset when
                    // the code shares its first line with other text.
                    break;
                }
                case Rule::out_block: {
                    std::vector<OutputBinding>& outputs = action.outputs.emplace();
                    outputs.reserve(t_->child_count(section));
                    for (std::uint32_t c : t_->children(section)) {
                        std::string_view type_text = t_->text(t_->child_of(c, Rule::type_name));
                        auto type = OrinthType::from_str(type_text);
                        if (!type) return fail("Unknown type: " + std::string(type_text));
                        outputs.push_back(OutputBinding{text(t_->first_child(c)), *type, pos(t_->first_child(c))});
                    }
                    break;
                }
                case Rule::val_block: {
                    std::vector<Assertion>& assertions = action.validation.emplace();
                    assertions.reserve(t_->child_count(section));
                    for (std::uint32_t c : t_->children(section)) {
                        // The condition is parsed before the halt action, so when both are bad the
                        // condition's error is reported.
                        auto condition = parse_expression(*t_, t_->child_of(c, Rule::expression), arena_);
                        if (!condition) return std::unexpected(condition.error());
                        auto on_fail = parse_halt_action(t_->child_of(c, Rule::halt_action));
                        if (!on_fail) return std::unexpected(on_fail.error());
                        assertions.push_back(Assertion{std::move(*condition), *on_fail, pos(c)});
                    }
                    break;
                }
                default: break;
            }
        }
        return {};
    }

    Result<void> parse_meta(std::uint32_t section, MetaBlock& meta) {
        for (std::uint32_t c : t_->children(section)) {
            std::string key = text(t_->first_child(c));
            std::uint32_t value_node = t_->child_of(c, Rule::value);
            auto value = parse_value(value_node);
            if (!value) return std::unexpected(value.error());
            // Points into the parsed value, so it lives only as long as that does. It is null for
            // numbers, booleans and null, but set for hashes and addresses too, since parse_value
            // returns those as strings.
            std::string* string = std::get_if<std::string>(&value->value);
            if (key == "_intent") {
                meta.intent_pos = pos(value_node);
                // The string can be moved from because nothing reads this value again; a value
                // that is not a string instead clears any intent set by an earlier entry.
                if (string) meta.intent = quote_trimmed(std::move(*string));
                else meta.intent.reset();
            } else if (key == "_safety") {
                // A level that names nothing known leaves the tree without one; no error. The text
                // is kept for the linter and for the gate, which fails closed on it.
                meta.safety_pos = pos(value_node);
                // Trims a copy, since an unrecognised level needs the original text again below.
                if (string) meta.safety = SafetyLevel::from_str(quote_trimmed(*string));
                if (string && meta.safety) meta.unknown_safety.reset();
                else meta.unknown_safety = string ? quote_trimmed(*string) : text(value_node);
            } else {
                // Keys other than the two above are kept rather than rejected, and a repeated key
                // keeps its last value.
                meta.extra.insert_or_assign(std::move(key), std::move(*value));
            }
        }
        return {};
    }

    Result<HaltAction> parse_halt_action(std::uint32_t node) {
        // Matching is by prefix, so text following the keyword does not prevent a match.
        std::string_view t = t_->text(node);
        if (t.size() < 4) return fail("Unknown halt action: " + std::string(t));
        if (t.starts_with("HALT")) return HaltAction{HaltAction::Halt, std::nullopt};
        if (t.size() > 4 && t.starts_with("RETRY")) {
            std::uint32_t count = t_->child_of(node, Rule::number);
            // A retry without a number is accepted and carries no count, leaving it to the
            // consumer of the action to tell that from an explicit count.
            return HaltAction{HaltAction::Retry, count == none ? std::nullopt : read_retry_count(t_->text(count))};
        }
        if (t.starts_with("WARN")) return HaltAction{HaltAction::Warn, std::nullopt};
        return fail("Unknown halt action: " + std::string(t));
    }

    // The value is parsed before the map is touched, so a failure leaves the map as it was. A
    // repeated key takes the later value.
    Result<void> add_pair(ValueMap& map, std::uint32_t pair) {
        auto value = parse_value(t_->child_of(pair, Rule::value));
        if (!value) return std::unexpected(value.error());
        map.insert_or_assign(text(t_->first_child(pair)), std::move(*value));
        return {};
    }

    Result<OrinthValue> parse_value(std::uint32_t node) {
        std::uint32_t child = t_->first_child(node);
        if (child == none) return OrinthValue{};  // the literal null
        std::string_view t = t_->text(child);
        switch (t_->rule(child)) {
            case Rule::hash:
            case Rule::address: return OrinthValue{std::string(t)};
            // Drops one quote from each end and copies the rest byte for byte, with escapes left
            // as written; an empty literal of two quotes gives an empty string.
            case Rule::string_literal: return OrinthValue{std::string(t.substr(1, t.size() - 2))};
            case Rule::number:
                // The dot alone decides the type: 1.5 is read as a float and 15 as an integer.
                // Only the integer reader can report an error here.
                if (t.find('.') != std::string_view::npos) return OrinthValue{read_float_literal(t)};
                else {
                    auto value = read_int_literal(t);
                    if (!value) return std::unexpected(value.error());
                    return OrinthValue{*value};
                }
            case Rule::boolean: return OrinthValue{t == "true"};
            default: return OrinthValue{};
        }
    }
};

}  // namespace

// The source must stay alive throughout the call, since the builder's cursor and the parse trees
// hold views of it.
Result<OrinthProgram> parse_orinth(std::string_view source) {
    TreeBuilder builder(source);
    auto matched = OrinthParser::parse_children(
        Rule::program, source, [&builder](const ParseTree& tree, std::uint32_t root) { builder.add_root(tree, root); });
    // Checked before finish so that a grammar error late in the text wins over a builder error
    // from an earlier root; the roots built so far are discarded with the builder.
    if (!matched) return fail("Parse error: " + describe_failure(source, matched.error()));
    return builder.finish();
}

}  // namespace orinth
