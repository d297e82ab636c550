// The records kept in the lists of config.toml, and the spam model. Their
// stored keys (lowerCamelCase where the format has it) are also their JSON
// form for the IPC commands that read and replace the lists.
#pragma once

#include "base/error.hpp"
#include "storage/config/record_form.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lw::storage::config {

// A template for new messages (list `stationery`).
struct Stationery {
    std::string id;
    std::string name;
    std::string subject;
    std::string body;
    std::string body_type;  // "text", "markdown", "html" or empty
    std::string to;
    std::string cc;
    std::string bcc;
    std::optional<uint8_t> priority;
    friend bool operator==(const Stationery&, const Stationery&) = default;
};

template <>
inline constexpr auto fields_of<Stationery> = record("Stationery",
    required("id", &Stationery::id),
    required("name", &Stationery::name),
    defaulted("subject", &Stationery::subject),
    defaulted("body", &Stationery::body),
    defaulted("bodyType", &Stationery::body_type),
    defaulted("to", &Stationery::to),
    defaulted("cc", &Stationery::cc),
    defaulted("bcc", &Stationery::bcc),
    optional("priority", &Stationery::priority));

enum class SignatureFormat { Plaintext, Markdown, Html };

template <>
inline constexpr EnumNames<SignatureFormat, 3> names_of<SignatureFormat>{
    "SignatureFormat",
    {{{SignatureFormat::Plaintext, "plaintext"}, {SignatureFormat::Markdown, "markdown"}, {SignatureFormat::Html, "html"}}},
};

// One signature of an account (map `signatures`, keyed by account id).
struct Signature {
    std::string id;
    std::string name;
    std::string content;
    bool is_default = false;
    SignatureFormat format = SignatureFormat::Plaintext;
    friend bool operator==(const Signature&, const Signature&) = default;
};

template <>
inline constexpr auto fields_of<Signature> = record("Signature",
    required("id", &Signature::id),
    required("name", &Signature::name),
    required("content", &Signature::content),
    defaulted("isDefault", &Signature::is_default),
    defaulted("format", &Signature::format));

// A label messages can carry (list `labels`).
struct Label {
    std::string id;
    std::string name;
    std::string color;  // CSS hex colour
    friend bool operator==(const Label&, const Label&) = default;
};

template <>
inline constexpr auto fields_of<Label> = record("Label",
    required("id", &Label::id),
    required("name", &Label::name),
    required("color", &Label::color));

struct FilterCondition {
    std::string field;
    std::string op;
    std::string value;
    friend bool operator==(const FilterCondition&, const FilterCondition&) = default;
};

template <>
inline constexpr auto fields_of<FilterCondition> = record("FilterCondition",
    required("field", &FilterCondition::field),
    required("op", &FilterCondition::op),
    required("value", &FilterCondition::value));

struct FilterAction {
    std::string action;
    std::string value;
    friend bool operator==(const FilterAction&, const FilterAction&) = default;
};

template <>
inline constexpr auto fields_of<FilterAction> = record("FilterAction",
    required("action", &FilterAction::action),
    defaulted("value", &FilterAction::value));

// A filter rule in its stored form (list `filters`, in evaluation order).
struct Filter {
    std::string id;
    std::string name;
    bool enabled = true;
    std::string match_type = "all";  // "all" or "any"
    std::vector<FilterCondition> conditions;
    std::vector<FilterAction> actions;
    bool incoming = true;
    bool outgoing = false;
    bool manual = true;
    friend bool operator==(const Filter&, const Filter&) = default;
};

template <>
inline constexpr auto fields_of<Filter> = record("Filter",
    required("id", &Filter::id),
    required("name", &Filter::name),
    defaulted("enabled", &Filter::enabled),
    defaulted("matchType", &Filter::match_type),
    defaulted("conditions", &Filter::conditions),
    defaulted("actions", &Filter::actions),
    defaulted("incoming", &Filter::incoming),
    defaulted("outgoing", &Filter::outgoing),
    defaulted("manual", &Filter::manual));

// One link opened from a message (list `link_history`, oldest first).
struct LinkVisit {
    std::string url;
    std::optional<std::string> message_id;
    std::optional<std::string> subject;
    std::string opened_at;  // RFC 3339, UTC
    friend bool operator==(const LinkVisit&, const LinkVisit&) = default;
};

template <>
inline constexpr auto fields_of<LinkVisit> = record("LinkVisit",
    required("url", &LinkVisit::url),
    optional("messageId", &LinkVisit::message_id),
    optional("subject", &LinkVisit::subject),
    required("openedAt", &LinkVisit::opened_at));

// A saved search (list `saved_searches`). `filters` is kept as given and
// handed back without being interpreted.
struct SavedSearchRecord {
    std::string id;
    std::string name;
    std::string query;
    nlohmann::ordered_json filters;  // null when there are none
    friend bool operator==(const SavedSearchRecord&, const SavedSearchRecord&) = default;
};

template <>
inline constexpr auto fields_of<SavedSearchRecord> = record("SavedSearchRecord",
    required("id", &SavedSearchRecord::id),
    required("name", &SavedSearchRecord::name),
    defaulted("query", &SavedSearchRecord::query),
    defaulted("filters", &SavedSearchRecord::filters));

// Spam word statistics (table `spam_model`).
struct SpamModel {
    std::map<std::string, uint32_t> spam_counts;
    std::map<std::string, uint32_t> ham_counts;
    uint32_t spam_messages = 0;
    uint32_t ham_messages = 0;
    friend bool operator==(const SpamModel&, const SpamModel&) = default;
};

template <>
inline constexpr auto fields_of<SpamModel> = record("SpamModel",
    defaulted("spamCounts", &SpamModel::spam_counts),
    defaulted("hamCounts", &SpamModel::ham_counts),
    defaulted("spamMessages", &SpamModel::spam_messages),
    defaulted("hamMessages", &SpamModel::ham_messages));

// The front end's lists and records, read with the same rules as the file.
Result<std::vector<Stationery>> stationery_from_json(const nlohmann::ordered_json& value);
Result<std::vector<Signature>> signatures_from_json(const nlohmann::ordered_json& value);
Result<std::vector<Label>> labels_from_json(const nlohmann::ordered_json& value);
Result<std::vector<Filter>> filters_from_json(const nlohmann::ordered_json& value);
Result<LinkVisit> link_visit_from_json(const nlohmann::ordered_json& value);
Result<SavedSearchRecord> saved_search_from_json(const nlohmann::ordered_json& value);

}  // namespace lw::storage::config
