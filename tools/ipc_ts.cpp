// Prints the front end's view of the IPC contract, ui/src/generated/ipc.ts,
// from the program's command table: one interface per record that crosses
// the bridge, `Commands` (each command's arguments and result) and `Events`
// (each event's payload). A command added without its types is refused, as
// two types given one name are: every command the page calls is typed.
//
//     ipc_ts > ui/src/generated/ipc.ts
//     ipc_ts --check ui/src/generated/ipc.ts
//
// The file is committed rather than made by the build, as the front end's
// build is embedded into the library this tool links. --check exits with
// status 1 when the committed file differs from what the table gives now.
#include "files.hpp"
#include "lib/commands.hpp"
#include "ipc/ipc_contract.hpp"

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

namespace {

std::string contract_text() {
    const lw::ipc::CommandTable& table = lw::commands::table();
    lw::ipc::Contract contract;
    const auto commands = table.signatures(contract);
    const auto events = table.events(contract);
    const auto untyped = table.untyped();
    for (const std::string& clash : contract.clashes()) std::cerr << "ipc_ts: " << clash << "\n";
    for (const std::string& name : untyped)
        std::cerr << "ipc_ts: " << name << " is added without the records of its arguments and answer\n";
    if (!contract.clashes().empty() || !untyped.empty()) std::exit(2);

    std::string out =
        "// The back end's IPC contract: the records, commands and events the C++\n"
        "// side declares, printed by tools/ipc_ts (`build/tools/ipc_ts >\n"
        "// ui/src/generated/ipc.ts`). Do not edit; change the C++ declarations.\n";
    for (const auto& [name, declaration] : contract.declarations()) out += "\n" + declaration;
    out += "\nexport interface Commands {\n";
    for (const auto& [name, signature] : commands)
        out += fmt::format("  {}: {{ args: {}; result: {} }};\n", name, signature.args, signature.result);
    out += "}\n\nexport interface Events {\n";
    for (const auto& [name, payload] : events) out += fmt::format("  '{}': {};\n", name, payload);
    out += "}\n";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string text = contract_text();
    if (argc == 1) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    if (argc == 3 && std::string_view(argv[1]) == "--check") {
        auto committed = lw::files::read_file(argv[2]);
        if (!committed.ok()) {
            std::cerr << "ipc_ts: " << committed.error().full() << "\n";
            return 1;
        }
        if (*committed == text) return 0;
        std::cerr << "ipc_ts: " << argv[2]
                  << " differs from the C++ declarations; print it anew with `build/tools/ipc_ts > " << argv[2]
                  << "` and commit it\n";
        return 1;
    }
    std::cerr << "usage: ipc_ts [--check FILE]\n";
    return 2;
}
