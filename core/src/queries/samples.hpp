#pragma once
// Persons found by what was written to them, and single messages turned into short samples: the
// people search, the samples of a person's chats that match a request, and the newest messages
// of chosen chats. Pure computations over chats and messages already loaded (oldest first, as the
// combined store gives them); nothing is stored.
//
//   auto hits = api::search_people(who.people, chats, messages, "deposit", 3);
//   auto pick = api::read_sample_pick(args["pick"]);   // "missing field `count`"
//   auto samples = api::pick_samples(chats, messages, *pick);
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "foundation/model.hpp"
#include "people/people.hpp"
#include "platform/zone.hpp"

namespace tk_core::api {

struct Sample {
    time::UtcTime date;
    bool from_me = false;
    std::string sender;
    std::string chat;    // the chat's title; empty when the chat is not given
    std::string text;    // the excerpt shown, or a call's text
    std::string medium;  // "Messages", "WhatsApp" or "Calls"
    bool group = false;  // picked from one of the request's group chats
    std::optional<std::string> full;  // the whole text when the excerpt differs from it
    friend bool operator==(const Sample&, const Sample&) = default;
};

struct PersonHit {
    std::uint64_t person = 0;
    std::uint64_t count = 0;
    std::vector<Sample> samples;  // newest first
    friend bool operator==(const PersonHit&, const PersonHit&) = default;
};

struct SamplePick {
    std::uint64_t count = 0;
    bool oldest = false;
    std::optional<std::string> from;  // first local day, "%Y-%m-%d"
    std::optional<std::string> to;    // last local day
    std::optional<std::vector<std::string>> mediums;
    std::optional<std::string> query;
    std::vector<std::int64_t> group_chats;
    std::vector<std::string> handles;  // the person's handles
    friend bool operator==(const SamplePick&, const SamplePick&) = default;
};

// At most 150 characters of the text from 50 before the position (in characters), with "…" on
// each side where something was cut.
std::string around(std::string_view text, std::size_t position);
Sample sample(const model::Message& m, std::string_view chat_title, std::string shown);

// The persons with messages containing the query, most hits first, with at most `samples` each.
std::vector<PersonHit> search_people(std::span<const people::Person> persons, std::span<const model::ChatSummary> chats,
                                     std::span<const model::Message> messages, std::string_view query,
                                     std::size_t samples);
// Local days in the computer's time zone.
std::vector<Sample> pick_samples(std::span<const model::ChatSummary> chats, std::span<const model::Message> messages,
                                 const SamplePick& pick);
std::vector<Sample> pick_samples(std::span<const model::ChatSummary> chats, std::span<const model::Message> messages,
                                 const SamplePick& pick, const platform::Zone& zone);
// The newest `n` messages with text, newest first.
std::vector<Sample> latest_samples(std::span<const model::ChatSummary> chats, std::span<const model::Message> messages,
                                   std::size_t n);

json::Value to_json(const Sample& sample);
json::Value to_json(const PersonHit& hit);
// Object form (`count` required, others defaulted) or array form of up to eight elements.
[[nodiscard]] json::Result<SamplePick> read_sample_pick(const json::Value& v);

}  // namespace tk_core::api
