// Lets tests and benchmarks look into messages.db through a Database's own
// connection: read pragmas and the schema, plant a trigger or a corrupt value,
// see whether a transaction was left open. The program itself never can.
#pragma once

#include "storage/database/database.hpp"

namespace lw::storage {

struct DatabaseProbe {
    static sqlite::Connection& connection(Database& db) { return db.connection_; }
};

}  // namespace lw::storage
