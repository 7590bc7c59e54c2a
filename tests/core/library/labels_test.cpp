/*
 * Checks the label shown for each kind of source, by comparing source_label with a table of
 * expected texts. The label depends on the source type, the device model and where the file lies,
 * so the test first prepares a pull folder and a home folder.
 */
#include "library/labels.hpp"

#include <gtest/gtest.h>

#include "macpull/record.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tk_core;
using namespace tk_core::library;

TEST(SourceLabel, EveryKind) {
    tk_test::TempDir tmp;
    // The home folder is redirected so that live_calls counts as this computer's own call history,
    // unlike the same file name under /x.
    tk_test::ScopedEnv home("TK_TEST_HOME", (tmp / "home").string());
    macpull::MacPull pull;
    // A record with default values is enough to make p1 a pull folder, and files beside it are
    // labelled as this computer's.
    tmp.write("MacPulls/p1/mac-pull.json", macpull::record_text(pull));
    const fs::path pulled = tmp / "MacPulls/p1";
    const fs::path live_calls = tmp / "home/Library/Application Support/CallHistoryDB/CallHistory.storedata";
    DeviceInfo se;
    // The label drops the part in brackets, giving iPhone SE; a model without brackets is shown
    // whole.
    se.model = "iPhone SE (3rd generation)";
    DeviceInfo bare;
    bare.model = "iPhone14,6";

    struct Case {
        Source source;
        std::string label;
    };
    // The byte FF is not valid UTF-8, so the label shows the replacement character, EF BF BD, in
    // its place.
    const Case cases[] = {
        {MacLibrary{"/x/Messages"}, "This computer's Messages"},
        {ChatDbFile{"/x/old chat.db"}, "Messages file old chat.db"},
        {ChatDbFile{"/x/\xff.db"}, "Messages file \xef\xbf\xbd.db"},
        {ChatDbFile{pulled / "chat.db"}, "Messages · this computer"},
        {IphoneBackup{"/b", se}, "Messages · iPhone · iPhone SE"},
        {IphoneBackup{"/b", bare}, "Messages · iPhone · iPhone14,6"},
        {IphoneBackup{"/b", DeviceInfo{}}, "Messages · iPhone"},
        {IphoneBackup{"/b", std::nullopt}, "Messages · iPhone"},
        {WhatsappBackup{"/b", se}, "WhatsApp · iPhone · iPhone SE"},
        {WhatsappFile{"/x/ChatStorage.sqlite"}, "WhatsApp · copied database, may be partial"},
        {WhatsappFile{pulled / "ChatStorage.sqlite"}, "WhatsApp · this computer, may be partial"},
        {CallHistory{"/x/CallHistory.storedata"}, "Calls · call history file"},
        {CallHistory{pulled / "CallHistory.storedata"}, "Calls · this computer"},
        {CallHistory{live_calls}, "Calls · this computer"},
        {IphoneCalls{"/b", se}, "Calls · iPhone · iPhone SE"},
        {IphoneVoicemail{"/b", std::nullopt}, "Voicemail · iPhone"},
    };
    for (const Case& c : cases) EXPECT_EQ(library::source_label(c.source), c.label) << kind_tag(c.source);
}

}  // namespace
