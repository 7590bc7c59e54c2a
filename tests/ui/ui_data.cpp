// Writes the data the page tests load through the development bridge: the demo backups and a
// Messages library whose names and texts carry markup. Prints where they are, as JSON:
//   {"demo": {"today": "...", ...}, "hostile_library": "...", "home": "...", "group_library": "..."}
// The home folder holds this computer's Messages data, for the This Mac card.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "common/json.hpp"
#include "demo/demo.hpp"
#include "messages_db.hpp"

namespace fs = std::filesystem;

// Errors go to stderr, with status 2 for a wrong call and 1 when the demo can't be built, so
// stdout carries nothing but the JSON.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tk_ui_data FOLDER\n");
        return 2;
    }
    // Made absolute so that the printed paths hold for a reader in another working folder.
    const fs::path root = fs::absolute(argv[1]);
    auto demo = tk_core::demo::build(root / "demo");
    if (!demo) {
        std::fprintf(stderr, "%s\n", demo.error().message().c_str());
        return 1;
    }

    const fs::path library = root / "hostile";
    fs::create_directories(library);
    tk_test::MessagesDb db(library / "chat.db");
    const auto h = db.handle("<b>+15550100</b>");
    // The handle, the chat's identifier and its display name carry markup as well as the texts. A
    // payload that runs sets window.__pwned, so on a page that escapes them it stays undefined.
    const auto chat = db.chat("<i>chat</i>", {h}, {{"display_name", "<img src=x onerror=\"window.__pwned=1\">"}});
    const char* texts[] = {
        "<img src=x onerror=\"window.__pwned=1\">",
        "<script>window.__pwned=2</script>",
        "\"><svg onload=\"window.__pwned=3\">",
        "Tom & Jerry's <b>bold</b> plan",
    };
    long long date = 700'000'000;
    int n = 0;
    for (const char* text : texts) {
        // The braces are evaluated from left to right, so n has already gone up when is_from_me is
        // worked out: hostile-0 gets 1 % 2 = 1 and is from the user, hostile-1 gets 0.
        db.message(chat, {{"guid", "hostile-" + std::to_string(n++)}, {"text", text}, {"handle_id", h},
                          {"date", date}, {"is_from_me", n % 2}});
        date += 60;
    }

    const fs::path home = root / "home";
    // Creates Library/Messages on the way, which has to exist before chat.db is opened in it.
    fs::create_directories(home / "Library/Messages/Attachments/a");
    {
        tk_test::MessagesDb mac(home / "Library/Messages/chat.db");
        const auto ann = mac.handle("+15550111");
        const auto ben = mac.handle("ben@example.com");
        const auto c1 = mac.chat("+15550111", {ann});
        const auto c2 = mac.chat("ben@example.com", {ben});
        long long when = 720'000'000;
        // Messages 0, 3, 6 and 9 go to Ben's chat and the other eight to Ann's, an hour apart. Odd
        // ones are from the user but still carry the other person's handle: message 3 is the
        // user's, in Ben's chat.
        for (int i = 0; i < 12; ++i) {
            mac.message(i % 3 ? c1 : c2, {{"guid", "mac-" + std::to_string(i)}, {"text", "Message " + std::to_string(i)},
                                         {"handle_id", i % 3 ? ann : ben}, {"date", when}, {"is_from_me", i % 2}});
            when += 3600;
        }
    }
    // The file holds the word "picture", not image data, and no message written above refers to
    // it. The temporary stream closes it at the end of the statement.
    std::ofstream(home / "Library/Messages/Attachments/a/photo.jpg", std::ios::binary) << "picture";

    // Dana has a chat of her own with the user; Carol is only in the group chat with them both.
    const fs::path groups = root / "groups";
    fs::create_directories(groups);
    {
        tk_test::MessagesDb club_db(groups / "chat.db");
        const auto dana = club_db.handle("+15550121");
        const auto carol = club_db.handle("carol@example.com");
        const auto direct = club_db.chat("+15550121", {dana});
        const auto club = club_db.chat("chat900", {dana, carol}, {{"style", 43}, {"display_name", "Book club"}});
        club_db.message(direct, {{"guid", "grp-1"}, {"text", "See you there"}, {"handle_id", dana}, {"date", 730'000'000}});
        club_db.message(club, {{"guid", "grp-2"}, {"text", "Chapter three"}, {"handle_id", carol}, {"date", 730'003'600}});
        // The user's own message has handle 0, meaning no other person, unlike the sent messages
        // in the home library.
        club_db.message(club, {{"guid", "grp-3"}, {"text", "Agreed"}, {"handle_id", 0}, {"date", 730'007'200}, {"is_from_me", 1}});
    }

    tk_core::json::Value out = tk_core::json::Value::object();
    // Starts as an object so that "demo" is printed as {} even when no sample qualifies.
    tk_core::json::Value samples = tk_core::json::Value::object();
    for (const auto& sample : demo->samples) {
        // A sample is listed by the backup folder of its first source, and left out if that source
        // has none.
        if (auto dir = tk_core::library::backup_dir_of(sample.sources.at(0))) samples[sample.key] = dir->string();
    }
    out["demo"] = samples;
    out["hostile_library"] = library.string();
    out["home"] = home.string();
    out["group_library"] = groups.string();
    std::cout << out.dump() << std::endl;
    return 0;
}
