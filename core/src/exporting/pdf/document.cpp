/*
 * Maps a prepared job onto a Document, the facts and wording each page needs, and hands that to
 * the page code declared elsewhere. Both routes go through document_with: document_of includes the
 * content hash for the PDF that is written, while fixed_pages skips it and lays out just the parts
 * around the messages to count their pages. The Document keeps callbacks and a pointer into the
 * job, so the job has to stay alive and in place until the Document is done with. Cover rows are
 * added in printing order, and rows without content are left out.
 */
#include "exporting/pdf/document.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/platform.hpp"

namespace tk_core::exporting::pdf {

namespace {

// Someone with no one-to-one conversation of the user's is picked for the chats between two
// others they are in, so the line says so when the export holds one.
std::string people_value(const ExportOptions& o, const std::vector<model::ChatSummary>& chats) {
    std::string out;
    for (const PersonPick& p : o.people) {
        std::string handles;
        for (const std::string& h : p.handles) handles += (handles.empty() ? "" : ", ") + h;
        // A combination made by the user takes precedence over the handle count: two handles with
        // merged_by_user set read "(combined by the person exporting)", the same two without it
        // "(same number or email)", and a single handle gets no suffix.
        const char* suffix = p.merged_by_user        ? " (combined by the person exporting)"
                             : p.handles.size() >= 2 ? " (same number or email)"
                                                     : "";
        out += fmt::format("{}: {}{}\n", p.name, handles, suffix);
    }
    // Neither sentence ends in a full stop here, because the next step closes it, either with the
    // extra clause or with a bare ".". It also follows the last person's newline, so the value
    // never ends in an empty line.
    out += o.include_group_chats ? "Their one-to-one conversations and the group conversations they are in"
                                 : "Their one-to-one conversations";
    const bool between = std::ranges::any_of(
        chats, [](const model::ChatSummary& c) { return model::kind_of(c) == model::ChatKind::between_others; });
    out += between ? "; for someone with no one-to-one conversation, the chats between two others they are in." : ".";
    return out;
}

// Each callback that needs the job captures it by reference and asks it at layout time, so the
// returned words are valid only while the job lives.
BlockWords block_words(const ExportJob& job) {
    BlockWords w;
    w.time = [&job](const time::UtcTime& t) { return job.fmt_time(t); };
    w.day = [&job](const time::UtcTime& t) { return job.fmt_day(t); };
    w.clock = [&job](const time::UtcTime& t) { return job.fmt_clock(t); };
    w.sender = [&job](const model::Message& m) { return job.label_for(m); };
    w.conversation = [&job](const model::Message& m) {
        // A null result means there is no conversation to name for this message; it becomes an
        // empty string, since the callback returns text and not a pointer.
        const auto* chat = job.conversation_named(m);
        return chat ? *chat : std::string();
    };
    w.reactor = [&job](std::string_view name) { return job.label_for_name(name); };
    w.history = [&job](const model::Message& m) { return job.notes(m); };
    w.section = [](std::string_view service) { return std::string(app_display_name(model::app_of(service))); };
    w.reply_target = [&job](std::string_view guid) -> const model::Message* {
        // The lookup takes two steps, guid to message number and number to message. A reply to a
        // guid that has no number in this export ends at the first step with null.
        auto it = job.number_by_guid.find(guid);
        if (it == job.number_by_guid.end()) return nullptr;
        return job.messages.find_number(it->second);
    };
    w.number = [&job](const model::Message& m) { return job.messages.number_of(m); };
    return w;
}

// `content_hash` is the job's own for the file; any 64 digits lay the page out alike.
IntegrityFacts integrity_facts(const ExportJob& job, std::string content_hash) {
    IntegrityFacts facts;
    for (const SourceSnapshot& s : job.sources) {
        // The hashing time and the label belong to the snapshot, so they are repeated for each of
        // its files: a source with three files gives three entries that differ only in name, size
        // and hash.
        for (const auto& f : s.files) facts.files.push_back({f.file, f.bytes, f.sha256, job.hashed_when(s), s.label});
    }
    facts.content_hash = std::move(content_hash);
    facts.included = job.stats.included;
    // front() and back() need at least one message. With an empty selection the two numbers keep
    // the defaults of IntegrityFacts.
    if (!job.messages.empty()) {
        facts.first_number = job.messages.number_of(job.messages.front());
        facts.last_number = job.messages.number_of(job.messages.back());
    }
    facts.export_id = job.export_id;
    return facts;
}

// `hashed`: with the content hash of the messages, which a layout alone does without.
Document document_with(const ExportJob& job, bool hashed) {
    const ExportOptions& o = job.options;
    Document d;
    d.page = o.page_size == PageSize::a4 ? a4 : letter;
    d.export_id = job.export_id;
    // The titles are collected first because conversation_label reads this list a few lines
    // further down.
    for (const model::ChatSummary& c : job.chats) d.info.chats.push_back(c.title);
    d.info.title = o.title;
    d.info.generated = job.generated;
    d.conversation = conversation_label(d.info.chats);
    if (o.cover_page) d.cover = cover_rows(job);
    d.messages = job.messages;
    // These values are matched to the fields by position, so a new or moved field in the options
    // type needs the same change here. The seventh is true only when the job is mixed and also
    // ordered by source; either one alone is not enough.
    d.block_options = {o.message_numbers,   o.timestamp_every_message, o.show_service,
                       o.show_handles,      o.include_reactions,       o.include_images,
                       job.mixed && o.order == ExportOrder::by_source, o.my_name};
    d.block_words = block_words(job);
    // This points at the comparison inside the job and copies nothing. It stays null when the job
    // has none, which fixed_pages tests before counting pages.
    if (job.comparison) d.comparison = &*job.comparison;
    if (o.integrity_page) d.integrity = integrity_facts(job, hashed ? job.content_hash() : std::string(64, '0'));
    if (o.declaration_page) {
        d.declaration = DeclarationFacts{job.fmt_day(job.generated), job.sources.size(), job.source_summary(),
                                         job.stats.included, job.export_id};
    }
    // The prefix is dereferenced only when stamps_pages() is true, so that function may return
    // true only if a prefix is set. Otherwise the footer gets an empty prefix.
    d.footer = {o.title, d.conversation, job.export_id, o.stamps_pages() ? *o.bates_prefix : std::string(),
                o.bates_start};
    return d;
}

}  // namespace

Document document_of(const ExportJob& job) { return document_with(job, true); }

CoverRows cover_rows(const ExportJob& job) {
    const ExportOptions& o = job.options;
    const TimeText time = [&job](const time::UtcTime& t) { return job.fmt_time(t); };
    CoverRows rows;
    rows.emplace_back("Participants", participants_value(o.my_name, job.chats, o.labels, o.show_handles));
    if (!o.people.empty()) rows.emplace_back("People selected", people_value(o, job.chats));
    if (auto selection = job.selection_description()) rows.emplace_back("Selected", std::move(*selection));
    // With a single chat the row is left out. With two or more, the service is added to each line
    // when there are several sources or the job is mixed.
    if (job.chats.size() >= 2) {
        rows.emplace_back("Conversations",
                          conversations_value(job.chats, job.sources.size() > 1 || job.mixed,
                                              [&job](const model::ChatSummary& c) { return job.copy_of(c); }));
    }
    if (auto order = job.order_description()) rows.emplace_back("Order", std::move(*order));
    for (Row& r : job.comparison_lines()) rows.emplace_back(std::move(r.label), std::move(r.value));
    // The range runs from the first to the last message in the job's own order. The empty case is
    // decided first, since front() and back() may not be called without messages.
    rows.emplace_back("Messages shown", job.messages.empty()
                                            ? std::string("No messages matched the filters")
                                            : fmt::format("{} to {}", time(job.messages.front().date),
                                                          time(job.messages.back().date)));
    // A comparison alone does not make a supplement: the supplement wording needs the comparison
    // and the option together.
    rows.emplace_back("Filters", filters_value(job.filter, time, job.comparison && o.supplemental));
    rows.emplace_back("Counts", counts_value(job.stats, job.further_copies));
    rows.emplace_back("Times", job.tz_description());
    for (Row& r : job.source_description()) rows.emplace_back(std::move(r.label), std::move(r.value));
    rows.emplace_back("Generated", fmt::format("{} by {} {}", time(job.generated), product_name, product_version));
    rows.emplace_back("Export ID", job.export_id);
    return rows;
}

// Lays the parts out for real in a layout of its own and counts the result, so the numbers follow
// the actual text and fonts. No PDF is written to a path here.
FixedPages fixed_pages(const ExportJob& job) {
    const Document d = document_with(job, false);
    const FontList fonts = load_fonts();
    Layout layout(fonts, platform::temp_dir(), d.page.width, d.page.height);
    // Each part starts a page of its own: its pages are those it added.
    const auto pages_of = [&layout](const auto& lay_out) {
        // The count is the growth of the page list: if the cover leaves 2 pages and the integrity
        // record brings the list to 3, the record counts as 1. All parts can therefore share one
        // layout.
        const std::size_t before = layout.pages.size();
        lay_out();
        return static_cast<std::uint64_t>(layout.pages.size() - before);
    };
    FixedPages out;
    if (d.cover) out.cover = pages_of([&] { cover(layout, d.info.title, d.conversation, *d.cover); });
    // A comparison in which nothing is gone and nothing changed adds no pages, so its count stays
    // 0 even though the pointer is set.
    if (d.comparison && (!d.comparison->gone.empty() || !d.comparison->changed.empty()))
        out.comparison = pages_of([&] { comparison_pages(layout, *d.comparison); });
    if (d.integrity) out.integrity = pages_of([&] { integrity_record(layout, *d.integrity); });
    if (d.declaration) out.declaration = pages_of([&] { declaration(layout, *d.declaration); });
    return out;
}

std::expected<std::uint64_t, RenderError> write(const ExportJob& job, const std::filesystem::path& path,
                                               const PdfProgress& progress) {
    // The first argument is a Document, so this selects the overload that renders one and does not
    // call itself. The temporary Document lives until that call returns.
    return write(document_of(job), platform::temp_dir(), path, progress);
}

}  // namespace tk_core::exporting::pdf
