#pragma once
// The common message model: what every source reader produces and every
// consumer reads. Plain values; copies are deep, but for the immutable texts messages share.
// `ChatSummary` and `Participant` have compact JSON forms for command replies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "foundation/heap_optional.hpp"
#include "foundation/inline_text.hpp"
#include "foundation/out_of_line.hpp"
#include "foundation/shared_text.hpp"
#include "foundation/shared_value.hpp"

namespace tk_core::model {

using time::OptionalUtcTime;
using time::UtcTime;

enum class MessageKind : std::uint8_t { message, event, call };
std::string_view word(MessageKind k);  // "message", "event", "call"

struct EditVersion {
    std::optional<std::string> time_as_stored;
    std::optional<std::string> text;
    uint64_t part = 0;
    std::optional<UtcTime> time;
    friend bool operator==(const EditVersion&, const EditVersion&) = default;
};

struct DeletedPart {
    std::optional<std::string> text;
    uint64_t part = 0;
    std::optional<UtcTime> deleted_at;
    friend bool operator==(const DeletedPart&, const DeletedPart&) = default;
};

struct CopyRef {
    std::string label;
    UtcTime taken_at;
    friend bool operator==(const CopyRef&, const CopyRef&) = default;
};

struct CopyNote {
    std::string label;
    UtcTime taken_at;
    std::vector<std::string> differences;
    friend bool operator==(const CopyNote&, const CopyNote&) = default;
};

// What is recorded about a message beyond its text; the default is the empty history.
struct History {
    // When the message was last edited, and when it was unsent: rare, so kept here rather than
    // in every message.
    OptionalUtcTime edited_at;
    OptionalUtcTime unsent_at;
    std::vector<EditVersion> versions;
    std::vector<uint64_t> unsent_parts;
    std::vector<DeletedPart> deleted_parts;
    std::vector<CopyNote> copy_notes;
    HeapOptional<CopyRef> not_in_newer_copy;
    std::optional<UtcTime> last_change_at;
    std::optional<UtcTime> deleted_at;
    std::optional<UtcTime> recovered_at;
    std::optional<UtcTime> logged_from;
    bool unsent_time_is_last_change = false;
    bool in_recently_deleted = false;
    bool text_cut = false;  // the stored body declared more text than it held; its readable start is the text
    friend bool operator==(const History&, const History&) = default;
};

struct Reaction {
    std::string kind;
    std::optional<std::string> emoji;
    std::string sender_label;
    UtcTime date;
    bool is_from_me = false;
    friend bool operator==(const Reaction&, const Reaction&) = default;
};

enum class AttachmentState { present, missing, left_out };
std::string_view word(AttachmentState s);  // "present", "missing", "left out"

struct Attachment {
    std::string name;
    std::optional<std::string> mime_type;
    std::optional<std::string> path;
    uint64_t size = 0;
    bool is_sticker = false;
    AttachmentState state = AttachmentState::missing;
    friend bool operator==(const Attachment&, const Attachment&) = default;
};

enum class CallMedia { voice, video, other };
std::string_view word(CallMedia m);  // "voice", "video", "" for other

enum class CallDirection { outgoing, incoming };
std::string_view word(CallDirection d);  // "outgoing", "incoming"

struct CallInfo {
    std::string service;
    std::vector<std::string> participants;
    double duration_s = 0;
    std::optional<int64_t> outcome_code;
    uint64_t recorded_together = 1;
    CallMedia media = CallMedia::other;
    std::optional<CallDirection> direction;
    std::optional<bool> missed;
    std::optional<bool> answered;
    std::optional<bool> has_message;
    friend bool operator==(const CallInfo&, const CallInfo&) = default;
};

// One message, conversation event, call or voicemail of any source.
// Its small fields sit together and its rare large parts on the heap: a reader may hold a
// million of them at once. The guid is kept in place, and the texts most messages repeat
// (sender, handle, service) are shared between the messages that carry them.
struct Message {
    InlineText guid;
    int64_t chat_id = 0;
    int64_t row_id = 0;
    uint64_t number = 0;
    // A message without a usable stored date carries 2001-01-01 00:00:00 UTC.
    UtcTime date = UtcTime::apple_epoch();
    // The number of parts of the message as stored, 0 when not stored. It sits here rather than in
    // the history because most stored messages carry one.
    uint32_t part_count = 0;
    MessageKind kind = MessageKind::message;
    bool is_from_me = false;
    bool link_preview = false;
    // Further copies of this message from other sources that a combined read left out, so that a
    // count of them counts those of the messages shown; at most 255 (it fills a spare byte).
    uint8_t copies_dropped = 0;
    SharedText sender_label;
    OptionalSharedText sender_handle;
    SharedText service;
    std::string text;
    HeapOptional<std::string> reply_to;
    // Read as *m.reactions; written as m.reactions.edit().
    OutOfLine<std::vector<Reaction>> reactions;
    std::vector<Attachment> attachments;
    // Read as m.history->versions; written as m.history.edit().versions.
    OutOfLine<History> history;
    HeapOptional<CallInfo> call;
    // The copy a combined read took the message from, shared by all the messages of that copy.
    SharedValue<CopyRef> source_copy;
    friend bool operator==(const Message&, const Message&) = default;
};

struct Participant {
    std::string handle;
    std::string service;
    std::optional<std::string> name;
    friend bool operator==(const Participant&, const Participant&) = default;
};

// One conversation of one source.
struct ChatSummary {
    int64_t id = 0;
    std::string title;
    std::optional<std::string> display_name;
    bool is_group = false;
    std::string service;
    uint64_t source = 0;
    std::vector<Participant> participants;
    int64_t message_count = 0;
    int64_t call_count = 0;
    int64_t attachment_count = 0;
    int64_t deleted_count = 0;
    std::optional<UtcTime> first_date;
    std::optional<UtcTime> last_date;
    // A one-to-one conversation of someone else's phone with anyone but the user: the phone
    // owner's name. `is_group` is set too, since it is no direct chat of the user's.
    std::optional<std::string> between_others;
    // A conversation of someone else's phone that none of the user's known handles takes part in
    // (every one between others is one): the user is no participant of it.
    bool without_user = false;
    friend bool operator==(const ChatSummary&, const ChatSummary&) = default;
};

// What a conversation is to the user; every count and screen gives it this one meaning.
enum class ChatKind {
    direct,          // with one other
    group,           // with several others
    between_others,  // two others, on one's phone: neither a direct nor a group chat of the user's
};
ChatKind kind_of(const ChatSummary& c);

// The app a conversation of this service belongs to: "Calls" for "Phone", "Calls" and "FaceTime";
// "Voicemail"; "WhatsApp"; "Messages" for anything else. Exact, case-sensitive.
std::string_view app_of(std::string_view service);

// Sorts chats by last_date, latest first, chats without one last; equal dates keep their order.
void sort_latest_first(std::vector<ChatSummary>& chats);

// {"handle","service","name"}; name null when absent.
json::Value to_json(const Participant& p);
// Keys "id","title","display_name","is_group","service","source","participants",
// "message_count","call_count","attachment_count","deleted_count","first_date","last_date", and
// "between_others" only on a conversation between others.
json::Value to_json(const ChatSummary& c);

// How a conversation is named beside others: its title, and for one between others, whose phone
// it is on: "Ruvik and Halvie (on Ruvik's phone)".
std::string label_of(const ChatSummary& c);

}  // namespace tk_core::model
