/*
 * Turns file-system errors into messages and gives the file layer's own refusals an error
 * category, so that both travel as std::error_code.
 */
#include "common/io_error.hpp"

#include <cerrno>

#include "common/echo.hpp"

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
    return echo::path(path) + ": " + code.message();
}

bool is_disk_full(const std::error_code& code) {
    return code == std::errc::no_space_on_device || code == std::error_condition(EDQUOT, std::generic_category());
}

std::error_code make_error_code(FileRefusal refusal) {
    // An error_code keeps a pointer to its category, and categories compare by address, so one
    // static instance serves every code made here.
    static const RefusalCategory category;
    return {static_cast<int>(refusal), category};
}

}  // namespace tk_core
