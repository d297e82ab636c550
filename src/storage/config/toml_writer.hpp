// Our TOML writer. toml++ sorts keys when it writes, but the settings files
// keep the records' field order, so they are rendered here from a record's
// stored form (form.hpp):
//   - a table's plain values first, one per line, in member order;
//   - then its tables ([a.b]) and non-empty lists of tables ([[a.b]]), in
//     member order, each followed by its own nested tables;
//   - members that are nothing are left out (TOML has no null);
//   - lists of two or more plain values take one line per element, indented
//     by four spaces, each followed by a comma; shorter lists stay on one line;
//   - keys outside A-Z a-z 0-9 _ - are quoted, control characters escaped.
#pragma once

#include "base/error.hpp"
#include "storage/config/form.hpp"

#include <string>

namespace lw::storage::config {

// Fails when `root` is not a table, when a text is not valid UTF-8, when a
// list holds nothing, or when an integer does not fit 64 signed bits.
Result<std::string> write_toml(const Form& root);

}  // namespace lw::storage::config
