#include "common/io_error.hpp"

namespace tk_core {

namespace {

struct RefusalCategory : std::error_category {
    const char* name() const noexcept override { return "file"; }
    std::string message(int value) const override {
        switch (static_cast<FileRefusal>(value)) {
        case FileRefusal::not_regular: return "not a regular file";
        case FileRefusal::link: return "a symbolic link, which is not followed";
        }
        return "refused";
    }
};

}  // namespace

std::string IoError::message() const {
    return path.string() + ": " + code.message();
}

std::error_code make_error_code(FileRefusal refusal) {
    static const RefusalCategory category;
    return {static_cast<int>(refusal), category};
}

}  // namespace tk_core
