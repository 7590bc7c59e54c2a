#pragma once
// Builds iPhone backup folders for the device and discovery tests: property
// lists written as XML text by hand, so that they do not come from our writer.
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tk_test::backup {

inline std::string xml_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

inline std::string str(std::string_view s) { return "<string>" + xml_escape(s) + "</string>"; }
inline std::string date(std::string_view iso) { return "<date>" + std::string(iso) + "</date>"; }

// An XML property list whose top level is a dictionary of (key, value XML) pairs.
inline std::string plist(std::initializer_list<std::pair<std::string, std::string>> entries) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [k, v] : entries) out += "\t<key>" + xml_escape(k) + "</key>\n\t" + v + "\n";
    out += "</dict>\n</plist>\n";
    return out;
}

inline std::filesystem::path write_file(const std::filesystem::path& p, std::string_view content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
}

inline const std::string manifest_plain = plist({{"IsEncrypted", "<false/>"}, {"Version", str("10.0")}});
inline const std::string manifest_encrypted = plist({{"IsEncrypted", "<true/>"}, {"Version", str("10.0")}});

// The backup file name of the Messages database, "Library/SMS/sms.db" in the home domain.
inline constexpr const char* sms_db_name = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";

inline std::filesystem::path put_sms_db(const std::filesystem::path& backup_dir) {
    auto p = backup_dir / std::string(sms_db_name).substr(0, 2) / sms_db_name;
    return write_file(p, "SQLite format 3");
}

}  // namespace tk_test::backup
