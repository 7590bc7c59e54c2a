// Layout and rendering of 1,000 PDF pages of text-only messages, next to the reference on the same machine:
// the same messages set with Pango into a Cairo PDF surface (the usual Linux text stack), same font, same
// sizes, same page breaks by line.
#include <benchmark/benchmark.h>
#include <cairo-pdf.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <stb/stb_image_write.h>
#include <sys/resource.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "baseline.hpp"
#include "exporting/pdf/body_font.hpp"
#include "exporting/pdf/pages.hpp"
#include "exporting/pdf/render.hpp"
#include "temp_dir.hpp"

namespace {

using namespace tk_core::exporting::pdf;

constexpr std::size_t target_pages = 1000;

struct Message {
    std::string header;
    std::string text;
};

// Ordinary chat: words from a vocabulary of 4,000 made-up words of two to four syllables, drawn with
// Zipf's law as in real text (a few words very often, most words rarely), punctuation now and then, and
// sometimes a second paragraph.
std::vector<Message> make_messages(std::size_t count) {
    static const char* syllables[] = {"ka", "lo", "mi", "ten", "ra", "su", "vel", "do", "ne", "ar", "tis",
                                      "po", "gue", "lan", "be", "ri", "sto", "fa", "mon", "che", "dal", "e",
                                      "qui", "nor", "sa", "tre", "wil", "ho", "ju", "ble"};
    std::mt19937 rng(20240501);
    std::uniform_int_distribution<std::size_t> syllable(0, std::size(syllables) - 1);
    std::uniform_int_distribution<int> parts(2, 4);
    std::vector<std::string> vocabulary;
    std::vector<double> weights;
    for (int rank = 1; rank <= 4000; ++rank) {
        std::string w;
        for (int p = parts(rng); p > 0; --p) w += syllables[syllable(rng)];
        vocabulary.push_back(std::move(w));
        weights.push_back(1.0 / rank);
    }
    std::discrete_distribution<std::size_t> zipf(weights.begin(), weights.end());
    std::uniform_int_distribution<int> length(2, 45);
    std::uniform_int_distribution<int> chance(0, 19);
    static const char* marks[] = {",", ".", "?", "!", "'s", ":"};
    std::vector<Message> out;
    for (std::size_t i = 0; i < count; ++i) {
        std::string text;
        int n = length(rng);
        for (int w = 0; w < n; ++w) {
            if (w > 0) text += (chance(rng) == 0 && w > 10) ? "\n" : " ";
            text += vocabulary[zipf(rng)];
            if (chance(rng) < 3) text += marks[static_cast<std::size_t>(chance(rng)) % std::size(marks)];
        }
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
        out.push_back({(i % 3 == 0 ? "Me" : "Ana Lima") + std::string(" · 10:") + std::to_string(10 + i % 50),
                       std::move(text)});
    }
    return out;
}

const std::vector<Message>& messages() {
    static const std::vector<Message> m = make_messages(40'000);
    return m;
}

const FontList& fonts() {
    static const FontList f = load_fonts();
    return f;
}

// One message block as the export draws it: header line, text, gap.
void lay_out(Layout& l, const Message& m) {
    const float x = l.left + 8;
    const float w = l.content_width() - 8;
    l.para(m.header, TextStyle{8.5f, grey, strong_font}, x, w, 12);
    l.para(m.text, TextStyle{10, dark, body_font}, x, w, 14);
    l.y -= 6;
}

// The pages as the export lays them out: message blocks, then a footer on every page.
Layout our_layout() {
    Layout l(fonts(), "/tmp", 612, 792);
    l.new_page();
    for (const Message& m : messages()) {
        lay_out(l, m);
        if (l.pages.size() > target_pages) break;
    }
    l.pages.resize(target_pages);
    for (std::size_t i = 0; i < l.pages.size(); ++i) {
        append(l.pages[i], Op::Rect{54, 44, 504, 0.5f, light});
        l.draw_line_on(i, shape(fonts(), "Messages · Ana Lima · Export TK-20240501", TextStyle{7.5f, grey, body_font}),
                       54, 32);
    }
    return l;
}

std::string our_render(const Layout& l) {
    RenderJob job{{"Ana Lima"}, "Messages", {}};
    auto bytes = render(fonts(), l, job, 612, 792);
    if (!bytes) throw std::runtime_error(bytes.error().message());
    return std::move(*bytes);
}

std::string our_pdf() { return our_render(our_layout()); }

cairo_status_t collect(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// The same pages through Pango and Cairo, line by line with the same page breaks.
std::string pango_pdf() {
    std::string out;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(collect, &out, 612, 792);
    cairo_t* cr = cairo_create(surface);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* strong = pango_font_description_from_string("IBM Plex Sans Var SemiBold 8.5");
    PangoFontDescription* body = pango_font_description_from_string("IBM Plex Sans Var 10");
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_width(layout, static_cast<int>((504 - 8) * PANGO_SCALE));
    std::size_t pages = 1;
    double y = 792 - 54;
    auto para = [&](const std::string& text, PangoFontDescription* font, double r, double g, double b,
                    double line_height) {
        pango_layout_set_font_description(layout, font);
        pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
        cairo_set_source_rgb(cr, r, g, b);
        for (GSList* l = pango_layout_get_lines_readonly(layout); l != nullptr; l = l->next) {
            if (y - line_height < 58) {
                cairo_show_page(cr);
                ++pages;
                y = 792 - 54;
            }
            y -= line_height;
            cairo_move_to(cr, 62, 792 - (y + 0.25 * line_height));
            pango_cairo_show_layout_line(cr, static_cast<PangoLayoutLine*>(l->data));
        }
    };
    for (const Message& m : messages()) {
        para(m.header, strong, 0.42, 0.42, 0.46, 12);
        para(m.text, body, 0.08, 0.08, 0.10, 14);
        y -= 6;
        if (pages > target_pages) break;
    }
    pango_font_description_free(strong);
    pango_font_description_free(body);
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    return out;
}

// Pango finds fonts through fontconfig: the body font is handed to it from a file.
void register_body_font() {
    static tk_test::TempDir dir;
    static bool done = [] {
        auto path = dir / "plex.ttf";
        std::ofstream(path, std::ios::binary) << body_font_data();
        FcConfigAppFontAddFile(FcConfigGetCurrent(), reinterpret_cast<const FcChar8*>(path.c_str()));
        return true;
    }();
    (void)done;
}

// CPU time of this thread: the machine may be busy with other work.
double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double seconds_of(std::string (*make)()) {
    const double start = cpu_seconds();
    benchmark::DoNotOptimize(make());
    return cpu_seconds() - start;
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024;
}

}  // namespace

// Runs first, so that its peak memory is its own.
static void BM_PdfLayoutAndRender(benchmark::State& state) {
    // Font files and messages are read and made once per process, not per export.
    benchmark::DoNotOptimize(fonts());
    benchmark::DoNotOptimize(messages());
    std::size_t bytes = 0;
    double seconds = 0;
    for (auto _ : state) {
        const double start = cpu_seconds();
        std::string pdf = our_pdf();
        seconds += cpu_seconds() - start;
        bytes = pdf.size();
        benchmark::DoNotOptimize(pdf);
    }
    const double peak = peak_rss_mib();
    state.counters["pages/s"] = benchmark::Counter(double(target_pages * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak_rss_MiB"] = peak;
    state.counters["pdf_KiB"] = double(bytes) / 1024;
    // The reference's best of three runs on the same messages (its first run fills Pango's caches).
    register_body_font();
    double reference = seconds_of(pango_pdf);
    for (int i = 0; i < 2; ++i) reference = std::min(reference, seconds_of(pango_pdf));
    state.counters["x_pango_cairo"] = reference / (seconds / double(state.iterations()));
}
BENCHMARK(BM_PdfLayoutAndRender)->Unit(benchmark::kMillisecond)->MinTime(3);

// The two halves alone.
static void BM_PdfLayoutOnly(benchmark::State& state) {
    benchmark::DoNotOptimize(fonts());
    benchmark::DoNotOptimize(messages());
    for (auto _ : state) benchmark::DoNotOptimize(our_layout());
    state.counters["pages/s"] = benchmark::Counter(double(target_pages * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PdfLayoutOnly)->Unit(benchmark::kMillisecond)->MinTime(2);

static void BM_PdfRenderOnly(benchmark::State& state) {
    Layout l = our_layout();
    for (auto _ : state) benchmark::DoNotOptimize(our_render(l));
    state.counters["pages/s"] = benchmark::Counter(double(target_pages * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PdfRenderOnly)->Unit(benchmark::kMillisecond)->MinTime(2);

// The reference alone.
static void BM_PangoCairoReference(benchmark::State& state) {
    register_body_font();
    benchmark::DoNotOptimize(messages());
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string pdf = pango_pdf();
        bytes = pdf.size();
        benchmark::DoNotOptimize(pdf);
    }
    state.counters["pages/s"] = benchmark::Counter(double(target_pages * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["pdf_KiB"] = double(bytes) / 1024;
}
BENCHMARK(BM_PangoCairoReference)->Unit(benchmark::kMillisecond)->MinTime(3);

// A whole PDF export through the page writer: cover, 10,000 message blocks, integrity record and footers,
// rendered and written; once text only, once with 1 % of the messages carrying a photo of their own
// (1600 × 1200 JPEG files, converted to 640 × 480 on other threads while the pages are laid out). Rates
// are in wall time, as the conversions run on threads of their own. The photo export's baseline is the
// text-only export of the same messages: the ratio is what the photos add.
namespace {

constexpr std::size_t export_messages = 10'000;

const std::vector<tk_core::model::Message>& export_set(bool photos) {
    static tk_test::TempDir dir;
    static std::vector<tk_core::model::Message> sets[2];
    auto& out = sets[photos];
    if (!out.empty()) return out;
    const auto& texts = make_messages(export_messages);
    std::vector<unsigned char> px(1600 * 1200 * 3);
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < export_messages; ++i) {
        tk_core::model::Message m;
        m.number = i + 1;
        m.date = *tk_core::time::UtcTime::from_civil(2024, 1 + int(i / 1000), 1 + int(i % 1000) / 40, 9, 0, 0);
        m.text = texts[i].text;
        m.sender_label = "Ana Lima";
        m.sender_handle = "+15550001";
        m.service = "iMessage";
        m.is_from_me = i % 3 == 0;
        if (photos && i % 100 == 0) {
            for (auto& p : px) p = static_cast<unsigned char>(rng());
            auto path = dir / ("photo" + std::to_string(i) + ".jpg");
            stbi_write_jpg(path.c_str(), 1600, 1200, 3, px.data(), 85);
            m.attachments.push_back({"IMG.jpg", "image/jpeg", path.string(), 400'000, false,
                                     tk_core::model::AttachmentState::present});
        }
        out.push_back(std::move(m));
    }
    return out;
}

Document export_document(const std::vector<tk_core::model::Message>& msgs) {
    Document d;
    d.export_id = "0A1B2C3D";
    d.info = {{"Ana Lima"}, "Message export", *tk_core::time::UtcTime::from_civil(2024, 5, 1, 10, 0, 0)};
    d.cover = CoverRows{{"Participants", "Me (the account holder)\nAna Lima  +15550001 (iMessage)"}, {"Export ID", "0A1B2C3D"}};
    d.conversation = "Ana Lima";
    d.messages = msgs;
    auto& w = d.block_words;
    w.time = [](const tk_core::time::UtcTime& t) { return t.to_rfc3339(); };
    w.day = [](const tk_core::time::UtcTime& t) { return t.to_rfc3339().substr(0, 10); };
    w.clock = [](const tk_core::time::UtcTime& t) { return t.to_rfc3339().substr(11, 8); };
    w.sender = [](const tk_core::model::Message& m) { return m.is_from_me ? std::string("Me") : m.sender_label.str(); };
    w.reactor = [](std::string_view n) { return std::string(n); };
    w.history = [](const tk_core::model::Message&) { return std::vector<std::string>{}; };
    w.section = [](std::string_view) { return std::string("Messages (iMessage and SMS)"); };
    w.reply_target = [](std::string_view) { return nullptr; };
    w.number = [](const tk_core::model::Message& m) { return m.number; };
    d.integrity = IntegrityFacts{{}, std::string(64, 'c'), msgs.size(), 1, msgs.size(), "0A1B2C3D"};
    d.footer = {"Message export", "Ana Lima", "0A1B2C3D", "", 1};
    return d;
}

std::uint64_t export_pages(const std::vector<tk_core::model::Message>& msgs, const tk_test::TempDir& out) {
    auto written = write(export_document(msgs), out.path(), out / "out.pdf", [](std::string_view, float) {});
    if (!written) throw std::runtime_error(written.error().message());
    return *written;
}

void whole_export(benchmark::State& state, bool photos) {
    benchmark::DoNotOptimize(fonts());
    const auto& msgs = export_set(photos);
    const auto& text_only = export_set(false);
    tk_test::TempDir out;
    std::uint64_t pages = 0;
    tk_bench::Baseline baseline("text_only_export");
    double layout_thread_seconds = 0;
    for (auto _ : state) {
        if (photos) baseline.run_baseline(state, [&] { export_pages(text_only, out); });
        const double start = cpu_seconds();
        pages = baseline.run_work([&] { return export_pages(msgs, out); });
        layout_thread_seconds += cpu_seconds() - start;
    }
    if (photos) baseline.report(state);
    // Pages per second of the layout thread's own processor time: the rate where each converting thread
    // has a core of its own (on a busy machine the wall-time rate shows the share of the machine it got).
    state.counters["layout_thread_pages/s"] = double(pages * state.iterations()) / layout_thread_seconds;
    state.counters["pages"] = double(pages);
    state.counters["pages/s"] = benchmark::Counter(double(pages * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["messages/s"] =
        benchmark::Counter(double(export_messages * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

}  // namespace

static void BM_PdfExportTextMessages(benchmark::State& state) { whole_export(state, false); }
BENCHMARK(BM_PdfExportTextMessages)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

static void BM_PdfExportWithPhotos(benchmark::State& state) { whole_export(state, true); }
BENCHMARK(BM_PdfExportWithPhotos)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
