#include "common/id_numbers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tk_core::ids::IdNumbers;

// Numbers are given in order of first sight and found again after the table has grown many
// times, whatever the texts share.
TEST(IdNumbers, SameTextSameNumberThroughGrowth) {
    IdNumbers numbers;
    std::vector<std::string> texts = {"", "a", "ab", "p:0/ABC-1", "p:1/ABC-1", std::string(300, 'x')};
    for (int i = 0; i < 50'000; ++i) texts.push_back("F1E2D3C4-" + std::to_string(i));
    for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(numbers.of(texts[i]), i) << texts[i];
    for (std::size_t i = texts.size(); i-- > 0;) ASSERT_EQ(numbers.of(texts[i]), i) << texts[i];
    EXPECT_EQ(numbers.size(), texts.size());

    IdNumbers reserved;
    reserved.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(reserved.of(texts[i]), i);
    EXPECT_EQ(reserved.of("a"), 1u);
}
