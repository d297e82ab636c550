/*
 * Hands lw::run a callback that builds the Shell from its configuration and runs it.
 */
#include "lib/startup.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
    return lw::run(argc, argv, [](lw::shell::ShellConfig config, const std::vector<std::string>& arguments) {
        lw::shell::Shell shell(std::move(config));
        return shell.run(arguments);
    });
}
