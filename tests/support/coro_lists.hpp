// Lists built from plain arguments, for calls inside coroutines: a braced
// list within a co_await expression would put its backing array into the
// coroutine frame, which g++ 12 refuses ("array used as initializer").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lw::test {

template <typename... T>
std::vector<std::string> strings(T... items) {
    return std::vector<std::string>{std::string(items)...};
}

template <typename... T>
std::vector<uint32_t> numbers(T... items) {
    return std::vector<uint32_t>{uint32_t(items)...};
}

}  // namespace lw::test
