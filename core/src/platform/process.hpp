#pragma once
// Running an outside tool: always by absolute path with an argument vector,
// never through a shell, so no argument can change what is run.
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace tk_core::platform {

struct ToolRun {
    int status = -1;  // the exit status; -1 when the tool ended by a signal
    std::string out;  // standard output (empty unless captured)
    std::string err;  // standard error (empty unless captured)

    bool ok() const { return status == 0; }
};

struct ToolOptions {
    // Written to the tool's standard input, which is then closed. Secrets passed
    // here never reach an argument list; the copy made for writing is wiped.
    std::string_view input;
    // Without capture both outputs go to /dev/null.
    bool capture = true;
};

// Starts the tool with the arguments (not counting the tool itself), feeds its
// standard input, collects its outputs and waits for it. Fails only when the
// tool could not be started or waited for, with the system's error.
[[nodiscard]] std::expected<ToolRun, std::error_code> run_tool(const std::filesystem::path& tool,
                                                               std::span<const std::string> args,
                                                               const ToolOptions& options = {});

// The first of the candidate paths that is an executable regular file.
std::optional<std::filesystem::path> find_tool(std::initializer_list<std::string_view> candidates);

}  // namespace tk_core::platform
