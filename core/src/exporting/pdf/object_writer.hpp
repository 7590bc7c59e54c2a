#pragma once
// The syntax of a PDF file: numbered objects in the order they are written, then the cross-reference
// table and the trailer. Callers compose dictionaries from the helpers below; the writer adds stream
// lengths and the file's frame.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tk_core::exporting::pdf {

class ObjectWriter {
public:
    // Starts the file with the "%PDF-1.7" header.
    ObjectWriter();

    // Object `number` with the given body (a dictionary, array ...). Each number is written once.
    void object(std::int32_t number, std::string_view body);

    // A stream object: `entries` are the dictionary's own entries (without /Length), `data` the stream's
    // bytes as they stand in the file.
    void stream(std::int32_t number, std::string_view entries, std::string_view data);

    // The finished file: cross-reference table and trailer naming the catalog and the document
    // information. Numbers never written are listed as free.
    std::string finish(std::int32_t root, std::int32_t info);

private:
    std::string out_;
    std::vector<std::uint64_t> offsets_;  // by object number; 0 = not written
};

// Appends a number in the shortest decimal form that reads back as the same float: whole numbers
// without a decimal point, never an exponent; not-a-number and infinities are written as 0.
void put_number(std::string& out, float value);
std::string number(float value);

// "n 0 R".
std::string ref(std::int32_t number);

// A PDF text string (document information): a literal string when the text is printable ASCII, else
// UTF-16BE with a byte order mark in hexadecimal. Ill-formed UTF-8 becomes U+FFFD.
std::string text_string(std::string_view utf8);

// The text's UTF-16BE code units in upper-case hexadecimal, without brackets, for a text-extraction map.
std::string utf16_hex(std::string_view utf8);

}  // namespace tk_core::exporting::pdf
