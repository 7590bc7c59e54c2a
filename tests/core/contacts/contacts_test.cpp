/*
 * Fills a Contacts object through add, with a handle and a name, then asks lookup_detail for other
 * spellings of the handle. The answer pairs an optional name with a ContactMatch, so a check
 * covers both the name and the way it was reached. A hit on the normalised handle is Exact;
 * failing that, a phone number may match by its ending. The suffix cases form a table, run with a
 * new Contacts object per row.
 */
#include "contacts/contacts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tk_core::contacts {
namespace {

using Result = std::pair<std::optional<std::string>, ContactMatch>;

Result found(std::string name, ContactMatch m) { return {std::move(name), m}; }
Result none(ContactMatch m) { return {std::nullopt, m}; }

// The first two handles reduce to the key 15550100199, so A stays and B is dropped. Names made
// only of white space are skipped, Unicode spaces included, and so are handles that give no key. A
// kept name is stored untrimmed, while an e-mail handle is trimmed and lower-cased for lookup.
TEST(Contacts, AddKeepsFirstNameAndSkipsEmpties) {
    Contacts c;
    c.add("+1 555 010 0199", "A");
    c.add("15550100199", "B");
    c.add("+1 555 010 0100", "   ");
    c.add("+1 555 010 0101", "\u00A0\u3000");
    c.add("Unknown caller", "C");
    c.add("000", "D");
    c.add("x@y.z", " Spaced Name ");
    EXPECT_EQ(c.size(), 2u);
    EXPECT_EQ(c.lookup_detail("15550100199"), found("A", ContactMatch::Exact));
    EXPECT_EQ(c.lookup_detail(" X@Y.Z "), found(" Spaced Name ", ContactMatch::Exact));
    EXPECT_EQ(c.lookup_detail("Unknown caller"), none(ContactMatch::NotFound));
}

TEST(Contacts, EmptyContactsFindNothing) {
    Contacts c;
    for (const char* h : {"", "a@b", "5550199", "15550100199", "000"}) {
        EXPECT_EQ(c.lookup_detail(h), none(ContactMatch::NotFound)) << h;
    }
}

// Two keys agree when the shorter has at least 8 digits and is the whole ending of the longer. So
// 5550100199 agrees with 15550100199, but not with 4440100199, which shares just its last 7
// digits. If agreeing keys carry names that differ in even one byte, the answer is Ambiguous and
// has no name.
TEST(Contacts, SuffixFallback) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> stored;
        std::string lookup;
        Result expected;
    };
    const std::vector<Case> cases = {
        {"national number found with country code", {{"(555) 010-0199", "A"}}, "+1 555 010 0199",
         found("A", ContactMatch::Suffix)},
        {"full number found from national number", {{"+1 555 010 0199", "A"}}, "555-010-0199",
         found("A", ContactMatch::Suffix)},
        {"two country codes, two names", {{"+1 5550100199", "A"}, {"+2 5550100199", "B"}}, "5550100199",
         none(ContactMatch::Ambiguous)},
        {"two country codes, one name", {{"+1 5550100199", "A"}, {"+2 5550100199", "A"}}, "5550100199",
         found("A", ContactMatch::Suffix)},
        {"names differing in case", {{"+1 5550100199", "Ann"}, {"+2 5550100199", "ann"}}, "5550100199",
         none(ContactMatch::Ambiguous)},
        {"names differing in white space", {{"+1 5550100199", "Ann"}, {"+2 5550100199", "Ann "}}, "5550100199",
         none(ContactMatch::Ambiguous)},
        {"stored key of 7 digits is too short", {{"555-0199", "A"}}, "+1 555 555 0199",
         none(ContactMatch::NotFound)},
        {"7-digit lookup never falls back", {{"+1 555 555 0199", "A"}}, "5550199", none(ContactMatch::NotFound)},
        {"equal length keys never agree", {{"15550100199", "A"}}, "25550100199", none(ContactMatch::NotFound)},
        {"same last 7, different ending of 8", {{"5550100199", "A"}}, "4440100199", none(ContactMatch::NotFound)},
        {"disagreeing candidates are passed over", {{"4440100199", "B"}, {"5550100199", "A"}}, "+1 5550100199",
         found("A", ContactMatch::Suffix)},
        {"shortest agreeing key of 8", {{"50100199", "A"}}, "+1 555 0100199", found("A", ContactMatch::Suffix)},
        {"no list for the suffix", {{"5550100199", "A"}}, "5550100198", none(ContactMatch::NotFound)},
        {"e-mail never falls back", {{"5550100199", "A"}}, "15550100199@x.com", none(ContactMatch::NotFound)},
    };
    for (const auto& c : cases) {
        Contacts contacts;
        for (const auto& [h, n] : c.stored) contacts.add(h, n);
        EXPECT_EQ(contacts.lookup_detail(c.lookup), c.expected) << c.what;
    }
}

// 5550100199 is the ending of three keys, named A, A and B. Stopping at the first agreeing key
// would give A in one order and B in the other, so the lookup has to weigh all three.
TEST(Contacts, SuffixAnswerDoesNotDependOnOrder) {
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"15550100199", "A"}, {"445550100199", "A"}, {"9990100199", "Z"}, {"35550100199", "B"}};
    for (bool reversed : {false, true}) {
        Contacts c;
        if (reversed) {
            for (auto it = entries.rbegin(); it != entries.rend(); ++it) c.add(it->first, it->second);
        } else {
            for (const auto& [h, n] : entries) c.add(h, n);
        }
        EXPECT_EQ(c.lookup_detail("5550100199"), none(ContactMatch::Ambiguous));
        EXPECT_EQ(c.lookup_detail("0044 5550100199"), found("A", ContactMatch::Exact));
        // Nine digits are enough for the fallback, and only 9990100199 ends in these.
        EXPECT_EQ(c.lookup_detail("990100199"), found("Z", ContactMatch::Suffix));
    }
}

}  // namespace
}  // namespace tk_core::contacts
