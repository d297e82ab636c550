// The records kept in the lists of config.toml, and the spam model. Their
// stored keys (lowerCamelCase where the format has it) are also their JSON
// form for the IPC commands that read and replace the lists.
#pragma once

#include "base/error.hpp"

#include "storage/config/form.hpp"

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

enum class SignatureFormat { Plaintext, Markdown, Html };

// One signature of an account (map `signatures`, keyed by account id).
struct Signature {
    std::string id;
    std::string name;
    std::string content;
    bool is_default = false;
    SignatureFormat format = SignatureFormat::Plaintext;
    friend bool operator==(const Signature&, const Signature&) = default;
};

// A label messages can carry (list `labels`).
struct Label {
    std::string id;
    std::string name;
    std::string color;  // CSS hex colour
    friend bool operator==(const Label&, const Label&) = default;
};

struct FilterCondition {
    std::string field;
    std::string op;
    std::string value;
    friend bool operator==(const FilterCondition&, const FilterCondition&) = default;
};

struct FilterAction {
    std::string action;
    std::string value;
    friend bool operator==(const FilterAction&, const FilterAction&) = default;
};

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

// One link opened from a message (list `link_history`, oldest first).
struct LinkVisit {
    std::string url;
    std::optional<std::string> message_id;
    std::optional<std::string> subject;
    std::string opened_at;  // RFC 3339, UTC
    friend bool operator==(const LinkVisit&, const LinkVisit&) = default;
};

// A saved search (list `saved_searches`). `filters` is kept as given and
// handed back without being interpreted.
struct SavedSearchRecord {
    std::string id;
    std::string name;
    std::string query;
    nlohmann::ordered_json filters;  // null when there are none
    friend bool operator==(const SavedSearchRecord&, const SavedSearchRecord&) = default;
};

// Spam word statistics (table `spam_model`).
struct SpamModel {
    std::map<std::string, uint32_t> spam_counts;
    std::map<std::string, uint32_t> ham_counts;
    uint32_t spam_messages = 0;
    uint32_t ham_messages = 0;
    friend bool operator==(const SpamModel&, const SpamModel&) = default;
};

// "plaintext", "markdown", "html".
const char* signature_format_name(SignatureFormat format);

// Stored forms; `nlohmann::ordered_json j = record;` gives the JSON form.
Form form_of(SignatureFormat value);
Form form_of(const Stationery& value);
Form form_of(const Signature& value);
Form form_of(const Label& value);
Form form_of(const FilterCondition& value);
Form form_of(const FilterAction& value);
Form form_of(const Filter& value);
Form form_of(const LinkVisit& value);
Form form_of(const SavedSearchRecord& value);
Form form_of(const SpamModel& value);

// The front end's lists and records, read with the same rules as the file.
Result<std::vector<Stationery>> stationery_from_json(const nlohmann::ordered_json& value);
Result<std::vector<Signature>> signatures_from_json(const nlohmann::ordered_json& value);
Result<std::vector<Label>> labels_from_json(const nlohmann::ordered_json& value);
Result<std::vector<Filter>> filters_from_json(const nlohmann::ordered_json& value);
Result<LinkVisit> link_visit_from_json(const nlohmann::ordered_json& value);
Result<SavedSearchRecord> saved_search_from_json(const nlohmann::ordered_json& value);

}  // namespace lw::storage::config
