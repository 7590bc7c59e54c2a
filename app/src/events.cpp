/*
 * Builds the callbacks that turn progress reports into named events with JSON payloads. Each
 * callback packs its arguments into an array in a fixed order and hands it to send(), which stops
 * whatever the sink throws. The payload is built before send() is entered, so a failure while
 * building it still reaches the caller.
 */
#include "events.hpp"

#include <charconv>
#include <cstdlib>

namespace threadkeep::events {

void send(EventSink& sink, std::string_view event, const json::Value& payload) noexcept {
    try {
        sink.emit(event, payload);
    } catch (...) {
        // Progress is advisory.
    }
}

json::Value fraction_value(float fraction) {
    char buf[64];
    // Widening 0.1f directly would give 0.10000000149011612; the shortest text is "0.1", which
    // reads back as the double 0.1. to_chars() writes no terminating zero, hence the string made
    // for strtod().
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, fraction);
    if (ec != std::errc()) return static_cast<double>(fraction);
    // The nearest double to the short decimal prints back as that decimal.
    return std::strtod(std::string(buf, end).c_str(), nullptr);
}

std::function<void(std::string_view, float)> export_progress(EventSink& sink) {
    return [&sink](std::string_view phase, float fraction) {
        // The phase is copied into the payload because the view may end with this call, while a
        // sink may keep the payload.
        send(sink, export_progress_event, json::Value::array({std::string(phase), fraction_value(fraction)}));
    };
}

std::function<void(std::string_view, std::uint64_t, std::uint64_t)> unlock_progress(EventSink& sink) {
    return [&sink](std::string_view step, std::uint64_t done, std::uint64_t total) {
        send(sink, unlock_progress_event, json::Value::array({std::string(step), done, total}));
    };
}

std::function<void(std::uint64_t, std::uint64_t)> mac_pull_progress(EventSink& sink) {
    return [&sink](std::uint64_t done, std::uint64_t total) {
        send(sink, mac_pull_progress_event, json::Value::array({done, total}));
    };
}

std::function<void(std::uint64_t, std::optional<std::uint64_t>)> update_progress(EventSink& sink) {
    return [&sink](std::uint64_t done, std::optional<std::uint64_t> total) {
        // An unknown total becomes null rather than 0, so 4096 bytes of an unknown size are sent
        // as [4096, null].
        json::Value t = total ? json::Value(*total) : json::Value(nullptr);
        send(sink, update_progress_event, json::Value::array({done, std::move(t)}));
    };
}

void backup_progress(EventSink& sink, const json::Value& progress) { send(sink, backup_progress_event, progress); }

json::Value phase_only_progress(std::string_view phase) {
    json::Value v = json::Value::object();
    v["phase"] = std::string(phase);
    v["elapsed_s"] = 0;
    v["bytes_done"] = 0;
    v["bytes_total_est"] = 0;
    v["files"] = 0;
    v["rate_mb_s"] = 0.0;
    v["eta_s"] = nullptr;
    v["messages_received"] = false;
    v["contacts_received"] = false;
    return v;
}

}  // namespace threadkeep::events
