#pragma once
// The pages of the export's PDF that follow the messages, and what runs across every page: the integrity
// record (hashes of the sources and of the exported content), the declaration template, the note for an
// export without messages, and the running footer with the page numbers and optional page stamps. Each
// takes the few facts of the export it prints, already worded, and draws them with the layout's
// primitives; the scratch folder holds the pictures converted while the pages are laid out.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.hpp"
#include "exporting/compare.hpp"
#include "exporting/numbered_messages.hpp"
#include "exporting/pdf/cover.hpp"
#include "exporting/pdf/layout.hpp"
#include "exporting/pdf/message_block.hpp"
#include "exporting/pdf/render.hpp"

namespace tk_core::exporting::pdf {

// Page sizes in points.
struct PagePoints {
    float width = 0;
    float height = 0;
};
inline constexpr PagePoints letter{612, 792};
inline constexpr PagePoints a4{595.28f, 841.89f};

// "No conversation", the only conversation's title, or "{n} conversations".
std::string conversation_label(const std::vector<std::string>& chat_titles);

// The folder for the pictures converted during one PDF export: "tk-pdf-{pid}-{export id}" in `parent`,
// created exclusively (an existing file, folder or link of that name is an error) with mode 0700, and
// removed with its content when the object goes, whatever happened in between.
class ScratchFolder {
public:
    [[nodiscard]] static std::expected<ScratchFolder, IoError> create(const std::filesystem::path& parent, long pid,
                                                                     std::string_view export_id);
    ScratchFolder(ScratchFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    ScratchFolder& operator=(ScratchFolder&&) = delete;
    ScratchFolder(const ScratchFolder&) = delete;
    ~ScratchFolder();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// The paragraph for an export that holds no message.
void no_messages_note(Layout& layout);

// A new page listing, at most 400 of each, the earlier export's messages not found now and those whose
// text changed, with the note that the rest are in the comparison CSV.
void comparison_pages(Layout& layout, const compare::Comparison& comparison);

// One copied file of a source, as the integrity record lists it.
struct HashedFile {
    std::string file;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::string hashed_when;   // "hashed when the app opened this copy[, time]"
    std::string source_label;  // the source's label
};

struct IntegrityFacts {
    std::vector<HashedFile> files;  // source by source, file by file
    std::string content_hash;
    std::uint64_t included = 0;
    std::uint64_t first_number = 0;  // 0 when there is no message
    std::uint64_t last_number = 0;
    std::string export_id;
};

// A new page with the hashes of every source file and of the content, the message count and numbering,
// the export id, and how to check the content hash.
void integrity_record(Layout& layout, const IntegrityFacts& facts);

struct DeclarationFacts {
    std::string day;             // the export's day, as the export words days
    std::size_t source_count = 0;
    std::string source_summary;  // as the export words it; printed in lower case
    std::uint64_t included = 0;
    std::string export_id;
};

// A new page with the declaration's statements, lines to sign on and the closing caution.
void declaration(Layout& layout, const DeclarationFacts& facts);

struct FooterFacts {
    std::string title;
    std::string conversation;  // `conversation_label`
    std::string export_id;
    std::string stamp_prefix;  // page stamps only when not empty
    std::uint64_t stamp_start = 0;
};

// The stamp of page `index` (0-based): the prefix and six or more digits of start + index (64 bits;
// past the largest number the count stays at the largest).
std::string page_stamp(std::string_view prefix, std::uint64_t start, std::uint64_t index);

// A rule, the title line (cut short where it would reach the page number) and the page number with its
// stamp at the foot of every page.
void footers(Layout& layout, const FooterFacts& facts);

// Everything one PDF prints, worded by the export.
struct Document {
    PagePoints page = letter;
    std::string export_id;
    RenderJob info;                              // the document information
    std::optional<CoverRows> cover;              // the cover's rows; no cover page when absent
    std::string conversation;                    // `conversation_label`
    NumberedMessages messages;                   // in export order
    BlockOptions block_options;
    BlockWords block_words;
    const compare::Comparison* comparison = nullptr;  // no comparison pages when null or nothing differs
    std::optional<IntegrityFacts> integrity;     // no integrity record when absent
    std::optional<DeclarationFacts> declaration;  // no declaration when absent
    FooterFacts footer;
};

// A phase text and a fraction between 0 and 1.
using PdfProgress = std::function<void(std::string_view phase, float fraction)>;

// Lays out every page, renders them and writes the file at `path` (created or truncated); gives the
// number of pages. The pictures are converted on several threads ahead of the layout, in a scratch
// folder in `scratch_parent` that is gone when this returns. Fails with the system's sentence when the scratch folder or the file cannot be made, or
// with the render's.
[[nodiscard]] std::expected<std::uint64_t, RenderError> write(const Document& document,
                                                              const std::filesystem::path& scratch_parent,
                                                              const std::filesystem::path& path,
                                                              const PdfProgress& progress);

}  // namespace tk_core::exporting::pdf
