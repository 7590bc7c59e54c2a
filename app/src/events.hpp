#pragma once
// The progress events from the application to the page. Long operations of the core take
// a progress callback; the command that starts one builds it here, so that every report becomes
// one event. Whoever shows the page (the window, the development bridge, a test) provides the
// sink. Sending is best effort: a failed send is ignored and never stops the operation.
//
//   auto progress = events::export_progress(ctx.events);
//   progress("Writing CSV", 0.2f);            // event "export-progress" ["Writing CSV",0.2]
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace threadkeep {

namespace json = tk_core::json;

class EventSink {
public:
    virtual ~EventSink() = default;
    // Delivers the payload under the event's name to every listener of the page. May be called
    // from any thread; must not block for long.
    virtual void emit(std::string_view event, const json::Value& payload) = 0;

protected:
    EventSink() = default;
    EventSink(const EventSink&) = default;
    EventSink& operator=(const EventSink&) = default;
};

// A sink that drops everything (no page listening).
class NoEvents final : public EventSink {
public:
    void emit(std::string_view, const json::Value&) override {}
};

namespace events {

inline constexpr std::string_view export_progress_event = "export-progress";
inline constexpr std::string_view unlock_progress_event = "unlock-progress";
inline constexpr std::string_view mac_pull_progress_event = "mac-pull-progress";
inline constexpr std::string_view backup_progress_event = "backup-progress";
inline constexpr std::string_view update_progress_event = "update-progress";
// What start-up finishes after the window shows: a line, then null once it is done.
inline constexpr std::string_view start_progress_event = "start-progress";

// Sends one event; whatever the sink throws is swallowed.
void send(EventSink& sink, std::string_view event, const json::Value& payload) noexcept;

// A 32-bit fraction as the JSON number of its shortest decimal form (0.01f is written 0.01).
json::Value fraction_value(float fraction);

// The callbacks handed to the core. Each keeps a reference to the sink, which must outlive it,
// and may be called from any thread any number of times.

// "export-progress": [phase, fraction].
std::function<void(std::string_view phase, float fraction)> export_progress(EventSink& sink);
// "unlock-progress": [step, done, total]; shared by the three commands of encrypted backups.
std::function<void(std::string_view step, std::uint64_t done, std::uint64_t total)> unlock_progress(EventSink& sink);
// "mac-pull-progress": [done bytes, total bytes].
std::function<void(std::uint64_t done, std::uint64_t total)> mac_pull_progress(EventSink& sink);
// "update-progress": [bytes so far, total bytes or null].
std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)> update_progress(EventSink& sink);

// "backup-progress": the pull's progress record as its JSON object.
void backup_progress(EventSink& sink, const json::Value& progress);
// The record a phone-pull command sends of its own around trimming and saving: the phase, every
// number 0, no estimate, both received flags false.
json::Value phase_only_progress(std::string_view phase);

}  // namespace events

}  // namespace threadkeep
