// The one place GMime is set up, and ownership of its objects.
#pragma once

#include <glib-object.h>

#include <memory>

namespace lw::gmime {

// Runs g_mime_init() once per process; every user of GMime calls this first.
void ensure_initialized();

struct Unref {
    void operator()(void* object) const {
        if (object != nullptr) g_object_unref(object);
    }
};

// Owns one reference to a GObject.
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

}  // namespace lw::gmime
