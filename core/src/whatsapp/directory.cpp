#include "whatsapp/directory.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/hashing.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "decoders/proto.hpp"

namespace tk_core::whatsapp {

namespace {

// Runs a two-column query, calling fn(first, second) for every row where both are well-formed
// UTF-8 text. A statement that cannot be prepared (a missing table) gives no rows; a table that
// breaks part way fails.
template <class F>
std::expected<void, library::Error> each_pair(sqlite::Connection& db, std::string_view sql, F&& fn) {
    auto st = db.prepare(sql);
    if (!st) return {};
    const auto end = st->for_each([&](const sqlite::Statement& row) {
        auto first = row.utf8_text(0);
        auto second = row.utf8_text(1);
        if (first && second) fn(std::move(*first), std::move(*second));
    });
    if (end == sqlite::Step::error) return std::unexpected(library::Error::from_database(st->error()));
    return {};
}

// The snapshot copy of a companion database; none when it cannot be opened.
std::optional<sqlite::Connection> open_copy(const std::optional<std::filesystem::path>& path) {
    if (!path) return std::nullopt;
    auto db = sqlite::Connection::open(*path, {.mode = sqlite::Mode::read_write, .no_mutex = true});
    if (!db) return std::nullopt;
    return std::move(*db);
}

// A control character of either block: U+0000 to U+001F, U+007F to U+009F (the latter two bytes
// in UTF-8, 0xC2 then 0x80 to 0x9F).
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return true;
    }
    return false;
}

// Bytes that are no text: a control byte other than tab and line breaks, or not UTF-8.
bool is_binary(std::string_view bytes) {
    const bool control = std::ranges::any_of(bytes, [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
    });
    return control || !utf8::is_valid(bytes);
}

// WhatsApp stores protocol-buffer bytes, base64-encoded, where a push name belongs
// ("COrlxKIGIABIAQ=="). Short texts and letters-only names that happen to be valid base64 almost
// never decode to bytes that also read whole as protocol-buffer fields.
bool is_encoded_message(std::string_view text) {
    if (text.size() < 8) return false;
    auto bytes = hashing::base64_decode(text);
    return bytes && is_binary(*bytes) && proto::fields(*bytes).has_value();
}

std::string ascii_digits(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c >= '0' && c <= '9') out.push_back(c);
    }
    return out;
}

}  // namespace

bool plausible_push_name(std::string_view name) {
    return utf8::is_valid(name) && !has_control(name) && !is_encoded_message(name);
}

std::string norm_lid(std::string_view id) {
    if (id.find('@') != std::string_view::npos) return std::string(id);
    return fmt::format("{}@lid", id);
}

std::expected<Directory, library::Error> Directory::load(const std::optional<std::filesystem::path>& contacts_v2,
                                                         const std::optional<std::filesystem::path>& lid_db,
                                                         sqlite::Connection& chat_storage) {
    Directory d;
    std::expected<void, library::Error> read;
    // Each read runs only while the ones before it succeeded.
    const auto then = [&](sqlite::Connection& db, std::string_view sql, auto&& fn) {
        if (read) read = each_pair(db, sql, fn);
    };
    if (auto db = open_copy(contacts_v2)) {
        then(*db,
             "select ZWHATSAPPID, ZFULLNAME from ZWAADDRESSBOOKCONTACT where ZWHATSAPPID is not null and "
             "ZFULLNAME != ''",
             [&](std::string id, std::string name) { d.contact_names.try_emplace(std::move(id), std::move(name)); });
        then(*db, "select ZLID, ZFULLNAME from ZWAADDRESSBOOKCONTACT where ZLID is not null and ZFULLNAME != ''",
             [&](std::string lid, std::string name) { d.contact_names.try_emplace(norm_lid(lid), std::move(name)); });
    }
    if (auto db = open_copy(lid_db)) {
        then(*db, "select ZIDENTIFIER, ZPHONENUMBER from ZWAZACCOUNT where ZPHONENUMBER is not null",
             [&](std::string id, std::string number) {
                 auto digits = ascii_digits(number);
                 if (!digits.empty()) d.lid_phones.insert_or_assign(norm_lid(id), "+" + digits);
             });
        then(*db, "select ZIDENTIFIER, ZDISPLAYNAME from ZWAZACCOUNT where ZDISPLAYNAME != ''",
             [&](std::string id, std::string name) { d.lid_names.insert_or_assign(norm_lid(id), std::move(name)); });
    }
    then(chat_storage, "select ZJID, ZPUSHNAME from ZWAPROFILEPUSHNAME where ZPUSHNAME != ''",
         [&](std::string id, std::string name) {
             if (plausible_push_name(name)) d.push_names.insert_or_assign(std::move(id), std::move(name));
         });
    if (!read) return std::unexpected(read.error());
    return d;
}

std::string Directory::handle_of(std::string_view id) const {
    const auto at = id.find('@');
    if (at == std::string_view::npos) return std::string(id);
    const auto user = id.substr(0, at);
    const auto domain = id.substr(at + 1);
    if (domain == user_domain) return fmt::format("+{}", user);
    if (domain == "lid") {
        if (auto it = lid_phones.find(id); it != lid_phones.end()) return it->second;
    }
    return std::string(id);
}

Resolved Directory::resolve(std::string_view id, std::optional<std::string_view> member_name,
                            std::optional<std::string_view> push_name, const contacts::Contacts& contacts) const {
    Resolved r{handle_of(id), {}, NameMatch::Identifier};
    auto answer = [&](std::string name, NameMatch m) {
        r.name = std::move(name);
        r.matched = m;
        return std::move(r);
    };
    if (r.handle.starts_with('+')) {
        if (auto name = contacts.lookup_detail(r.handle).first) return answer(std::move(*name), NameMatch::AddressBook);
    }
    if (auto it = contact_names.find(id); it != contact_names.end()) return answer(it->second, NameMatch::WhatsAppContact);
    if (auto it = lid_names.find(id); it != lid_names.end()) return answer(it->second, NameMatch::AccountName);
    // Names from neither an address book nor the account table carry a leading "~".
    auto chosen = [](std::optional<std::string_view> given) -> std::optional<std::string_view> {
        if (!given) return std::nullopt;
        auto trimmed = text::trim_white_space(*given);
        if (trimmed.empty()) return std::nullopt;
        return trimmed;
    };
    if (auto name = chosen(member_name)) return answer(fmt::format("~{}", *name), NameMatch::MemberName);
    if (auto name = chosen(push_name); name && plausible_push_name(*name)) {
        return answer(fmt::format("~{}", *name), NameMatch::PushName);
    }
    if (auto it = push_names.find(id); it != push_names.end()) return answer("~" + it->second, NameMatch::PushName);
    return answer(r.handle, NameMatch::Identifier);
}

}  // namespace tk_core::whatsapp
