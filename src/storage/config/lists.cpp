#include "storage/config/lists.hpp"

#include "storage/config/readers.hpp"

namespace lw::storage::config {
namespace {

using json = nlohmann::ordered_json;

Result<SignatureFormat> read_signature_format(const Node& node, const Path& path) {
    if (node.kind() != Node::Kind::String) return invalid_type(node, path, "enum SignatureFormat");
    const std::string& name = node.string();
    for (auto format : {SignatureFormat::Plaintext, SignatureFormat::Markdown, SignatureFormat::Html})
        if (name == signature_format_name(format)) return format;
    return read_error(
        fmt::format("unknown variant `{}`, expected one of `plaintext`, `markdown`, `html`", name), node, path);
}

Result<FilterCondition> read_filter_condition(const Node& node, const Path& path) {
    LW_TRY(Fields f, Fields::open(node, path, "struct FilterCondition"));
    FilterCondition out;
    LW_TRY(out.field, f.required("field", 0, read_string));
    LW_TRY(out.op, f.required("op", 1, read_string));
    LW_TRY(out.value, f.required("value", 2, read_string));
    return out;
}

Result<FilterAction> read_filter_action(const Node& node, const Path& path) {
    LW_TRY(Fields f, Fields::open(node, path, "struct FilterAction"));
    FilterAction out;
    LW_TRY(out.action, f.required("action", 0, read_string));
    LW_TRY(out.value, f.or_default("value", 1, read_string, std::string()));
    return out;
}

// The JSON entry points read from the root of the value they are given.
template <typename T, typename Read>
Result<T> from_json(const json& value, Read read) {
    Path root;
    return read(Node(value), root);
}

}  // namespace

const char* signature_format_name(SignatureFormat format) {
    switch (format) {
        case SignatureFormat::Plaintext: return "plaintext";
        case SignatureFormat::Markdown: return "markdown";
        case SignatureFormat::Html: return "html";
    }
    return "plaintext";
}

Result<Stationery> read_stationery(const Node& node, const Path& path) {
    LW_TRY(Fields f, Fields::open(node, path, "struct Stationery"));
    Stationery out;
    LW_TRY(out.id, f.required("id", 0, read_string));
    LW_TRY(out.name, f.required("name", 1, read_string));
    LW_TRY(out.subject, f.or_default("subject", 2, read_string, std::string()));
    LW_TRY(out.body, f.or_default("body", 3, read_string, std::string()));
    LW_TRY(out.body_type, f.or_default("bodyType", 4, read_string, std::string()));
    LW_TRY(out.to, f.or_default("to", 5, read_string, std::string()));
    LW_TRY(out.cc, f.or_default("cc", 6, read_string, std::string()));
    LW_TRY(out.bcc, f.or_default("bcc", 7, read_string, std::string()));
    LW_TRY(out.priority, f.optional("priority", 8, read_u8));
    return out;
}

Result<Signature> read_signature(const Node& node, const Path& path) {
    LW_TRY(Fields f, Fields::open(node, path, "struct Signature"));
    Signature out;
    LW_TRY(out.id, f.required("id", 0, read_string));
    LW_TRY(out.name, f.required("name", 1, read_string));
    LW_TRY(out.content, f.required("content", 2, read_string));
    LW_TRY(out.is_default, f.or_default("isDefault", 3, read_bool, false));
    LW_TRY(out.format, f.or_default("format", 4, read_signature_format, SignatureFormat::Plaintext));
    return out;
}

Result<Label> read_label(const Node& node, const Path& path) {
    LW_TRY(Fields f, Fields::open(node, path, "struct Label"));
    Label out;
    LW_TRY(out.id, f.required("id", 0, read_string));
    LW_TRY(out.name, f.required("name", 1, read_string));
    LW_TRY(out.color, f.required("color", 2, read_string));
    return out;
}

Result<Filter> read_filter(const Node& node, const Path& path) {
    LW_TRY(Fields f, Fields::open(node, path, "struct Filter"));
    Filter out;
    LW_TRY(out.id, f.required("id", 0, read_string));
    LW_TRY(out.name, f.required("name", 1, read_string));
    LW_TRY(out.enabled, f.or_default("enabled", 2, read_bool, true));
    LW_TRY(out.match_type, f.or_default("matchType", 3, read_string, std::string("all")));
    LW_TRY(out.conditions, f.or_default("conditions", 4, list_of<FilterCondition>(read_filter_condition),
                                        std::vector<FilterCondition>{}));
    LW_TRY(out.actions,
           f.or_default("actions", 5, list_of<FilterAction>(read_filter_action), std::vector<FilterAction>{}));
    LW_TRY(out.incoming, f.or_default("incoming", 6, read_bool, true));
    LW_TRY(out.outgoing, f.or_default("outgoing", 7, read_bool, false));
    LW_TRY(out.manual, f.or_default("manual", 8, read_bool, true));
    return out;
}

Result<LinkVisit> read_link_visit(const Node& node, const Path& path) {
    LW_TRY(Fields f, Fields::open(node, path, "struct LinkVisit"));
    LinkVisit out;
    LW_TRY(out.url, f.required("url", 0, read_string));
    LW_TRY(out.message_id, f.optional("messageId", 1, read_string));
    LW_TRY(out.subject, f.optional("subject", 2, read_string));
    LW_TRY(out.opened_at, f.required("openedAt", 3, read_string));
    return out;
}

Result<SavedSearchRecord> read_saved_search(const Node& node, const Path& path) {
    LW_TRY(Fields f, Fields::open(node, path, "struct SavedSearchRecord"));
    SavedSearchRecord out;
    LW_TRY(out.id, f.required("id", 0, read_string));
    LW_TRY(out.name, f.required("name", 1, read_string));
    LW_TRY(out.query, f.or_default("query", 2, read_string, std::string()));
    LW_TRY(out.filters, f.or_default("filters", 3, read_any, json()));
    return out;
}

Result<SpamModel> read_spam_model(const Node& node, const Path& path) {
    LW_TRY(Fields f, Fields::open(node, path, "struct SpamModel"));
    SpamModel out;
    auto counts = [](const Node& n, const Path& p) { return read_map<uint32_t>(n, p, read_u32); };
    LW_TRY(out.spam_counts, f.or_default("spamCounts", 0, counts, std::map<std::string, uint32_t>{}));
    LW_TRY(out.ham_counts, f.or_default("hamCounts", 1, counts, std::map<std::string, uint32_t>{}));
    LW_TRY(out.spam_messages, f.or_default("spamMessages", 2, read_u32, uint32_t{0}));
    LW_TRY(out.ham_messages, f.or_default("hamMessages", 3, read_u32, uint32_t{0}));
    return out;
}

Form form_of(SignatureFormat value) { return signature_format_name(value); }

Form form_of(const Stationery& value) {
    Form out = Form::table();
    out.add("id", value.id);
    out.add("name", value.name);
    out.add("subject", value.subject);
    out.add("body", value.body);
    out.add("bodyType", value.body_type);
    out.add("to", value.to);
    out.add("cc", value.cc);
    out.add("bcc", value.bcc);
    out.add_optional("priority", value.priority);
    return out;
}

Form form_of(const Signature& value) {
    Form out = Form::table();
    out.add("id", value.id);
    out.add("name", value.name);
    out.add("content", value.content);
    out.add("isDefault", value.is_default);
    out.add("format", value.format);
    return out;
}

Form form_of(const Label& value) {
    Form out = Form::table();
    out.add("id", value.id);
    out.add("name", value.name);
    out.add("color", value.color);
    return out;
}

Form form_of(const FilterCondition& value) {
    Form out = Form::table();
    out.add("field", value.field);
    out.add("op", value.op);
    out.add("value", value.value);
    return out;
}

Form form_of(const FilterAction& value) {
    Form out = Form::table();
    out.add("action", value.action);
    out.add("value", value.value);
    return out;
}

Form form_of(const Filter& value) {
    Form out = Form::table();
    out.add("id", value.id);
    out.add("name", value.name);
    out.add("enabled", value.enabled);
    out.add("matchType", value.match_type);
    out.add("conditions", value.conditions);
    out.add("actions", value.actions);
    out.add("incoming", value.incoming);
    out.add("outgoing", value.outgoing);
    out.add("manual", value.manual);
    return out;
}

Form form_of(const LinkVisit& value) {
    Form out = Form::table();
    out.add("url", value.url);
    out.add_optional("messageId", value.message_id);
    out.add_optional("subject", value.subject);
    out.add("openedAt", value.opened_at);
    return out;
}

Form form_of(const SavedSearchRecord& value) {
    Form out = Form::table();
    out.add("id", value.id);
    out.add("name", value.name);
    out.add("query", value.query);
    out.add("filters", form_of_json(value.filters));
    return out;
}

Form form_of(const SpamModel& value) {
    auto same = [](uint32_t v) { return Form(v); };
    Form out = Form::table();
    out.add("spamCounts", form_of_map(value.spam_counts, same));
    out.add("hamCounts", form_of_map(value.ham_counts, same));
    out.add("spamMessages", value.spam_messages);
    out.add("hamMessages", value.ham_messages);
    return out;
}

Result<std::vector<Stationery>> stationery_from_json(const json& value) {
    return from_json<std::vector<Stationery>>(value, list_of<Stationery>(read_stationery));
}

Result<std::vector<Signature>> signatures_from_json(const json& value) {
    return from_json<std::vector<Signature>>(value, list_of<Signature>(read_signature));
}

Result<std::vector<Label>> labels_from_json(const json& value) {
    return from_json<std::vector<Label>>(value, list_of<Label>(read_label));
}

Result<std::vector<Filter>> filters_from_json(const json& value) {
    return from_json<std::vector<Filter>>(value, list_of<Filter>(read_filter));
}

Result<LinkVisit> link_visit_from_json(const json& value) {
    return from_json<LinkVisit>(value, read_link_visit);
}

Result<SavedSearchRecord> saved_search_from_json(const json& value) {
    return from_json<SavedSearchRecord>(value, read_saved_search);
}

}  // namespace lw::storage::config
