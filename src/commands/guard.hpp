// The guard commands: the link check of a message being read, the tone
// check of a draft, and teaching the spam word model.
#pragma once

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "ipc/command_table.hpp"
#include "storage/config/manager.hpp"

// The mail-format library's module; quotes would find this file itself.
#include <guard.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

namespace lw::commands::guard {

using ConfigLock = Guarded<storage::config::ConfigManager>;

// Each link is the pair [shown text, target], read by the link's own reader
// ("a link must be a list of two texts, the shown text and the target").
struct LinksArgs {
    ipc::JsonOf<std::vector<std::vector<std::string>>> links;
};
struct TextArgs {
    std::string text;
};
struct TrainArgs {
    std::string text;
    bool is_spam = false;
};

// scan_links {links: [[shown text, target], ...]}: the suspicious links, in
// their order.
runtime::Task<Result<std::vector<lw::guard::SuspiciousLink>>> scan_links(const ipc::Call& call, LinksArgs args);

// check_mood {text}: the tone report of a draft.
runtime::Task<Result<lw::guard::ToneReport>> check_mood(const ipc::Call& call, TextArgs args);

// train_spam {text, isSpam}: `train_spam_model` on the state's
// configuration; answers how many messages the model has learned from.
runtime::Task<Result<uint32_t>> train_spam(const ipc::Call& call, TrainArgs args);

// Senders write the text the model learns from, so the model is bounded:
// a message teaches at most its first kMaxTokensPerMessage distinct tokens,
// and each count table keeps at most kMaxModelTokens tokens (the rarest go
// first; among equally rare ones, the last in alphabetical order).
inline constexpr size_t kMaxTokensPerMessage = 1000;
inline constexpr size_t kMaxModelTokens = 10000;

// Counts each distinct token of `text` once in the spam or ham table,
// counts the message, and rewrites config.toml, all under the configuration
// lock so that no training is lost. Returns how many messages the model has
// learned from. A failed save keeps the change in memory for the next save.
Result<uint32_t> train_spam_model(ConfigLock& config, std::string_view text, bool is_spam);

}  // namespace lw::commands::guard

namespace lw::storage::config {

// The mail-format library's guard records as the front end reads them.
template <>
inline constexpr auto fields_of<guard::SuspiciousLink> = record("SuspiciousLink",
    required("displayed", &guard::SuspiciousLink::displayed),
    required("actual", &guard::SuspiciousLink::actual),
    required("reason", &guard::SuspiciousLink::reason));
template <>
inline constexpr auto fields_of<guard::ToneReport> = record("ToneReport",
    required("level", &guard::ToneReport::level),
    required("hits", &guard::ToneReport::hits),
    required("terms", &guard::ToneReport::terms));

template <>
inline constexpr auto fields_of<commands::guard::LinksArgs> =
    record("LinksArgs", required("links", &commands::guard::LinksArgs::links));
template <>
inline constexpr auto fields_of<commands::guard::TextArgs> =
    record("TextArgs", required("text", &commands::guard::TextArgs::text));
template <>
inline constexpr auto fields_of<commands::guard::TrainArgs> = record("TrainArgs",
    required("text", &commands::guard::TrainArgs::text),
    required("isSpam", &commands::guard::TrainArgs::is_spam));

}  // namespace lw::storage::config
