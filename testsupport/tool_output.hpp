#pragma once
// What an outside tool (qpdf, pdfinfo, pdftotext ...) prints about our files.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.hpp"

namespace tk_test {

// The standard output of /usr/bin/`name`; a test failure when it cannot run or exits non-zero.
inline std::string tool_output(const std::string& name, std::vector<std::string> args) {
    auto run = tk_core::platform::run_tool("/usr/bin/" + name, std::move(args));
    EXPECT_TRUE(run.has_value()) << name;
    if (!run) return {};
    EXPECT_EQ(run->status, 0) << name << ": " << run->err;
    return run->out;
}

}  // namespace tk_test
