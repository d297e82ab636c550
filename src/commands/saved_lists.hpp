// Stationery, signatures and the link history: the lists the front end edits.
#pragma once

#include "ipc/command_table.hpp"
#include "storage/config/lists.hpp"

#include <optional>
#include <string>
#include <vector>

namespace lw::commands::saved_lists {

// A signature as the composer gets it: the stored fields, and for a
// Markdown one its HTML. desktop::saved_lists::signature_views makes its
// JSON; this record tells the front end its form.
struct SignatureView {
    std::string id;
    std::string name;
    std::string content;
    bool is_default = false;
    storage::config::SignatureFormat format = storage::config::SignatureFormat::Plaintext;
    std::optional<std::string> rendered_html;
};

struct AccountArgs {
    std::string account_id;
};
struct SaveStationeryArgs {
    ipc::JsonOf<std::vector<storage::config::Stationery>> stationery;
};
struct SaveSignaturesArgs {
    std::string account_id;
    ipc::JsonOf<std::vector<storage::config::Signature>> signatures;
};
struct LinkVisitArgs {
    std::string url;
    std::optional<std::string> message_id;
    std::optional<std::string> subject;
};

// Saving a list sends no event: the window that saved it tells the others
// (a compose window made ahead of time reads the list again then).

runtime::Task<Result<std::vector<storage::config::Stationery>>> get_stationery(const ipc::Call& call, ipc::NoArgs);
runtime::Task<Result<std::nullptr_t>> save_stationery(const ipc::Call& call, SaveStationeryArgs args);
runtime::Task<Result<ipc::JsonOf<std::vector<SignatureView>>>> get_signatures(const ipc::Call& call, AccountArgs args);
runtime::Task<Result<std::nullptr_t>> save_signatures(const ipc::Call& call, SaveSignaturesArgs args);
runtime::Task<Result<std::nullptr_t>> record_link_visit(const ipc::Call& call, LinkVisitArgs args);
runtime::Task<Result<std::vector<storage::config::LinkVisit>>> get_link_history(const ipc::Call& call, ipc::NoArgs);
runtime::Task<Result<std::nullptr_t>> clear_link_history(const ipc::Call& call, ipc::NoArgs);

}  // namespace lw::commands::saved_lists

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<commands::saved_lists::SignatureView> = record("SignatureView",
    required("id", &commands::saved_lists::SignatureView::id),
    required("name", &commands::saved_lists::SignatureView::name),
    required("content", &commands::saved_lists::SignatureView::content),
    defaulted("isDefault", &commands::saved_lists::SignatureView::is_default),
    defaulted("format", &commands::saved_lists::SignatureView::format),
    optional("renderedHtml", &commands::saved_lists::SignatureView::rendered_html).omitted_when_empty());
template <>
inline constexpr auto fields_of<commands::saved_lists::AccountArgs> =
    record("AccountArgs", required("accountId", &commands::saved_lists::AccountArgs::account_id));
template <>
inline constexpr auto fields_of<commands::saved_lists::SaveStationeryArgs> =
    record("SaveStationeryArgs", required("stationery", &commands::saved_lists::SaveStationeryArgs::stationery));
template <>
inline constexpr auto fields_of<commands::saved_lists::SaveSignaturesArgs> =
    record("SaveSignaturesArgs", required("accountId", &commands::saved_lists::SaveSignaturesArgs::account_id),
           required("signatures", &commands::saved_lists::SaveSignaturesArgs::signatures));
template <>
inline constexpr auto fields_of<commands::saved_lists::LinkVisitArgs> =
    record("LinkVisitArgs", required("url", &commands::saved_lists::LinkVisitArgs::url),
           optional("messageId", &commands::saved_lists::LinkVisitArgs::message_id),
           optional("subject", &commands::saved_lists::LinkVisitArgs::subject));

}  // namespace lw::storage::config
