/*
 * Checks that the data and configuration folders come from the XDG variables when these hold
 * absolute paths, and from the home folder otherwise. A small guard object changes the environment
 * for one case and puts it back afterwards, so cases cannot affect each other.
 */
#include "paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace lw::paths {
namespace {

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The value is copied before anything is set, because the pointer from getenv may no
        // longer be valid after setenv.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    // Kept as a bare pointer and used again in the destructor, so the name must outlive the
    // object; string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Paths, FoldersFollowTheXdgRules) {
    struct Case {
        const char* xdg_data;
        const char* xdg_config;
        const char* home;
        const char* data;
        const char* config;
    };
    const Case cases[] = {
        {"/x/data", "/x/config", "/home/u", "/x/data/larkwhistle", "/x/config/larkwhistle"},
        {nullptr, nullptr, "/home/u", "/home/u/.local/share/larkwhistle", "/home/u/.config/larkwhistle"},
        // A relative XDG value is not a base directory.
        {"rel", "rel", "/home/u", "/home/u/.local/share/larkwhistle", "/home/u/.config/larkwhistle"},
    };
    for (const auto& c : cases) {
        ScopedEnv d("XDG_DATA_HOME", c.xdg_data), cf("XDG_CONFIG_HOME", c.xdg_config), h("HOME", c.home);
        EXPECT_EQ(data_folder(), c.data);
        EXPECT_EQ(config_folder(), c.config);
    }
}

}  // namespace
}  // namespace lw::paths
