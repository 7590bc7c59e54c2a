// The sentences of failures that happen in places the user never chose (a hidden staging folder,
// a backup's hashed file names, the store's own folders): each is told of the folder or file the
// user did choose, through the commands as the page calls them. A full disk comes from the file
// layer's fault seam.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "command_harness.hpp"
#include "common/files.hpp"
#include "messages_db.hpp"

namespace threadkeep {
namespace {

namespace fs = std::filesystem;
using tk_core::files::Op;

// Makes writes fail for the paths the test picks while it lives.
struct WriteFault {
    // Installs one hook for the whole file layer, holding its own copy of the picker. Operations
    // other than writes pass untouched, and an empty result lets a write go ahead.
    explicit WriteFault(std::function<std::optional<std::error_code>(const std::string&)> fault) {
        tk_core::files::set_fault_hook([fault](const fs::path& p, Op op) -> std::optional<std::error_code> {
            if (op != Op::write) return std::nullopt;
            return fault(p.native());
        });
    }
    // Without this the faults would outlive the case and strike the next one's set-up.
    ~WriteFault() { tk_core::files::set_fault_hook({}); }
};

const std::error_code no_space = std::make_error_code(std::errc::no_space_on_device);

std::optional<std::error_code> when(bool hit, std::error_code code) {
    if (hit) return code;
    return std::nullopt;
}

// Accepts any password, keeps the image a plain folder, and runs out of room while copying, or
// already while making the image (in the tool's own words, which name its hidden folder).
struct FullImageTool final : tk_core::platform::ImageTool {
    // Chooses the step that fails: true stops in create(), false lets the image be made and stops
    // in copy(). Each leads to a different sentence, one about the application's folder and one
    // about the folder being copied.
    bool full_at_once = false;
    explicit FullImageTool(bool at_once) : full_at_once(at_once) {}
    // The failure text names a path inside the image, so the test can tell whether that path is
    // kept out of the sentence the user sees.
    std::expected<void, Failure> create(const fs::path& image, std::string_view) override {
        if (full_at_once)
            return std::unexpected(Failure{false, "write " + image.string() + "/gocryptfs.conf.tmp: no space left on device", true});
        // Leaves a real folder at the image path, so that steps which look for the image on disk
        // find one.
        fs::create_directories(image);
        return {};
    }
    std::expected<void, Failure> attach(const fs::path&, const fs::path&, std::string_view) override { return {}; }
    bool detach(const fs::path&, bool) override { return true; }
    std::expected<void, Failure> copy(const fs::path&, const fs::path&) override {
        return std::unexpected(Failure{false, "No space left on device", true});
    }
};

const std::string full = " is full. Free some space on it and try again.";

// Demo mode on; the arguments of an export of all its conversations into `out`.
json::Value demo_export(testing::Harness& h, const fs::path& out, std::vector<std::string> formats) {
    // Demo mode has to start first, because the conversation ids come from the workspace it fills.
    // A failed command would come back as an "ERR" string, so an object means success.
    EXPECT_TRUE(h.call("demo_start").is_object());
    std::vector<std::int64_t> ids;
    if (auto chats = h.state.workspace->lock()->chats())
        for (const auto& c : *chats) ids.push_back(c.id);
    return {{"filter", {{"chat_ids", ids}}}, {"opts", {{"formats", formats}, {"order", "timeline"}}}, {"outDir", out.native()}};
}

// Each row builds its own scene, runs one command and compares the whole sentence, so a change to
// a wording or to the path it names shows up here. Paths are taken from the harness because its
// folders differ between runs.
TEST(ErrorSentences, NameTheUsersFolderAndSayWhatIsWrong) {
    struct Case {
        const char* what;
        // Sets the scene in a fresh application; gives the command, its arguments and the sentence.
        std::function<void(testing::Harness&, std::string& command, json::Value& args, std::string& sentence)> scene;
        // Gets the path about to be written and returns the error to fail with, or nothing to let
        // it through. Rows with nullptr run without a hook.
        std::function<std::optional<std::error_code>(const std::string& written)> fault;
    };
    const Case cases[] = {
        {"an export onto a full disk names the chosen folder, not the hidden one it was written in",
         [](testing::Harness& h, std::string& command, json::Value& args, std::string& sentence) {
             // The fault matches "/exports/" anywhere in a path, so it strikes whatever is written
             // below the chosen folder, a hidden one included. It is installed after the scene, so
             // the writes of demo_start are not touched by it.
             const fs::path out = h.tmp / "exports";
             command = "run_export";
             args = demo_export(h, out, {"csv", "txt"});
             sentence = "The disk that holds " + out.string() + full;
         },
         [](const std::string& p) { return when(p.find("/exports/") != std::string::npos, no_space); }},
        {"any other failed write of an export names the file and the chosen folder",
         [](testing::Harness& h, std::string& command, json::Value& args, std::string& sentence) {
             // Only the manifest fails here; other files are written as usual. The error is not a
             // full disk, so the sentence names the file and adds the system's own text for the
             // error.
             const fs::path out = h.tmp / "exports";
             command = "run_export";
             args = demo_export(h, out, {"csv"});
             sentence = "Could not write SHA256-MANIFEST.txt in " + out.string() + ": Input/output error";
         },
         [](const std::string& p) {
             return when(p.ends_with("/SHA256-MANIFEST.txt"), std::make_error_code(std::errc::io_error));
         }},
        {"a copy of this computer's data onto a full disk names the disk of the copies",
         [](testing::Harness& h, std::string& command, json::Value& args, std::string& sentence) {
             const fs::path home = h.tmp / "home";
             // Points the command at a home folder built for this test, so it reads the small
             // Messages database made below and never the real one of the machine.
             h.desktop.vars = {{"TK_TEST_HOME", home.native()}};
             fs::create_directories(home / "Library/Messages");
             tk_test::MessagesDb db(home / "Library/Messages/chat.db");
             db.message(db.chat("+15550100", {db.handle("+15550100")}), {{"guid", "A"}, {"date", 700'000'000}});
             command = "mac_pull";
             // Only messages are asked for, so the scene needs no call history, contacts or
             // attachments.
             args = {{"choice", {{"messages", true}, {"attachments", false}, {"calls", false}, {"contacts", false}}}};
             sentence = "The disk that holds " + (h.desktop.root / "MacPulls").string() + full;
         },
         [](const std::string& p) { return when(p.find("/MacPulls/") != std::string::npos, no_space); }},
        {"turning the lock on when the disk is full says why the copy failed",
         [](testing::Harness& h, std::string& command, json::Value& args, std::string& sentence) {
             // Static because the desktop keeps only a pointer to the tool, and the command uses
             // it after this function has returned.
             static FullImageTool tool(false);
             h.desktop.image = &tool;
             // Gives lock_enable something to copy, so that it gets past making the image and
             // fails in the tool's copy().
             fs::create_directories(h.desktop.root / "MacPulls" / "2026-01-01");
             command = "lock_enable";
             args = {{"password", "correct horse"}};
             sentence = "Could not copy " + (h.desktop.root / "MacPulls").string() +
                        ": the disk is full. Free some space on it and try again.";
         },
         nullptr},
        {"turning the lock on when the disk is too full to make the image names the application's folder",
         [](testing::Harness& h, std::string& command, json::Value& args, std::string& sentence) {
             // This tool fails in create(). Its message names the image, but the sentence must
             // name the folder the application keeps its data in.
             static FullImageTool tool(true);
             h.desktop.image = &tool;
             fs::create_directories(h.desktop.root / "MacPulls");
             command = "lock_enable";
             args = {{"password", "correct horse"}};
             sentence = "The disk that holds " + h.desktop.root.string() + full;
         },
         nullptr},
        {"a folder that is not an iPhone backup is told as such, not by a hashed file name",
         [](testing::Harness& h, std::string& command, json::Value& args, std::string& sentence) {
             // An empty folder is enough: it lacks the files that mark a backup, and the answer
             // must say so without naming them by a hashed path.
             const fs::path dir = h.tmp / "Downloads";
             fs::create_directories(dir);
             command = "open_source";
             args = {{"source", {{"kind", "iphone_backup"}, {"backup_dir", dir.native()}}}};
             sentence = dir.string() +
                        " is not an iPhone backup folder. Choose the folder of one backup, the one that holds "
                        "Info.plist and Manifest.plist.";
         },
         nullptr},
        {"a backup without the Messages database names the backup",
         [](testing::Harness& h, std::string& command, json::Value& args, std::string& sentence) {
             // Info.plist alone lets the folder pass as a backup, so the command gets as far as
             // looking for the database. write() gives the file's path, and its parent is the
             // backup folder.
             const fs::path dir = h.tmp.write("Backup/00008030-1/Info.plist", "<plist/>").parent_path();
             command = "open_source";
             args = {{"source", {{"kind", "iphone_backup"}, {"backup_dir", dir.native()}}}};
             sentence = "No messages database found at " + dir.string();
         },
         nullptr},
        {"a backup whose Messages database is damaged names the backup",
         [](testing::Harness& h, std::string& command, json::Value& args, std::string& sentence) {
             const fs::path dir = h.tmp / "Backup/00008030-2";
             h.tmp.write("Backup/00008030-2/Info.plist", "<plist/>");
             // The Messages database of a backup lies under a hashed name, in a folder called
             // after the first two characters. Five bytes are less than an SQLite header, so the
             // file is found but cannot be read as a database.
             h.tmp.write("Backup/00008030-2/3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28", "short");
             command = "open_source";
             args = {{"source", {{"kind", "iphone_backup"}, {"backup_dir", dir.native()}}}};
             sentence = "The Messages database in the iPhone backup " + dir.string() +
                        " is damaged or is not a database";
         },
         nullptr},
        {"a short text file chosen as Messages is not a database, like a long one",
         [](testing::Harness& h, std::string& command, json::Value& args, std::string& sentence) {
             // Five bytes are too few to hold even the mark an SQLite file starts with. A file
             // this short must get the same answer as any other text file.
             const fs::path file = h.tmp.write("notes.txt", "hello");
             command = "open_source";
             args = {{"source", {{"kind", "chat_db_file"}, {"path", file.native()}}}};
             sentence = file.string() + " is not a Messages, WhatsApp or call history database";
         },
         nullptr},
        {"a folder that is not a backup is named when asked to unlock it, not a file it lacks",
         [](testing::Harness& h, std::string& command, json::Value& args, std::string& sentence) {
             const fs::path dir = h.tmp / "Downloads";
             fs::create_directories(dir);
             command = "unlock_folder";
             // The answer is about the folder although a password came along, so the folder must
             // be judged before the password matters.
             args = {{"backupDir", dir.native()}, {"password", "secret"}};
             sentence = dir.string() +
                        " is not an iPhone backup folder. Choose the folder of one backup, the one that holds "
                        "Info.plist and Manifest.plist.";
         },
         nullptr},
        {"a pull of this computer's data in a locked store is out of reach, not gone",
         [](testing::Harness& h, std::string& command, json::Value& args, std::string& sentence) {
             // The image on disk with nothing at Unlocked is what a locked store looks like. The
             // folder asked for was never made, so the answer has to come from the state of the
             // lock and not from a failed search for the folder.
             fs::create_directories(h.desktop.root / "Protected.sparsebundle");
             command = "mac_open";
             args = {{"dir", (h.desktop.root / "Unlocked" / "MacPulls" / "2026-01-01 10.00.00").native()}};
             sentence = "Unlock first.";
         },
         nullptr},
        {"the size of a saved pull in a locked store is unknown, not 0",
         [](testing::Harness& h, std::string& command, json::Value& args, std::string& sentence) {
             // Measuring a folder that cannot be reached could pass for 0 bytes, so the lock is
             // set up here as in the row above.
             fs::create_directories(h.desktop.root / "Protected.sparsebundle");
             command = "backup_bytes";
             args = {{"dir", (h.desktop.root / "Unlocked" / "Vault" / "pulls" / "x").native()}};
             sentence = "Unlock first.";
         },
         nullptr},
        {"unlocking without the lock on says so and makes no mount point",
         [](testing::Harness&, std::string& command, json::Value& args, std::string& sentence) {
             // No image was made, so there is nothing to unlock. The loop below also checks that
             // the attempt left no Unlocked folder behind.
             command = "lock_unlock";
             args = {{"password", "correct horse"}};
             sentence = "The lock is not on.";
         },
         nullptr},
        {"an argument of a megabyte is quoted by its start only",
         [](testing::Harness&, std::string& command, json::Value& args, std::string& sentence) {
             command = "open_source";
             // 1 << 20 is 1,048,576 characters, of which the sentence shows 40 and an ellipsis.
             // The list of allowed kinds after it must still appear in full.
             args = {{"source", {{"kind", std::string(1 << 20, 'k')}, {"path", "/x"}}}};
             sentence = "invalid args `source` for command `open_source`: unknown variant `" + std::string(40, 'k') +
                        "\u2026`, expected one of `mac_library`, `chat_db_file`, `iphone_backup`, `whatsapp_backup`, "
                        "`whatsapp_file`, `call_history`, `iphone_calls`, `iphone_voicemail`";
         },
         nullptr},
        {"a long value of the wrong type is quoted by its start only",
         [](testing::Harness&, std::string& command, json::Value& args, std::string& sentence) {
             command = "remove_source";
             // Cut after 40 characters, each of two bytes here, never inside one.
             std::string value;
             // Makes 200,000 bytes. The first 40 characters are 80 bytes, hence substr(0, 80)
             // below; a cut at 40 bytes would show only 20 of them.
             for (int i = 0; i < 100'000; ++i) value += "\u00e9";
             args = {{"index", value}};
             sentence = "invalid args `index` for command `remove_source`: invalid type: string \"" +
                        value.substr(0, 80) + "\u2026\", expected usize";
         },
         nullptr},
        {"deleting a change log that is not there says it is gone",
         [](testing::Harness&, std::string& command, json::Value& args, std::string& sentence) {
             command = "change_log_delete";
             args = {{"scope", "mac"}, {"id", "x"}};
             sentence = "That change log is gone";
         },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh application for each row, so that a lock, a demo or a saved folder of one case
        // cannot change the answer of the next.
        testing::Harness h;
        std::string command, sentence;
        json::Value args;
        c.scene(h, command, args, sentence);
        // Needed because a fatal failure inside a scene leaves only that function. The mark stays
        // set for the whole test, so later rows are skipped after their scenes as well.
        if (::testing::Test::HasFatalFailure()) continue;
        // The fault starts only after the scene, which has to write its own files, and covers just
        // the one command.
        std::optional<WriteFault> fault;
        if (c.fault) fault.emplace(c.fault);
        EXPECT_EQ(h.call(command, args), "ERR " + sentence);
        // Ends the fault before the checks and before demo_exit, which may need to write.
        fault.reset();
        // Nothing half-made is left in the chosen folder.
        if (command == "run_export") {
            EXPECT_TRUE(fs::is_empty(h.tmp / "exports"));
        }
        if (command == "lock_unlock") {
            EXPECT_FALSE(fs::exists(h.desktop.root / "Unlocked"));
        }
        if (demo_on(h.state)) h.call("demo_exit");
    }
}

// A value the caller sent comes back in a sentence only by its start, with the marks that reverse
// text shown as escapes, so that neither a 100 KB value nor U+202E takes over the sentence around it.
TEST(ErrorSentences, EchoedValuesShowOnlyTheirStartAndNoDirectionMarks) {
    struct Value {
        std::string sent;
        std::string shown;
    };
    const Value values[] = {{std::string(100'000, 'z'), std::string(40, 'z') + "\u2026"},
                            {"evil\u202Etxt.exe", "evil\\u{202e}txt.exe"}};
    struct Case {
        const char* command;  // null: the value is the command's name
        // Gets the harness as well, because some rows must put a file or folder on disk, or start
        // the demo, before the arguments make sense.
        std::function<json::Value(const std::string& value, testing::Harness& h)> args;
        const char* sentence;  // with {} for the value as shown; null where only the echo is checked
    };
    // Puts the value in the last part of a path, for commands that take a folder or file.
    const auto path = [](const std::string& v) { return "/tmp/" + v; };
    const Case cases[] = {
        {nullptr, [](const std::string&, testing::Harness&) { return json::Value::object(); }, "Command {} not found"},
        {"activity_stats", [](const std::string& v, testing::Harness&) { return json::Value{{"zone", v}}; },
         "Unknown time zone: {}"},
        {"open_pull", [](const std::string& v, testing::Harness&) { return json::Value{{"id", v}}; }, "No saved pull called {}"},
        {"delete_pull", [](const std::string& v, testing::Harness&) { return json::Value{{"id", v}}; }, "No saved pull called {}"},
        {"start_backup",
         [](const std::string& v, testing::Harness&) { return json::Value{{"udid", "x"}, {"mode", v}, {"keep", false}}; },
         "invalid args `mode` for command `start_backup`: unknown variant `{}`, expected `messages_only` or `full`"},
        {"read_messages", [](const std::string& v, testing::Harness&) { return json::Value{{"chatIds", json::Value::array()}, {"ask", v}}; },
         "invalid args `ask` for command `read_messages`: invalid type: string \"{}\", expected struct ReadAsk"},
        {"mac_delete", [&](const std::string& v, testing::Harness&) { return json::Value{{"dir", path(v)}}; }, nullptr},
        {"unlock_folder", [&](const std::string& v, testing::Harness&) { return json::Value{{"backupDir", path(v)}, {"password", "p"}}; },
         nullptr},
        {"read_earlier", [&](const std::string& v, testing::Harness&) { return json::Value{{"folder", path(v)}}; }, nullptr},
        {"earlier_overlap",
         [&](const std::string& v, testing::Harness&) { return json::Value{{"folder", path(v)}, {"chatIds", json::Value::array()}}; },
         nullptr},
        {"open_source",
         [&](const std::string& v, testing::Harness&) { return json::Value{{"source", {{"kind", "chat_db_file"}, {"path", path(v)}}}}; },
         nullptr},
        // A source on disk whose name holds the value: a file that is no database, and a folder.
        {"open_source",
         [](const std::string& v, testing::Harness& h) {
             fs::create_directories(h.desktop.root);
             // The name of 100,000 characters is longer than file systems allow, so the stream
             // quietly fails to open and the command meets a path that does not exist. With the
             // short value the file is really there and is no database.
             std::ofstream(h.desktop.root / v) << "not a database";
             return json::Value{{"source", {{"kind", "chat_db_file"}, {"path", (h.desktop.root / v).native()}}}};
         },
         nullptr},
        {"open_source",
         [](const std::string& v, testing::Harness& h) {
             std::error_code ec;
             // Takes an error code so that the name which is too long does not throw out of the
             // set-up.
             fs::create_directories(h.desktop.root / v, ec);
             return json::Value{{"source", {{"kind", "chat_db_file"}, {"path", (h.desktop.root / v).native()}}}};
         },
         nullptr},
        {"run_export",
         [](const std::string& v, testing::Harness& h) {
             return json::Value{{"filter", json::Value::object()}, {"opts", json::Value::object()}, {"outDir", (h.desktop.root / v).native()}};
         },
         nullptr},
        {"run_export",
         [](const std::string& v, testing::Harness& h) { return demo_export(h, h.tmp / "exports", {v}); },
         "Unknown format {}"},
    };
    for (const auto& c : cases) {
        for (const auto& value : values) {
            testing::Harness h;
            const std::string command = c.command ? c.command : value.sent;
            // Labels the case with the shown form, so a failure report is not flooded by the long
            // value or turned around by the direction mark.
            SCOPED_TRACE(std::string(c.command ? c.command : "(a command name)") + " with " + value.shown);
            const json::Value answer = h.call(command, c.args(value.sent, h));
            // The harness gives a failed command back as a string starting with "ERR ". Anything
            // else ends the whole test, since the checks below need the text.
            ASSERT_TRUE(answer.is_string()) << answer;
            const std::string text = answer.get<std::string>();
            EXPECT_TRUE(text.starts_with("ERR ")) << text;
            EXPECT_EQ(text.find("\u202E"), std::string::npos) << text;
            // 40 is the most that may be echoed, so 41 in a row means the cut was missed. Only the
            // start of the text is printed on failure, as it may be huge.
            EXPECT_EQ(text.find(std::string(41, 'z')), std::string::npos) << text.substr(0, 300);
            if (c.sentence) {
                // The pattern comes from the table, so it can only be checked at run time. The
                // braces in the shown escape do no harm, because it is passed as an argument and
                // not as part of the pattern.
                EXPECT_EQ(text, "ERR " + fmt::format(fmt::runtime(c.sentence), value.shown));
            } else if (text.find("evil") != std::string::npos) {
                // These rows have no fixed sentence and may leave the value out. If its start does
                // appear, the direction mark must be there in its escaped form and not just
                // dropped.
                EXPECT_NE(text.find(value.shown), std::string::npos) << text;
            }
            // Holds for rows without a fixed sentence too, so a long value cannot slip in by
            // another route, such as a system error that quotes the path.
            EXPECT_LT(text.size(), 400u) << text.substr(0, 400);
        }
    }
}

}  // namespace
}  // namespace threadkeep
