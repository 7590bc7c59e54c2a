#pragma once
// The CSV conventions every export file shares: "," between fields, a field in double quotes only
// when it holds a comma, a double quote, a carriage return or a line feed, inner quotes doubled,
// each record ended by one line feed. A buffered record writer over a new file, and a streaming
// reader that also accepts what spreadsheet programs write back (CR, CRLF, a byte order mark).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/fd.hpp"
#include "common/io_error.hpp"

namespace tk_core::exporting::csv {

struct Error {
    std::string text;
    std::error_code code{};  // the system's error of a failed write; none for a malformed file
    const std::string& message() const { return text; }
    friend bool operator==(const Error&, const Error&) = default;
};

// True when the field holds a comma, a double quote, a carriage return or a line feed. Looks at
// eight bytes at a time: every field of every record passes through it.
inline bool needs_quotes(std::string_view field) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    const auto holds = [](std::uint64_t word, unsigned char c) {
        const std::uint64_t x = word ^ (ones * c);
        return (x - ones) & ~x & highs;  // not zero exactly when some byte of x is zero
    };
    const char* p = field.data();
    std::size_t n = field.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if (holds(word, ',') | holds(word, '"') | holds(word, '\r') | holds(word, '\n')) return true;
    }
    for (; n > 0; ++p, --n)
        if (*p == ',' || *p == '"' || *p == '\r' || *p == '\n') return true;
    return false;
}

// Appends one field to `out`, quoted only where needed.
void append_field(std::string& out, std::string_view field);
// Appends the field enclosed in double quotes, inner quotes doubled.
void append_quoted(std::string& out, std::string_view field);

// Writes records to a file it creates (truncating one that is there; mode 0666 less the umask),
// through an 8 KiB buffer. The first failure is kept and every later call does nothing.
class RecordWriter {
public:
    [[nodiscard]] static std::expected<RecordWriter, Error> create(const std::filesystem::path& path);
    RecordWriter(RecordWriter&& other) noexcept;
    RecordWriter& operator=(RecordWriter&&) = delete;
    RecordWriter(const RecordWriter&) = delete;
    ~RecordWriter();

    // Bytes written as they are (the byte order mark).
    void raw(std::string_view bytes);
    // One field of the current record; `end_record` writes the line feed.
    void field(std::string_view value) {
        if (!first_in_record_) buffer_.push_back(',');
        first_in_record_ = false;
        if (needs_quotes(value)) {
            append_quoted(buffer_, value);
        } else {
            buffer_.append(value);
        }
        if (buffer_.size() >= buffer_size) flush();
    }
    void end_record() {
        buffer_.push_back('\n');
        first_in_record_ = true;
        if (buffer_.size() >= buffer_size) flush();
    }
    void record(std::span<const std::string_view> fields);
    // Hands the buffer to the file and closes it; the first error of the writer, if any.
    [[nodiscard]] std::expected<void, Error> finish();

private:
    static constexpr std::size_t buffer_size = 8192;
    RecordWriter(std::filesystem::path path, fd::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    void flush();

    std::filesystem::path path_;
    fd::Fd fd_;
    bool first_in_record_ = true;
    std::string buffer_;
    Error error_;  // the first, kept
};

// Reads a whole CSV file record by record; `on_record` gets the fields of each record in order
// (the header first). A byte order mark at the start is skipped; empty lines are skipped; every
// record must have as many fields as the first and be UTF-8. Fails with the reader's sentence or
// the file's error.
using OnRecord = std::function<void(std::vector<std::string>& fields)>;
[[nodiscard]] std::expected<void, Error> read_file(const std::filesystem::path& path, const OnRecord& on_record);

}  // namespace tk_core::exporting::csv
