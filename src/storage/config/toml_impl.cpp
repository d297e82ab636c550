// toml++ is compiled once, here; every other file sees only its declarations
// (TOML_HEADER_ONLY=0 for the whole library), which keeps builds quick.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
