/*
 * Turns instants into local offsets, dates and clock fields with the date library's time-zone
 * database. A Zone is just a pointer to an entry the library owns, null for UTC. local and named
 * choose the entry, offset_at and period_at query it, and day and civil build on offset_at.
 */
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <date/tz.h>

#include "common/display.hpp"
#include "common/utf8.hpp"
#include "platform/zone.hpp"

namespace tk_core::platform {

Zone Zone::local() {
    // The database reads files and throws on what it cannot find; neither may escape.
    try {
        if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
            std::string_view name = tz;
            if (name.starts_with(':')) name.remove_prefix(1);
            // A TZ value the database does not know falls through to the system's zone below.
            if (auto zone = named(name)) return *zone;
        }
        return Zone(date::current_zone());
    } catch (...) {
        return utc();
    }
}

std::optional<Zone> Zone::named(std::string_view name) {
    try {
        return Zone(date::locate_zone(std::string(name)));
    } catch (...) {
        return std::nullopt;
    }
}

std::int32_t Zone::offset_at(const time::UtcTime& t) const {
    if (tz_ == nullptr) return 0;
    try {
        const date::sys_seconds at{std::chrono::seconds(t.unix_seconds())};
        return static_cast<std::int32_t>(tz_->get_info(at).offset.count());
    } catch (...) {
        return 0;
    }
}

Zone::Period Zone::period_at(const time::UtcTime& t) const {
    const Period always{0, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
    if (tz_ == nullptr) return always;
    try {
        const date::sys_seconds at{std::chrono::seconds(t.unix_seconds())};
        const auto info = tz_->get_info(at);
        // For Europe/Berlin in July 2024 this gives offset 7200, begin 1711846800 and end
        // 1729990800, the two clock changes at 01:00 UTC.
        return Period{static_cast<std::int32_t>(info.offset.count()), info.begin.time_since_epoch().count(),
                      info.end.time_since_epoch().count()};
    } catch (...) {
        return always;
    }
}

std::string Zone::day(const time::UtcTime& t) const { return t.format("%Y-%m-%d", offset_at(t)); }

// Shifting the instant by the offset makes its UTC fields read as local time. If the shifted time
// cannot be represented, the unshifted instant's fields are used.
time::Civil Zone::civil(const time::UtcTime& t) const { return t.plus(offset_at(t)).value_or(t).civil(); }

std::optional<std::string> configured_zone_name() {
    if (const char* tz = std::getenv("TZ"); tz != nullptr && utf8::is_valid(tz)) {
        std::string_view name = tz;
        while (name.starts_with(':')) name.remove_prefix(1);
        if (!name.empty()) return std::string(name);
    }
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/etc/localtime", ec);
    // Also taken when /etc/localtime is a plain file and not a link, since only a link's target
    // carries a name.
    if (ec) return std::nullopt;
    const std::string text = display::lossy_utf8(target.native());
    const auto at = text.find("zoneinfo/");
    if (at == std::string::npos) return std::nullopt;
    // 9 is the length of "zoneinfo/", so "/usr/share/zoneinfo/Europe/Berlin" gives
    // "Europe/Berlin".
    return text.substr(at + 9);
}

std::string Zone::name() const { return tz_ == nullptr ? std::string("UTC") : std::string(tz_->name()); }

}  // namespace tk_core::platform
