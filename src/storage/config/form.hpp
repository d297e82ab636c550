// The stored form of a settings record: an ordered tree of keys and values
// that borrows the record's texts, built by `form_of` from the record's field
// table (record_form.hpp). The TOML writer renders it as the files hold it,
// and `form_json` turns it into the record's JSON form for the IPC commands,
// so both share one key list.
//
// A Form only borrows: the record it was made from must outlive it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace lw::storage::config {

class Form;
using FormMember = std::pair<std::string_view, Form>;

class Form {
public:
    struct Table {
        std::vector<FormMember> members;
    };
    struct List {
        std::vector<Form> elements;
    };
    using Value = std::variant<std::monostate,  // nothing: left out of tables
                               bool, int64_t,
                               uint64_t,  // only past the int64 range, which TOML cannot hold
                               double, std::string_view,
                               const std::vector<std::string>*,  // a list of texts
                               List, Table>;

    Form() = default;
    Form(bool b) : value_(b) {}                                    // NOLINT: implicit by design
    Form(int64_t i) : value_(i) {}                                 // NOLINT
    Form(int32_t i) : value_(int64_t{i}) {}                        // NOLINT
    Form(uint32_t i) : value_(int64_t{i}) {}                       // NOLINT
    Form(uint16_t i) : value_(int64_t{i}) {}                       // NOLINT
    Form(uint8_t i) : value_(int64_t{i}) {}                        // NOLINT
    Form(double d) : value_(d) {}                                  // NOLINT
    Form(std::string_view s) : value_(s) {}                        // NOLINT
    Form(const std::string& s) : value_(std::string_view(s)) {}    // NOLINT
    Form(std::string&&) = delete;  // would borrow a temporary
    Form(const char* s) : value_(std::string_view(s)) {}           // NOLINT
    Form(const std::vector<std::string>& texts) : value_(&texts) {}  // NOLINT
    Form(std::vector<std::string>&&) = delete;
    Form(const nlohmann::ordered_json&) = delete;  // use form_of_json
    Form(List list) : value_(std::move(list)) {}                   // NOLINT
    Form(Table table) : value_(std::move(table)) {}                // NOLINT

    static Form table(size_t reserve = 0) {
        Table t;
        t.members.reserve(reserve);
        return Form(std::move(t));
    }
    static Form list(size_t reserve = 0) {
        List l;
        l.elements.reserve(reserve);
        return Form(std::move(l));
    }

    // Adds a member to a table. The key must outlive the form.
    Form& add(std::string_view key, Form&& value) {
        std::get<Table>(value_).members.emplace_back(key, std::move(value));
        return *this;
    }
    Form& push(Form value) {
        std::get<List>(value_).elements.push_back(std::move(value));
        return *this;
    }

    const Value& value() const { return value_; }
    bool is_nothing() const { return std::holds_alternative<std::monostate>(value_); }

private:
    friend Form form_of_json(const nlohmann::ordered_json& json);
    Value value_;
};

// A map as a table, each value by `convert`.
template <typename Map, typename Convert>
Form form_of_map(const Map& map, Convert&& convert) {
    Form out = Form::table(map.size());
    for (const auto& [key, value] : map) out.add(key, convert(value));
    return out;
}

// Any JSON value, borrowed; a null is nothing.
Form form_of_json(const nlohmann::ordered_json& json);

// The JSON form; members that are nothing are left out.
nlohmann::ordered_json form_json(const Form& form);

}  // namespace lw::storage::config
