#pragma once
// Numbers for message ids: each distinct text gets the next number, 0, 1, 2 ..., so that sets and
// counts over millions of ids are plain arrays, and each id is hashed once. The texts are kept end
// to end in one string and found through an open table of their numbers: a heavy history has
// millions of ids, and a node per id costs more than the work.
//
//   ids::IdNumbers numbers;
//   numbers.reserve(messages.size());
//   const std::uint32_t n = numbers.of(m.guid);   // the same number for the same text
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tk_core::ids {

class IdNumbers {
public:
    // Room for `more` ids beyond those numbered.
    void reserve(std::size_t more);
    // The number of the text, numbering it when it is new.
    std::uint32_t of(std::string_view id);
    // Starts bringing in the table's place for the text, for a loop that numbers ids a few steps
    // behind: in a table of millions each look-up otherwise waits for memory.
    void prefetch(std::string_view id) const;
    std::size_t size() const { return hashes_.size(); }

private:
    struct Slot {
        std::uint32_t tag = 0;  // the hash's high half
        std::uint32_t number = 0;
        bool used = false;
    };
    std::string_view text(std::uint32_t number) const;
    void rehash(std::size_t capacity);

    std::vector<Slot> slots_;            // a power of two, at most three quarters used
    std::vector<std::uint64_t> hashes_;  // by number
    std::vector<std::size_t> ends_;      // by number: where its text ends in text_
    std::string text_;
};

}  // namespace tk_core::ids
