/*
 * Checks SHA-1, SHA-256, hex and Base64 against published vectors, and file digests against known
 * values or the digest of the same bytes in memory. SHA-256 is reached by one call, by update and
 * finish, and by streaming a file, and these must agree. sha256_path also returns the number of
 * bytes read and gives its digest as hex text, while sha256_file returns raw bytes.
 */
#include "common/hashing.hpp"

#include <gtest/gtest.h>

#include "denied_files.hpp"
#include "temp_dir.hpp"

namespace tk_core::hashing {
namespace {

namespace fs = std::filesystem;

// FIPS 180 example messages.
const std::string abc = "abc";
// 56 bytes long. SHA padding needs at least 9 more, which makes 65 and spills into a second
// 64-byte block.
const std::string two_block = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(Hashing, Sha1KnownVectors) {
    EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1_hex(abc), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1_hex(two_block), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

TEST(Hashing, Sha256KnownVectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(two_block), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Hashing, WholeFilesAreStreamedAcrossChunks) {
    tk_test::TempDir dir;
    // One million 'a': spans many read chunks.
    auto p = dir.write("million", std::string(1'000'000, 'a'));
    auto s256 = sha256_file(p);
    ASSERT_TRUE(s256);
    EXPECT_EQ(hex(*s256), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    auto s1 = sha1_file(p);
    ASSERT_TRUE(s1);
    EXPECT_EQ(hex(*s1), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");

    // With the size counted as read.
    EXPECT_EQ(sha256_path(p), (FileDigest{1'000'000, hex(*s256)}));
    EXPECT_EQ(sha256_path(dir.write("empty", "")),
              (FileDigest{0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}));
    // Across several 1 MiB read buffers.
    auto big = dir.write("big", std::string(3'000'001, 'b'));
    // 3,000,001 bytes fill two buffers of 1,048,576 and leave 902,849, so the last read is a
    // partial one.
    auto d = sha256_path(big);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes, 3'000'001u);
    EXPECT_EQ(d->sha256, sha256_hex(std::string(3'000'001, 'b')));
}

TEST(Hashing, IncrementalMatchesOneShot) {
    Sha256 h;
    // The cut after 20 bytes falls inside a 64-byte block, so the unfinished block has to carry
    // over to the next update.
    h.update("abcdbcdecdefdefgefgh");
    h.update("fghighijhijkijkljklmklmnlmnomnopnopq");
    EXPECT_EQ(hex(h.finish()), sha256_hex(two_block));
}

TEST(Hashing, FileErrorsAreReported) {
    tk_test::TempDir dir;
    auto p = dir.write("f", "x");
    fs::create_symlink(p, dir / "link");
    ASSERT_FALSE(sha256_file(dir / "nope"));
    EXPECT_EQ(sha256_file(dir / "nope").error().code, std::errc::no_such_file_or_directory);
    EXPECT_EQ(sha256_path(dir / "nope").error().code, std::errc::no_such_file_or_directory);
    ASSERT_FALSE(sha256_path(dir / "link"));  // never through a link
    EXPECT_EQ(sha256_path(dir / "link").error().code, FileRefusal::link);

    // Denies the whole temporary folder from here on, so the checks for a missing file and a link
    // have to come first.
    tk_test::DeniedFiles denied(dir.path());
    ASSERT_FALSE(sha256_file(p));
    EXPECT_EQ(sha256_file(p).error().code, std::errc::permission_denied);
    EXPECT_EQ(sha256_path(p).error().code, std::errc::permission_denied);
}

// The explicit length keeps the leading zero byte, which must still give two digits.
TEST(Hashing, HexIsLowerCase) { EXPECT_EQ(hex(std::string("\x00\xab\xff\x10", 4)), "00abff10"); }

TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64_encode(plain), encoded);
        EXPECT_EQ(base64_decode(encoded), plain);
    }
    // Covers each byte value once, including zero and those above 127. As 256 is 85 groups of
    // three and one byte over, the encoded text also ends in padding.
    std::string all;
    for (int i = 0; i < 256; ++i) all += char(i);
    EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64, RefusesMalformedText) {
    // "Zh==" differs from "Zg==" only in bits that decoding drops, so accepting it would give the
    // byte "f" two spellings. The others have missing or misplaced padding, white space or a
    // character outside the alphabet.
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9v\n", "Zm 9v", "Zm9*", "=Zm9"}) {
        EXPECT_FALSE(base64_decode(bad)) << bad;
    }
}

}  // namespace
}  // namespace tk_core::hashing
