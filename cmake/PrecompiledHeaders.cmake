# Precompiled headers: the third-party headers that most translation units
# parse (Asio's coroutine support, nlohmann/json, {fmt}, the test
# frameworks) are parsed once per target instead of once per file. GMime is
# left out: few files include it, and it would bring GLib's macros into all.
#
# The compiler cache still serves a clean clone in another folder: the
# precompiled header of a target is itself cached, so a second clone gets
# the same file back and the files that include it hit too. ccache needs
# to be told that the header's defines and its fresh timestamp are
# expected (CCACHE_SLOPPINESS in the launcher, CMakeLists.txt).
option(LW_PRECOMPILED_HEADERS "Precompile the heavy third-party headers of each large target" ON)

set(lw_pch_std <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view>
  <unordered_map> <utility> <variant> <vector>)
set(lw_pch_core ${lw_pch_std} <nlohmann/json.hpp> <fmt/format.h> <fmt/ranges.h>)
# What runtime.hpp includes, the sockets' TLS, and the rest.
set(lw_pch_lib ${lw_pch_core}
  <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp> <asio/io_context.hpp> <asio/post.hpp>
  <asio/dispatch.hpp> <asio/steady_timer.hpp> <asio/strand.hpp> <asio/thread_pool.hpp> <asio/use_awaitable.hpp>
  <asio/use_future.hpp> <asio/experimental/as_tuple.hpp> <asio/experimental/awaitable_operators.hpp>
  <asio/ssl.hpp>)
set(lw_pch_test ${lw_pch_lib} <gtest/gtest.h> <gmock/gmock.h>)

# lw_precompile_headers(<target> core|lib|test)
function(lw_precompile_headers target kind)
  if(NOT LW_PRECOMPILED_HEADERS OR LW_FUZZ)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${lw_pch_${kind}})
endfunction()
