// "dialog": native file and message dialogs over the calling window. They
// answer once the user has; the GUI thread runs on meanwhile.
#include "shell/operations/table.hpp"

#include "handed_out.hpp"

namespace lw::shell::operations::dialog {
namespace {

// The dialog's options: an "options" object, or the arguments themselves.
Json options_of(const OperationCall& call) {
    // An "options" entry that is not an object is passed over, and the arguments themselves are
    // read instead.
    const Json& args = call.args();
    return args.contains("options") && args["options"].is_object() ? args["options"] : args;
}

// A missing path and one that is not a string both count as no default.
std::optional<std::filesystem::path> default_path_of(const Json& options) {
    if (options.contains("defaultPath") && options["defaultPath"].is_string())
        return std::filesystem::path(options["defaultPath"].get<std::string>());
    return std::nullopt;
}

// [{name, extensions: ["eml"]}] -> filters of "*.eml" patterns; entries without one are left out.
std::vector<FileFilter> filters_of(const Json& options) {
    // {name: "Mail", extensions: ["eml", 7]} gives one filter with "*.eml"; the number is skipped.
    // Filters that are missing or not an array give an empty list.
    std::vector<FileFilter> filters;
    auto it = options.find("filters");
    if (it == options.end() || !it->is_array()) return filters;
    for (const Json& entry : *it) {
        if (!entry.is_object()) continue;
        FileFilter filter;
        filter.name = entry.value("name", std::string());
        if (auto extensions = entry.find("extensions"); extensions != entry.end() && extensions->is_array())
            for (const Json& extension : *extensions)
                if (extension.is_string()) filter.patterns.push_back("*." + extension.get<std::string>());
        if (!filter.patterns.empty()) filters.push_back(std::move(filter));
    }
    return filters;
}

}  // namespace

// Resolves to null when the user cancels, to one path as a string, or to an array of paths when
// "multiple" was asked for, even if only one was chosen.
void open(const OperationCall& call, const std::shared_ptr<Reply>& reply) {
    Json options = options_of(call);
    OpenDialogOptions open{options.value("title", std::string()), default_path_of(options), filters_of(options),
                           options.value("multiple", false), options.value("directory", false), call.window().label};
    // Copied out because the answer may come long after `open` has gone out of scope.
    bool multiple = open.multiple;
    // One handler serves both the automation answer and the real dialog, so the two reach the page
    // in the same form. It shares ownership of the reply, which keeps it alive until the user
    // decides.
    auto answer = [reply, multiple](std::optional<std::vector<std::filesystem::path>> chosen) {
        if (!chosen || chosen->empty()) return reply->resolve(nullptr);
        // What the user chose here the page may attach or name later.
        for (const auto& path : *chosen) handed_out::add(path);
        if (!multiple) return reply->resolve(chosen->front().string());
        Json paths = Json::array();
        for (const auto& path : *chosen) paths.push_back(path.string());
        reply->resolve(std::move(paths));
    };
    // Two levels of optional: an empty outer one means the chooser is shown, while a set outer one
    // with nothing inside is a cancel and resolves to null.
    if (auto answered = automation_open_answer(call.shell().config.automation)) return answer(std::move(*answered));
    run_open_dialog(call.window().window, open, std::move(answer));
}

// Resolves to the chosen path as a string, or to null on a cancel.
void save(const OperationCall& call, const std::shared_ptr<Reply>& reply) {
    Json options = options_of(call);
    SaveDialogOptions save{options.value("title", std::string()), default_path_of(options), filters_of(options),
                           call.window().label};
    // The automation answer is a list, as for opening; saving uses its first path.
    if (auto answered = automation_open_answer(call.shell().config.automation))
        return reply->resolve(*answered ? Json((*answered)->front().string()) : Json());
    run_save_dialog(call.window().window, save, [reply](std::optional<std::filesystem::path> chosen) {
        reply->resolve(chosen ? Json(chosen->string()) : Json());
    });
}

// Resolves to a boolean: whether the user confirmed.
void message(const OperationCall& call, const std::shared_ptr<Reply>& reply) {
    Json options = options_of(call);
    MessageDialogOptions message;
    message.title = options.value("title", std::string());
    message.message = options.value("message", std::string());
    std::string kind = options.value("kind", std::string("info"));
    // The texts are compared exactly: "Error" or an unknown kind is shown as Info.
    message.kind = kind == "error"     ? MessageDialogOptions::Kind::Error
                   : kind == "warning" ? MessageDialogOptions::Kind::Warning
                                       : MessageDialogOptions::Kind::Info;
    std::string buttons = options.value("buttons", std::string("Ok"));
    // Unknown button sets fall back to a single Ok in the same way, so "okcancel" offers no way to
    // decline.
    message.buttons = buttons == "OkCancel" ? MessageDialogOptions::Buttons::OkCancel
                      : buttons == "YesNo"  ? MessageDialogOptions::Buttons::YesNo
                                            : MessageDialogOptions::Buttons::Ok;
    // The dialog runs on after this function returns; the captured reply stays alive until the
    // callback has gone.
    run_message_dialog(call.window().window, message, [reply](bool confirmed) { reply->resolve(confirmed); });
}

}  // namespace lw::shell::operations::dialog
