#pragma once
// A strict reader of RFC 4180 CSV for the fuzz checks, independent of the export's own reader.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// RFC 4180 records of a whole file: fields quoted or not, "" inside quotes, records ended by LF
// or CRLF. None when the text breaks the grammar.
inline std::optional<std::vector<std::vector<std::string>>> rfc4180(std::string_view s) {
    std::vector<std::vector<std::string>> records;
    std::size_t i = 0;
    while (i < s.size()) {
        std::vector<std::string> record;
        for (;;) {
            std::string field;
            if (i < s.size() && s[i] == '"') {
                for (++i;; ++i) {
                    if (i >= s.size()) return std::nullopt;
                    if (s[i] != '"') {
                        field += s[i];
                    } else if (i + 1 < s.size() && s[i + 1] == '"') {
                        field += '"';
                        ++i;
                    } else {
                        ++i;
                        break;
                    }
                }
            } else {
                while (i < s.size() && s[i] != ',' && s[i] != '\n' && s[i] != '\r') {
                    if (s[i] == '"') return std::nullopt;
                    field += s[i++];
                }
            }
            record.push_back(std::move(field));
            if (i < s.size() && s[i] == ',') {
                ++i;
                continue;
            }
            if (i < s.size() && s[i] == '\r') ++i;
            if (i >= s.size() || s[i] != '\n') return std::nullopt;
            ++i;
            break;
        }
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace fuzz
