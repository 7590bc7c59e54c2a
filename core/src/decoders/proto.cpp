/*
 * fields walks the buffer once through a Reader, taking a tag and then the value its wire type
 * calls for, until the input is used up exactly. Each read returns nothing when bytes run short,
 * and that failure passes straight up, dropping the fields gathered so far. string then searches
 * such a list for text.
 */
#include "decoders/proto.hpp"

#include "common/utf8.hpp"

namespace tk_core::proto {

namespace {

constexpr std::size_t max_varint_bytes = 10;

class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    bool at_end() const { return pos_ == bytes_.size(); }

    std::optional<std::uint64_t> varint() {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < max_varint_bytes; ++i) {
            if (at_end()) return std::nullopt;
            // Seven payload bits come per byte, lowest group first: AC 02 gives 0x2C, then 2 << 7,
            // together 300.
            const auto b = static_cast<std::uint8_t>(bytes_[pos_++]);
            // The tenth byte lands at bit 63: only its lowest bit counts.
            value |= std::uint64_t{b & 0x7Fu} << (7 * i);
            if ((b & 0x80) == 0) return value;
        }
        // Ten bytes that all have the continuation bit set do not form a number.
        return std::nullopt;
    }

    std::optional<std::string_view> take(std::uint64_t count) {
        // The count comes from the input and may be huge, so it is compared with what is left;
        // pos_ + count could wrap round. pos_ never passes the size, so the subtraction cannot
        // wrap.
        if (count > bytes_.size() - pos_) return std::nullopt;
        auto out = bytes_.substr(pos_, static_cast<std::size_t>(count));
        pos_ += out.size();
        return out;
    }

    template <std::size_t N>
    std::optional<std::uint64_t> little_endian() {
        auto raw = take(N);
        if (!raw) return std::nullopt;
        std::uint64_t v = 0;
        // The cast to an unsigned byte stops a char of 0x80 or more from being sign-extended over
        // the higher bytes. 01 02 00 00 gives 513.
        for (std::size_t i = 0; i < N; ++i) v |= std::uint64_t{static_cast<std::uint8_t>((*raw)[i])} << (8 * i);
        return v;
    }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

std::optional<Value> read_value(Reader& in, unsigned wire_type) {
    switch (wire_type) {
        case 0:
            if (auto v = in.varint()) return Varint{*v};
            return std::nullopt;
        case 1:
            if (auto v = in.little_endian<8>()) return Fixed64{*v};
            return std::nullopt;
        case 2: {
            auto length = in.varint();
            if (!length) return std::nullopt;
            // The payload stays a view into the input, and nested messages are not opened here.
            if (auto payload = in.take(*length)) return Bytes{*payload};
            return std::nullopt;
        }
        case 5:
            if (auto v = in.little_endian<4>()) return Fixed32{static_cast<std::uint32_t>(*v)};
            return std::nullopt;
        default:  // groups (3, 4) and the unused types 6 and 7
            return std::nullopt;
    }
}

}  // namespace

std::optional<std::vector<Field>> fields(std::string_view bytes) {
    std::vector<Field> out;
    Reader in(bytes);
    while (!in.at_end()) {
        // A tag holds the field number above three bits of wire type: 0x12 is 18, so field 2 with
        // type 2.
        auto tag = in.varint();
        if (!tag) return std::nullopt;
        const auto number = static_cast<std::uint32_t>(*tag >> 3);
        // The format has no field 0, so a stray zero byte in tag position fails the whole message.
        if (number == 0) return std::nullopt;
        auto value = read_value(in, static_cast<unsigned>(*tag & 7));
        if (!value) return std::nullopt;
        out.push_back(Field{number, *value});
    }
    return out;
}

std::optional<std::string> string(std::span<const Field> fields, std::uint32_t number) {
    for (const auto& f : fields) {
        if (f.number != number) continue;
        // A field with this number but another wire type is passed over, whereas bytes that are
        // not UTF-8 end the search.
        if (const auto* b = std::get_if<Bytes>(&f.value)) {
            if (!utf8::is_valid(b->value)) return std::nullopt;
            // The copy lets the result outlive the buffer that the fields point into.
            return std::string(b->value);
        }
    }
    return std::nullopt;
}

}  // namespace tk_core::proto
