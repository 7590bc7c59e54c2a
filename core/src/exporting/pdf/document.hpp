#pragma once
// The PDF of a prepared export: what each page prints, worded by the export job so that the PDF says
// what the CSV, the text file and the manifest say, and the file written from it.
//
//   auto pages = exporting::pdf::write(job, folder / (job.file_stem() + ".pdf"), progress);
//   if (!pages) return pages.error().message();
#include <cstdint>
#include <expected>
#include <filesystem>

#include "exporting/job.hpp"
#include "exporting/pdf/pages.hpp"

namespace tk_core::exporting::pdf {

// The pages of the job's PDF. Borrows the job: it must outlive the document.
Document document_of(const ExportJob& job);

// The cover's rows, in the order the cover prints them.
CoverRows cover_rows(const ExportJob& job);

// The pages the job's PDF gives around its messages, each part laid out as `write` lays it out: the
// cover before them; after them the comparison lists, the integrity record and the declaration.
struct FixedPages {
    std::uint64_t cover = 0;
    std::uint64_t comparison = 0;
    std::uint64_t integrity = 0;
    std::uint64_t declaration = 0;
};
FixedPages fixed_pages(const ExportJob& job);

// Writes the job's PDF at `path` with its scratch folder in the system's temporary folder; gives the
// number of pages.
[[nodiscard]] std::expected<std::uint64_t, RenderError> write(const ExportJob& job, const std::filesystem::path& path,
                                                              const PdfProgress& progress);

}  // namespace tk_core::exporting::pdf
