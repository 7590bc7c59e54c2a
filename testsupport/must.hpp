#pragma once
// Fixture builders stop at the first failed step: a half-built fixture would make
// a test pass or fail for the wrong reason.
#include <expected>
#include <stdexcept>
#include <utility>

namespace tk_test {

template <class T, class E>
T must(std::expected<T, E> result) {
    if (!result) throw std::runtime_error(result.error().message());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace tk_test
