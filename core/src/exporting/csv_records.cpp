/*
 * Turns fields into CSV records and CSV bytes back into fields. On the way out, text gathers in
 * the writer's buffer and goes to the descriptor when the buffer reaches 8192 bytes; the last part
 * goes out in finish(), so a caller has to call it to get a whole file and to learn of a failure.
 * On the way in, read_file() feeds 64 KiB chunks to a Parser that keeps its state between them and
 * hands each finished record to the callback. In the writer, a non-empty error text is itself the
 * mark of failure.
 */
#include "exporting/csv_records.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/utf8.hpp"

namespace tk_core::exporting::csv {

namespace {

Error io_error(const std::filesystem::path& path, std::error_code code) { return Error{IoError{path, code}.message(), code}; }

// Values of errno belong to the generic category, so the resulting code can be compared with
// std::errc.
Error io_error(const std::filesystem::path& path, int err) {
    return io_error(path, std::error_code(err, std::generic_category()));
}

}  // namespace

void append_field(std::string& out, std::string_view field) {
    if (needs_quotes(field)) {
        append_quoted(out, field);
    } else {
        out.append(field);
    }
}

void append_quoted(std::string& out, std::string_view field) {
    out.push_back('"');
    std::size_t start = 0;
    // Each pass copies up to and including a quote, then adds its twin: for a"b the first pass
    // appends a" and one more quote, and the tail after the loop adds b.
    for (std::size_t q = field.find('"'); q != std::string_view::npos; q = field.find('"', start)) {
        out.append(field.substr(start, q + 1 - start));
        out.push_back('"');
        start = q + 1;
    }
    out.append(field.substr(start));
    out.push_back('"');
}

std::expected<RecordWriter, Error> RecordWriter::create(const std::filesystem::path& path) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so O_TRUNC
    // cannot empty the file such a link points to.
    fd::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return std::unexpected(io_error(path, errno));
    RecordWriter w(path, std::move(fd));
    // A flush comes after an append, so the buffer can pass 8192 bytes by the length of a field;
    // the second half takes a short overshoot without a reallocation.
    w.buffer_.reserve(buffer_size * 2);
    return w;
}

// Carries along the unflushed bytes, the comma state and any kept error, so a writer moved in
// mid-record goes on where it was.
RecordWriter::RecordWriter(RecordWriter&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      first_in_record_(other.first_in_record_),
      buffer_(std::move(other.buffer_)),
      error_(std::move(other.error_)) {}

RecordWriter::~RecordWriter() = default;

// Once an error is kept, the bytes are dropped instead of written. The buffer is cleared either
// way, so a failed writer does not grow and puts nothing after a gap in the file.
void RecordWriter::flush() {
    if (error_.text.empty()) {
        if (const auto error = fd::write_all(fd_.get(), buffer_)) error_ = io_error(path_, error);
    }
    buffer_.clear();
}

void RecordWriter::raw(std::string_view bytes) {
    buffer_.append(bytes);
    if (buffer_.size() >= buffer_size) flush();
}

void RecordWriter::record(std::span<const std::string_view> fields) {
    for (const auto f : fields) field(f);
    end_record();
}

std::expected<void, Error> RecordWriter::finish() {
    flush();
    // The descriptor is closed even after a failed write, but the close's own error counts only
    // when none came before it.
    if (const auto error = fd_.close(); error && error_.text.empty()) error_ = io_error(path_, error);
    if (!error_.text.empty()) return std::unexpected(error_);
    return {};
}

namespace {

// A state machine over chunks, so that a large file is never held whole.
class Parser {
public:
    explicit Parser(const OnRecord& on_record) : on_record_(on_record) {}

    std::expected<void, Error> feed(std::string_view chunk) {
        for (const char c : chunk) {
            if (auto r = step(c); !r) return r;
        }
        return {};
    }

    // The last record may lack its line end. After a trailing comma the state is field_start, so a
    // file ending in "a," still closes a record of two fields.
    std::expected<void, Error> end() {
        if (state_ == State::quoted) return fail("unterminated quoted field at the end of the file");
        if (state_ != State::line_start) return close_record();
        return {};
    }

private:
    enum class State { line_start, field_start, unquoted, quoted, quote_in_quoted };

    // records_ counts finished records, so the one being read is records_ + 1, and the header is
    // record 1.
    std::expected<void, Error> fail(std::string_view what) const {
        return std::unexpected(Error{fmt::format("CSV error: record {} (line {}): {}", records_ + 1, line_, what)});
    }

    std::expected<void, Error> step(char c) {
        if (bom_left_ > 0) {
            static constexpr unsigned char bom[] = {0xEF, 0xBB, 0xBF};
            if (static_cast<unsigned char>(c) == bom[3 - bom_left_]) {
                if (--bom_left_ == 0) return {};
                return {};
            }
            // Not a byte order mark after all: the bytes seen so far are text.
            const std::size_t seen = 3 - bom_left_;
            // Cleared before the replay, or step() would compare the replayed bytes with the mark
            // again. For EF BB 41, two bytes are replayed, then 41 goes through the switch below.
            bom_left_ = 0;
            for (std::size_t i = 0; i < seen; ++i)
                if (auto r = step(static_cast<char>(bom[i])); !r) return r;
        }
        switch (state_) {
        case State::line_start:
            // A CRLF closes its record at the CR; the LF then arrives here, where it adds to the
            // line count and starts no record.
            if (c == '\n' || c == '\r') {
                if (c == '\n') ++line_;
                return {};
            }
            state_ = State::field_start;
            [[fallthrough]];
        case State::field_start:
            if (c == '"') {
                state_ = State::quoted;
                return {};
            }
            state_ = State::unquoted;
            [[fallthrough]];
        case State::unquoted:
            if (c == ',') return close_field();
            if (c == '\n' || c == '\r') {
                auto r = close_record();
                // Counted after the record is closed, so that an error found in closing it names
                // the line it ends on.
                if (c == '\n') ++line_;
                return r;
            }
            field_.push_back(c);
            return {};
        case State::quoted:
            if (c == '"') {
                // Either the end of the field or the first half of a doubled quote. The next byte
                // decides, even when it comes in the next chunk.
                state_ = State::quote_in_quoted;
            } else {
                if (c == '\n') ++line_;
                field_.push_back(c);
            }
            return {};
        case State::quote_in_quoted:
            if (c == '"') {
                field_.push_back('"');
                state_ = State::quoted;
                return {};
            }
            if (c == ',') return close_field();
            if (c == '\n' || c == '\r') {
                auto r = close_record();
                if (c == '\n') ++line_;
                return r;
            }
            // Text after a closing quote is kept, as lenient readers do.
            field_.push_back(c);
            state_ = State::unquoted;
            return {};
        }
        return {};
    }

    std::expected<void, Error> close_field() {
        // Checked on the whole field, since a chunk may end in the middle of a character.
        if (!utf8::is_valid(field_)) return fail("invalid UTF-8");
        fields_.push_back(std::move(field_));
        field_.clear();
        state_ = State::field_start;
        return {};
    }

    std::expected<void, Error> close_record() {
        if (auto r = close_field(); !r) return r;
        if (records_ == 0) {
            width_ = fields_.size();
        } else if (fields_.size() != width_) {
            return fail(fmt::format("found record with {} fields, but the previous record has {} fields",
                                    fields_.size(), width_));
        }
        ++records_;
        // The callback may move the strings out: the width is already checked, and the list is
        // cleared right after.
        on_record_(fields_);
        fields_.clear();
        state_ = State::line_start;
        return {};
    }

    const OnRecord& on_record_;
    State state_ = State::line_start;
    std::size_t bom_left_ = 3;
    std::string field_;
    std::vector<std::string> fields_;
    std::size_t width_ = 0;
    std::uint64_t records_ = 0;
    std::uint64_t line_ = 1;
};

}  // namespace

std::expected<void, Error> read_file(const std::filesystem::path& path, const OnRecord& on_record) {
    auto in = files::Reader::open(path);
    if (!in) return std::unexpected(Error{in.error().message()});
    Parser parser(on_record);
    std::vector<char> buf(1 << 16);
    for (;;) {
        auto n = in->read(buf);
        if (!n) return std::unexpected(Error{n.error().message()});
        if (*n == 0) break;
        if (auto r = parser.feed(std::string_view(buf.data(), *n)); !r) return r;
    }
    return parser.end();
}

}  // namespace tk_core::exporting::csv
