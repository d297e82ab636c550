// Lets tests and benchmarks look into messages.db through a Database's own
// connection: read pragmas and the schema, plant a trigger or a corrupt value,
// see whether a transaction was left open, look at the page orders it keeps.
// The program itself never can.
#pragma once

#include "storage/database/database.hpp"

namespace lw::storage {

struct DatabaseProbe {
    static sqlite::Connection& connection(Database& db) { return db.connection_; }
    // Null until the connection is open (page_order.hpp).
    static const PageOrders* page_orders(const Database& db) { return db.page_orders_.get(); }
};

}  // namespace lw::storage
