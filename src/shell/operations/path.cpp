// "path": file-name arithmetic on the texts a page gives; no file is touched.
#include "shell/operations/table.hpp"

namespace lw::shell::operations::path {
namespace {

namespace fs = std::filesystem;

// An empty text is accepted and makes an empty path; only an absent or non-text "path" is an
// error.
Result<fs::path> path_of(const OperationCall& call) {
    LW_TRY(std::string text, call.text("path"));
    return fs::path(text);
}

}  // namespace

Result<Json> join(const OperationCall& call) {
    auto parts = call.args().find("paths");
    if (parts == call.args().end() || !parts->is_array()) return call.missing("paths");
    // Joined with operator/=, so an absolute part replaces what came before it: "a", "/b" gives
    // "/b". Parts that are not texts are skipped.
    fs::path joined;
    for (const Json& part : *parts)
        if (part.is_string()) joined /= part.get<std::string>();
    // "a", "..", "b" comes out as "b"; an empty list gives an empty text.
    return Json(joined.lexically_normal().string());
}

Result<Json> basename(const OperationCall& call) {
    LW_TRY(fs::path value, path_of(call));
    // A trailing slash leaves no file name: "a/b" gives "b", but "a/b/" gives "".
    return Json(value.filename().string());
}

Result<Json> dirname(const OperationCall& call) {
    LW_TRY(fs::path value, path_of(call));
    // "a/b" gives "a", "a/b/" gives "a/b", and a bare "b" gives "".
    return Json(value.parent_path().string());
}

Result<Json> extname(const OperationCall& call) {
    LW_TRY(fs::path value, path_of(call));
    std::string extension = value.extension().string();
    // The extension comes with its dot, which is cut off: "a.tar.gz" gives "gz". Without one, as
    // in ".profile", the text is empty and substr(1) would throw, hence the test.
    return Json(extension.empty() ? extension : extension.substr(1));
}

Result<Json> is_absolute(const OperationCall& call) {
    LW_TRY(fs::path value, path_of(call));
    return Json(value.is_absolute());
}

// Works on the text alone, so links are not followed: "a/./b/../c" gives "a/c".
Result<Json> normalize(const OperationCall& call) {
    LW_TRY(fs::path value, path_of(call));
    return Json(value.lexically_normal().string());
}

}  // namespace lw::shell::operations::path
