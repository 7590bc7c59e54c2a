// An export of the demo's three phones open at once: every chat, one timeline, CSV and text.
#include <gtest/gtest.h>

#include "../workspace/workspace_env.hpp"
#include "common/files.hpp"
#include "demo_set.hpp"
#include "exporting/compare.hpp"
#include "exporting/run.hpp"

namespace tk_core::exporting {
namespace {

TEST(DemoExport, WholeWorkspaceToCsvAndText) {
    tk_test::WorkspaceEnv env;
    workspace::Workspace ws;
    const auto& demo = tk_test::demo_set();
    ws.set_owners(workspace::OwnerMap(demo.owners.begin(), demo.owners.end()));
    for (const auto& sample : demo.samples)
        for (const auto& source : sample.sources) tk_test::add(ws, tk_test::WorkspaceEnv::open(source));

    auto f = filter::keep_all();
    const auto chats = ws.chats().value();
    for (const auto& c : chats) f.chat_ids.push_back(c.id);
    ExportOptions o;
    o.formats = {"csv", "txt"};
    o.copy_attachments = true;

    auto unordered = ExportJob::make(ws, f, o, HostInfo::detect());
    ASSERT_FALSE(unordered);
    EXPECT_TRUE(unordered.error().message().starts_with("This export mixes Messages, WhatsApp")) << unordered.error().message();

    o.order = ExportOrder::timeline;
    auto job = ExportJob::make(ws, f, o, HostInfo::detect());
    ASSERT_TRUE(job) << job.error().message();
    ASSERT_FALSE(job->messages.empty());
    EXPECT_TRUE(job->mixed);
    EXPECT_EQ(job->sources.size(), ws.size());
    for (std::size_t i = 0; i < job->messages.size(); ++i) {
        EXPECT_EQ(job->messages[i].number, i + 1);
        if (i > 0) {
            EXPECT_LE(job->messages[i - 1].date, job->messages[i].date);
        }
    }

    auto r = run(*job, env.dir / "exports", {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->content_sha256, job->content_hash());
    for (const auto& file : r->files) {
        auto d = hashing::sha256_path(file.path);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->sha256, file.sha256);
        EXPECT_EQ(d->bytes, file.bytes);
    }
    const std::string manifest = files::read_file(std::filesystem::path(r->folder) / "SHA256-MANIFEST.txt").value();
    EXPECT_NE(manifest.find("Source database files, hashed when the app opened each copy:\n  "), std::string::npos);
    auto earlier = compare::read_earlier(r->folder);
    ASSERT_TRUE(earlier) << earlier.error().message();
    EXPECT_EQ(earlier->last_number, job->messages.size());
    EXPECT_EQ(earlier->export_id, job->export_id);
}

}  // namespace
}  // namespace tk_core::exporting
