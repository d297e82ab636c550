// Random version-4 UUIDs, written lower-case with hyphens.
#pragma once

#include <string>

namespace lw {

// "3f0c2a9e-8d4b-4c1e-9a57-0b6d2e1f7c83"
std::string new_uuid_v4();

}  // namespace lw
