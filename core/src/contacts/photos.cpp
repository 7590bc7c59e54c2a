// Card thumbnails of the Mac's address books, and their data URLs.
#include <fmt/format.h>

#include <algorithm>

#include "common/files.hpp"
#include "common/hashing.hpp"
#include "contacts/contacts.hpp"
#include "contacts/mac_book.hpp"

namespace tk_core::contacts {

namespace fs = std::filesystem;

namespace {

constexpr char tag_inline = 1;
constexpr char tag_external = 2;

std::string photo_query(const detail::MacValueTable& t) {
    return fmt::format(
        "select v.{0}, r.ZTHUMBNAILIMAGEDATA from {1} v join ZABCDRECORD r on r.Z_PK = v.ZOWNER "
        "where v.{0} is not null and r.ZTHUMBNAILIMAGEDATA is not null",
        t.column, t.table);
}

// The MIME type of an image by its leading bytes; none for other data.
std::optional<std::string_view> image_type(std::string_view bytes) {
    using namespace std::string_view_literals;
    if (bytes.starts_with("\xFF\xD8\xFF"sv)) return "image/jpeg";
    if (bytes.starts_with("\x89PNG"sv)) return "image/png";
    if (bytes.starts_with("MM\x00\x2A"sv) || bytes.starts_with("II\x2A\x00"sv)) return "image/tiff";
    return std::nullopt;
}

// An external thumbnail's file name: hex digits and hyphens only, so it always
// names a file directly inside the external-data folder.
bool is_external_name(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    });
}

// Keeps the first image of a key; a different one later marks the key as conflicting.
void add_photo(PhotoMap& photos, std::string k, std::string image, std::vector<std::string>& conflicts) {
    if (k.empty()) return;
    auto [it, inserted] = photos.try_emplace(std::move(k), std::move(image));
    if (!inserted && it->second != image) conflicts.push_back(it->first);
}

// The image a thumbnail blob stands for: inline bytes, or a file beside the database.
std::optional<std::string> thumbnail_image(std::string_view blob, const fs::path& database) {
    if (blob.empty()) return std::nullopt;
    std::string_view rest = blob.substr(1);
    if (blob.front() == tag_inline) {
        if (rest.empty()) return std::nullopt;
        return std::string(rest);
    }
    if (blob.front() != tag_external) return std::nullopt;
    while (!rest.empty() && rest.back() == '\0') rest.remove_suffix(1);
    if (!is_external_name(rest)) return std::nullopt;
    auto bytes = files::read_file(database.parent_path() / ".AddressBook-v22_SUPPORT" / "_EXTERNAL_DATA" / rest);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// The thumbnails of one database; a key seen with different images is noted as conflicting.
std::expected<PhotoMap, library::Error> read_book_photos(const fs::path& database, std::vector<std::string>& conflicts) {
    PhotoMap photos;
    auto read = detail::for_each_mac_value_row(database, photo_query, [&](const sqlite::Statement& row) {
        auto value = row.utf8_text(0);
        auto blob = row.blob(1);
        if (!value || !blob) return;
        auto image = thumbnail_image(*blob, database);
        if (!image || !image_type(*image)) return;
        add_photo(photos, key(*value), std::move(*image), conflicts);
    });
    if (!read) return std::unexpected(read.error());
    return photos;
}

}  // namespace

PhotoMap mac_photos(const fs::path& folder) {
    PhotoMap photos;
    std::vector<std::string> conflicts;
    for (const auto& database : find_files(folder, detail::mac_search_depth)) {
        // A book that breaks part way gives none of its photos: the cards past the break could
        // disagree with those before it. The other books still give theirs.
        std::vector<std::string> own_conflicts;
        auto book = read_book_photos(database, own_conflicts);
        if (!book) continue;
        conflicts.insert(conflicts.end(), own_conflicts.begin(), own_conflicts.end());
        for (auto& [k, image] : *book) add_photo(photos, k, std::move(image), conflicts);
    }
    // A key keeps a photo only when all its thumbnails agree.
    for (const auto& k : conflicts) photos.erase(k);
    return photos;
}

std::optional<std::string> data_url(std::string_view image) {
    auto type = image_type(image);
    if (!type) return std::nullopt;
    return fmt::format("data:{};base64,{}", *type, hashing::base64_encode(image));
}

}  // namespace tk_core::contacts
