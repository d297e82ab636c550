#include "gmime_init.hpp"

#include <gmime/gmime.h>

#include <mutex>

namespace lw::gmime {

void ensure_initialized() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

}  // namespace lw::gmime
