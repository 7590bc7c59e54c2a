/*
 * Builds the input for export tests: model values with fixed defaults, and a store that answers
 * from public fields. A test fills those fields, passes the store to job_of or straight to
 * ExportJob::make, and can read back which store methods ran. The call record belongs to the store
 * object and keeps growing over several jobs, so a test that wants only the latest calls clears it
 * first.
 */
#pragma once
// Messages, conversations and a store made by hand for the export tests.
#include <string>
#include <vector>

#include "exporting/job.hpp"
#include "times.hpp"

namespace tk_test {

inline tk_core::model::Message message(std::string guid, std::int64_t chat, tk_core::time::UtcTime date,
                                       std::string service = "iMessage", std::string text = "hello") {
    tk_core::model::Message m;
    m.guid = std::move(guid);
    m.chat_id = chat;
    m.date = date;
    m.service = std::move(service);
    m.text = std::move(text);
    // The sender is fixed, so messages differ only in the arguments; a test that needs an owner's
    // message or a missing handle changes the returned value.
    m.sender_label = "Anna";
    m.sender_handle = "+15551234";
    return m;
}

inline tk_core::model::Attachment attachment(std::string name, std::optional<std::string> path = std::nullopt,
                                              tk_core::model::AttachmentState state = tk_core::model::AttachmentState::present,
                                              std::optional<std::string> mime = std::nullopt) {
    tk_core::model::Attachment a;
    a.name = std::move(name);
    a.path = std::move(path);
    a.state = state;
    a.mime_type = std::move(mime);
    return a;
}

inline tk_core::model::Reaction reaction(std::string kind, std::string sender, std::optional<std::string> emoji = std::nullopt,
                                         bool from_me = false) {
    tk_core::model::Reaction r;
    r.kind = std::move(kind);
    r.sender_label = std::move(sender);
    r.emoji = std::move(emoji);
    r.is_from_me = from_me;
    return r;
}

inline tk_core::model::ChatSummary chat(std::int64_t id, std::string title, std::string service = "iMessage",
                                        std::uint64_t source = 0) {
    tk_core::model::ChatSummary c;
    c.id = id;
    c.title = std::move(title);
    c.service = std::move(service);
    c.source = source;
    return c;
}

// Answers from its fields and records the order of the calls.
struct FakeStore final : tk_core::library::Store {
    std::vector<tk_core::model::ChatSummary> chat_list;
    std::vector<tk_core::model::Message> messages;
    std::vector<tk_core::library::SourceSnapshot> snapshot_list;
    std::uint64_t combined = 0;
    std::optional<tk_core::library::Error> chats_error, load_error;
    // Mutable because the store's methods are const, yet each one has to append its name.
    mutable std::vector<std::string> calls;

    [[nodiscard]] std::expected<std::vector<tk_core::model::ChatSummary>, tk_core::library::Error> chats() const override {
        // Recorded before the error check, so a failing call is listed too.
        calls.push_back("chats");
        if (chats_error) return std::unexpected(*chats_error);
        return chat_list;
    }
    [[nodiscard]] std::expected<tk_core::library::LoadedHistory, tk_core::library::Error> load(
        std::span<const std::int64_t>) const override {
        calls.push_back("load");
        if (load_error) return std::unexpected(*load_error);
        // The requested ids are ignored: whatever is in messages comes back, so a test must leave
        // out the messages of chats it does not choose.
        return tk_core::library::LoadedHistory{messages, combined};
    }
    std::vector<tk_core::library::SourceSnapshot> snapshots() const override {
        calls.push_back("snapshots");
        return snapshot_list;
    }
};

inline tk_core::filter::Filter all_of(std::vector<std::int64_t> chat_ids) {
    auto f = tk_core::filter::keep_all();
    f.chat_ids = std::move(chat_ids);
    return f;
}

// A job over the store that must succeed.
inline tk_core::exporting::ExportJob job_of(const FakeStore& store, tk_core::exporting::ExportOptions options = {},
                                            std::vector<std::int64_t> chat_ids = {1}) {
    auto job = tk_core::exporting::ExportJob::make(store, all_of(std::move(chat_ids)), std::move(options), {});
    // Throwing fails the test with the job's own sentence instead of reading an empty result. A
    // job that was made but carries a refusal() still passes here.
    if (!job) throw std::runtime_error(job.error().message());
    return std::move(*job);
}

}  // namespace tk_test
