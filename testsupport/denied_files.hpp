#pragma once
// Makes reads and listings under a folder fail as "permission denied" for the
// life of a test scope (tests run as root, where chmod denies nothing).
#include <filesystem>

#include "common/files.hpp"

namespace tk_test {

class DeniedFiles {
public:
    explicit DeniedFiles(std::filesystem::path under, bool reads = true, bool listings = true);
    ~DeniedFiles();
    DeniedFiles(const DeniedFiles&) = delete;
    DeniedFiles& operator=(const DeniedFiles&) = delete;
};

}  // namespace tk_test
