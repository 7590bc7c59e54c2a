/*
 * Turns the model's enums into words and its conversations into JSON, labels, kinds and a display
 * order. A chat's JSON is built from that of its participants. A set `between_others` steers three
 * of the functions: it adds a key to the JSON, adds the phone owner to the label, and outranks
 * `is_group` in the kind.
 */
#include "foundation/model.hpp"

#include <algorithm>

namespace tk_core::model {

std::string_view word(MessageKind k) {
    switch (k) {
    case MessageKind::message: return "message";
    case MessageKind::event: return "event";
    case MessageKind::call: return "call";
    }
    // Reached only by a value outside the enumerators, such as one cast from a number. The switch
    // has no default, so compilers can warn when a new enumerator lacks a case.
    return "message";
}

std::string_view word(AttachmentState s) {
    switch (s) {
    case AttachmentState::present: return "present";
    case AttachmentState::missing: return "missing";
    case AttachmentState::left_out: return "left out";
    }
    return "missing";
}

std::string_view word(CallMedia m) {
    switch (m) {
    case CallMedia::voice: return "voice";
    case CallMedia::video: return "video";
    case CallMedia::other: return "";
    }
    return "";
}

std::string_view word(CallDirection d) {
    return d == CallDirection::outgoing ? "outgoing" : "incoming";
}

json::Value to_json(const Participant& p) {
    json::Value v = json::Value::object();
    v["handle"] = p.handle;
    v["service"] = p.service;
    v["name"] = json::or_null(p.name);
    return v;
}

json::Value to_json(const ChatSummary& c) {
    json::Value v = json::Value::object();
    v["id"] = c.id;
    v["title"] = c.title;
    v["display_name"] = json::or_null(c.display_name);
    v["is_group"] = c.is_group;
    v["service"] = c.service;
    v["source"] = c.source;
    v["participants"] = json::list_value(c.participants, [](const Participant& p) { return to_json(p); });
    v["message_count"] = c.message_count;
    v["call_count"] = c.call_count;
    v["attachment_count"] = c.attachment_count;
    v["deleted_count"] = c.deleted_count;
    v["first_date"] = json::time_or_null(c.first_date);
    v["last_date"] = json::time_or_null(c.last_date);
    // Left out rather than written as null, so the key's presence alone marks such a chat.
    if (c.between_others) v["between_others"] = *c.between_others;
    return v;
}

std::string label_of(const ChatSummary& c) {
    if (!c.between_others) return c.title;
    return c.title + " (on " + *c.between_others + "'s phone)";
}

ChatKind kind_of(const ChatSummary& c) {
    // Tested first, since these chats have `is_group` set too and would otherwise come out as
    // groups.
    if (c.between_others) return ChatKind::between_others;
    return c.is_group ? ChatKind::group : ChatKind::direct;
}

std::string_view app_of(std::string_view service) {
    if (service == "Phone" || service == "Calls" || service == "FaceTime") return "Calls";
    if (service == "Voicemail") return "Voicemail";
    if (service == "WhatsApp") return "WhatsApp";
    return "Messages";
}

void sort_latest_first(std::vector<ChatSummary>& chats) {
    std::stable_sort(chats.begin(), chats.end(), [](const ChatSummary& a, const ChatSummary& b) {
        // With a date missing, `a` goes first only if it alone has one. Two undated chats compare
        // as equal, which the sort's strict ordering requires.
        if (!a.last_date || !b.last_date) return a.last_date.has_value() && !b.last_date;
        return *a.last_date > *b.last_date;
    });
}

}  // namespace tk_core::model
