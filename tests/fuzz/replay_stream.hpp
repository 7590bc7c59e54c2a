#pragma once
// A device stream that gives a fuzz input as the peer's bytes and swallows what is written.
#include <algorithm>
#include <cstring>
#include <string>

#include "stream.hpp"

namespace fuzz {

class Replay : public phonelink::ReadWrite {
public:
    explicit Replay(std::string bytes) : bytes_(std::move(bytes)) {}
    [[nodiscard]] std::expected<std::size_t, std::error_code> read(std::span<char> buffer) override {
        std::size_t n = std::min(buffer.size(), bytes_.size() - at_);
        std::memcpy(buffer.data(), bytes_.data() + at_, n);
        at_ += n;
        return n;
    }
    [[nodiscard]] std::expected<std::size_t, std::error_code> write(std::string_view bytes) override { return bytes.size(); }
    [[nodiscard]] std::expected<void, std::error_code> flush() override { return {}; }
    [[nodiscard]] std::expected<void, std::error_code> shutdown() override { return {}; }
    std::string describe() const override { return "Replay"; }
    void set_patience(phonelink::Patience) override {}  // the input is all there: nothing to wait for

private:
    std::string bytes_;
    std::size_t at_ = 0;
};

}  // namespace fuzz
