#include "common/io_error.hpp"

namespace tk_core {

std::string IoError::message() const {
    return path.string() + ": " + code.message();
}

}  // namespace tk_core
