/*
 * Turns a list of messages into activity figures: counts by month and app, hour, weekday and year,
 * top words and emoji, busiest day, longest streak and who starts conversations. `activity` walks
 * the messages once, shifts each date to local time, and feeds the texts to a word splitter and an
 * emoji counter that add to shared tallies. Conversation starts are counted on the way, with a
 * second walk only for chats met out of date order. The tallies are then sorted, cut to their top
 * entries and made ready for JSON. Undated messages count nowhere; those of another kind than
 * `message` count only by month, day and reaction.
 */
#include "queries/activity.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

#include <unicode/utf8.h>

#include "common/graphemes.hpp"
#include "common/text.hpp"
#include "foundation/changelog.hpp"
#include "foundation/model.hpp"

namespace tk_core::api {

namespace {

constexpr std::int64_t day_seconds = 86'400;
// Six hours of quiet, in seconds. A message that comes exactly this long after the previous one
// already starts a new conversation.
constexpr std::int64_t start_gap = 21'600;
constexpr std::size_t top_words = 20;
constexpr std::size_t top_emoji = 10;

// A raw date of zero in Apple's count falls exactly on its epoch, so that one instant is taken to
// mean that there is no date.
bool undated(const time::UtcTime& t) { return t.unix_seconds() == time::apple_epoch_unix; }

// Rounds down where C++ division rounds towards zero: floor_div(-1, 86400) is -1, not 0. Without
// this, times before 1970 would land in the wrong day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Wall-clock seconds in the zone; the zone is looked up again only when the offset may change.
class LocalClock {
public:
    explicit LocalClock(const platform::Zone& zone) : zone_(zone) {}
    // The result is no longer a Unix time but one shifted by the offset, so plain division gives
    // the local day. With an offset of 3,600, 84,600 (23:30 UTC) becomes 88,200: day 1, and 1,800
    // seconds into it, so hour 0.
    std::int64_t seconds(const time::UtcTime& t) {
        if (!period_.holds(t.unix_seconds())) period_ = zone_.period_at(t);
        return t.unix_seconds() + period_.offset;
    }

private:
    // Only a reference, so the zone must outlive the clock.
    const platform::Zone& zone_;
    platform::Zone::Period period_{0, 1, 0};  // holds nothing
};

// "%Y-%m-%d" or "%Y-%m" of a day counted from 1970-01-01.
std::string day_label(std::int64_t day, std::string_view pattern) {
    const auto t = time::UtcTime::from_unix(day * day_seconds);
    // Empty when the day lies outside what UtcTime can hold.
    return t ? t->format(pattern) : std::string();
}

// The apps in the byte order of their names, the order of a month's `by_app`.
constexpr std::array<std::string_view, 4> apps_sorted = {"Calls", "Messages", "Voicemail", "WhatsApp"};

std::size_t app_slot(std::string_view service) {
    const auto app = model::app_of(service);
    // A name that is not in the list gives index 4, and 4 % 4 = 0 keeps the slot inside the array.
    return static_cast<std::size_t>(std::ranges::find(apps_sorted, app) - apps_sorted.begin()) % apps_sorted.size();
}

// Lets the maps and sets below be searched with a string_view without first building a
// std::string.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// An entry works only in the form the splitter hands out: lower case, a straight apostrophe, at
// least 3 characters and no apostrophe at either end. The views point at literals, so they stay
// valid.
const std::unordered_set<std::string_view, StringHash, std::equal_to<>>& stop_words() {
    static const std::unordered_set<std::string_view, StringHash, std::equal_to<>> words = {
        "about", "after", "again", "all", "also", "always", "and", "any", "are", "aren't", "because", "been",
        "before", "being", "both", "but", "came", "can", "can't", "cant", "come", "could", "couldn't", "did",
        "didn't", "didnt", "does", "doesn't", "doesnt", "doing", "don't", "dont", "down", "each", "even", "for",
        "from", "get", "gets", "getting", "going", "gonna", "got", "had", "has", "hasn't", "have", "haven't",
        "having", "he'd", "he'll", "he's", "her", "here", "here's", "hers", "him", "his", "how", "how's", "i'd",
        "i'll", "i'm", "i've", "ill", "isn't", "it'd", "it'll", "it's", "its", "ive", "just", "know", "let",
        "let's", "like", "made", "make", "many", "may", "maybe", "might", "more", "most", "much", "must", "not",
        "now", "off", "one", "only", "our", "out", "over", "own", "really", "said", "same", "say", "see", "she",
        "she'd", "she'll", "she's", "should", "shouldn't", "some", "still", "such", "take", "than", "that",
        "that'll", "that's", "thats", "the", "their", "them", "then", "there", "there's", "these", "they",
        "they'd", "they'll", "they're", "they've", "think", "this", "those", "too", "two", "under", "very",
        "want", "was", "wasn't", "way", "we'd", "we'll", "we're", "we've", "well", "went", "were", "weren't",
        "what", "what's", "when", "where", "where's", "which", "while", "who", "who's", "why", "will", "with",
        "won't", "would", "wouldn't", "yes", "yeah", "yet", "you", "you'd", "you'll", "you're", "you've", "your",
        "yours"};
    return words;
}

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The code point at byte i (advancing i); -1 for an ill-formed sequence.
UChar32 next(std::string_view s, std::int32_t& i) {
    UChar32 c = 0;
    // The macro reads the byte at i before it checks the length, so i must be below the size.
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, static_cast<std::int32_t>(s.size()), c);
    return c;
}

// Hands a piece of a lower-cased token to the sink when it can be a word: apostrophes at its ends
// dropped, at least 3 characters, no digit.
template <class Sink>
void add_word(std::string_view word, Sink& sink) {
    while (!word.empty() && word.front() == '\'') word.remove_prefix(1);
    while (!word.empty() && word.back() == '\'') word.remove_suffix(1);
    if (word.size() < 3) return;  // fewer than 3 bytes is fewer than 3 characters
    std::size_t chars = 0;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(word.size());) {
        const auto byte = static_cast<unsigned char>(word[static_cast<std::size_t>(i)]);
        if (byte < 0x80) {
            if (byte >= '0' && byte <= '9') return;  // the only numeric ASCII characters
            ++i;
        } else if (const auto c = next(word, i); c >= 0 && text::is_numeric(static_cast<char32_t>(c))) {
            return;
        }
        ++chars;
    }
    // Counts characters, not bytes: "né" has 3 bytes and passes the first check but is only 2
    // characters, while "été" with its 5 bytes is 3 and goes through.
    if (chars < 3) return;
    sink(word);
}

bool skipped_token(std::string_view token) {
    return token.find("://") != std::string_view::npos || token.starts_with("www.") ||
           token.find('@') != std::string_view::npos;
}

// What an ASCII byte is to the word splitter.
enum class AsciiClass : std::uint8_t { space, letter, digit, apostrophe, marker, other };

constexpr std::array<AsciiClass, 128> ascii_classes = [] {
    std::array<AsciiClass, 128> t{};
    // A new array is filled with the first enumerator, `space`, so the default has to be set
    // before the classes.
    for (auto& c : t) c = AsciiClass::other;
    for (int c = '\t'; c <= '\r'; ++c) t[static_cast<std::size_t>(c)] = AsciiClass::space;
    t[' '] = AsciiClass::space;
    for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = AsciiClass::letter;
    for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = AsciiClass::letter;
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = AsciiClass::digit;
    t['\''] = AsciiClass::apostrophe;
    t['@'] = t[':'] = t['.'] = AsciiClass::marker;  // what a link or an address needs
    return t;
}();

// The mask only keeps the index inside the table. For a byte of 0x80 or more the class would be
// wrong, which is why callers test for ASCII first.
AsciiClass ascii_class(char c) { return ascii_classes[static_cast<unsigned char>(c) & 0x7F]; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// An ASCII piece without digits, of 3 characters or more once its apostrophes at the ends are
// dropped, is a word.
template <class Sink>
void add_ascii_word(std::string_view word, Sink& sink) {
    while (!word.empty() && word.front() == '\'') word.remove_prefix(1);
    while (!word.empty() && word.back() == '\'') word.remove_suffix(1);
    // In ASCII a byte is a character, so the size is enough. Pieces with digits have already been
    // left out by each_ascii_word.
    if (word.size() >= 3) sink(word);
}

// What the word splitter reuses from one text to the next.
struct WordScratch {
    std::string lowered;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;  // begin, end in `lowered`
};

// The words of an ASCII text in one walk: each byte is lower-cased and classed once; the pieces of
// a token (runs of letters, digits and apostrophes between ASCII spaces) wait until the token's
// end shows that it is no link or address.
template <class Sink>
void each_ascii_word(std::string_view text, Sink& sink, WordScratch& scratch) {
    auto& lowered = scratch.lowered;
    auto& pieces = scratch.pieces;
    // As long as the text, so an offset in one is an offset in the other. The bytes at spaces may
    // be left over from an earlier text; no token covers them.
    lowered.resize(text.size());
    pieces.clear();
    std::size_t token = 0;
    std::size_t piece = 0;
    bool in_token = false;
    bool in_piece = false;
    bool digit = false;
    bool marked = false;
    const auto end_piece = [&](std::size_t at) {
        // A first sieve on the raw length. "'ab'" passes here with 4 bytes, and add_ascii_word
        // drops it once the apostrophes are gone.
        if (in_piece && at - piece >= 3 && !digit) pieces.emplace_back(piece, at);
        in_piece = false;
        digit = false;
    };
    const auto end_token = [&](std::size_t at) {
        // Closes the last piece first, so that it is in the list before the token is judged.
        end_piece(at);
        // Each pattern of skipped_token contains a marker, so a token without one needs no search.
        // "foo.bar" is marked but matches no pattern, and gives "foo" and "bar".
        if (!(marked && skipped_token(std::string_view(lowered).substr(token, at - token))))
            for (const auto& [begin, end] : pieces) add_ascii_word(std::string_view(lowered).substr(begin, end - begin), sink);
        pieces.clear();
        in_token = false;
        marked = false;
    };
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const char c = text[i];
        const auto k = ascii_class(c);
        if (k == AsciiClass::space) {
            if (in_token) end_token(i);
            ++i;
            continue;
        }
        if (!in_token) {
            in_token = true;
            token = i;
        }
        if (k == AsciiClass::letter || k == AsciiClass::apostrophe || k == AsciiClass::digit) {
            if (!in_piece) {
                in_piece = true;
                piece = i;
            }
            // One digit spoils the whole piece: "b4by" gives no word, not "by" or "b".
            digit = digit || k == AsciiClass::digit;
            lowered[i] = ascii_lower(c);
            // The letters that follow, lower-cased by setting the bit that tells a-z from A-Z.
            for (++i; i < n && ascii_class(text[i]) == AsciiClass::letter; ++i) lowered[i] = static_cast<char>(text[i] | 0x20);
            // `in_piece` stays set, so a digit or apostrophe after the letters continues the same
            // piece and "don't" is not split.
            continue;
        }
        lowered[i] = c;
        marked = marked || k == AsciiClass::marker;
        // Punctuation ends the piece but not the token, which runs on to the next space.
        end_piece(i);
        ++i;
    }
    // A text that does not end in a space still has its last token open.
    if (in_token) end_token(text.size());
}

template <class Sink>
void count_token(std::string_view token, Sink& sink, WordScratch& scratch) {
    // One accented word makes the whole text take the slow path; its ASCII tokens come back to the
    // fast one here.
    if (text::is_ascii(token)) return each_ascii_word(token, sink, scratch);
    const std::string lowered = text::to_lower(token);
    std::string t;
    t.reserve(lowered.size());
    constexpr std::string_view right_quote = "\u2019";
    for (std::size_t i = 0; i < lowered.size();) {
        // The typographic apostrophe becomes a straight one, so both spellings of "don't" count as
        // one word and both match the stop list.
        if (std::string_view(lowered).substr(i, right_quote.size()) == right_quote) {
            t += '\'';
            i += right_quote.size();
        } else {
            t += lowered[i++];
        }
    }
    if (skipped_token(t)) return;
    std::int32_t begin = 0;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(t.size());) {
        const std::int32_t here = i;
        const auto c = next(t, i);
        // An ill-formed sequence gives -1 and splits like punctuation. Digits are kept inside the
        // piece so that add_word sees them and drops all of it.
        const bool keeps = c == '\'' || (c >= 0 && (text::is_alphabetic(static_cast<char32_t>(c)) ||
                                                    text::is_numeric(static_cast<char32_t>(c))));
        if (keeps) continue;
        if (here > begin) add_word(std::string_view(t).substr(begin, here - begin), sink);
        // `i` is already past the splitting character, so the next piece starts after it.
        begin = i;
    }
    if (static_cast<std::int32_t>(t.size()) > begin) add_word(std::string_view(t).substr(begin), sink);
}

// The words of a text, lower-cased and split as `count_words` says, each handed to the sink.
template <class Sink>
void each_word(std::string_view text, Sink& sink, WordScratch& scratch) {
    if (text::is_ascii(text)) return each_ascii_word(text, sink, scratch);
    std::size_t begin = 0;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(text.size());) {
        const std::int32_t here = i;
        const auto byte = static_cast<unsigned char>(text[static_cast<std::size_t>(i)]);
        bool space = false;
        if (byte < 0x80) {
            space = is_ascii_space(byte);
            ++i;
        } else {
            const auto c = next(text, i);
            // Spaces outside ASCII split too; an ill-formed sequence does not, and is left for
            // count_token to deal with.
            space = c >= 0 && text::is_white_space(static_cast<char32_t>(c));
        }
        if (!space) continue;
        if (static_cast<std::size_t>(here) > begin) count_token(text.substr(begin, static_cast<std::size_t>(here) - begin), sink, scratch);
        begin = static_cast<std::size_t>(i);
    }
    // The last token has no space after it.
    if (text.size() > begin) count_token(text.substr(begin), sink, scratch);
}

// The word counts of many texts in one flat open-addressed table, the stop words entered at the
// start and never counted: a word already seen costs one hash and one compare, no allocation.
class WordTable {
public:
    WordTable() {
        // The size must be a power of two, because `hash & mask` picks the slot; grow keeps it so
        // by doubling.
        slots_.resize(1024);
        for (const auto w : stop_words()) find_or_add(w).stop = true;
    }

    // Makes the table a sink for the splitters. A stop word's slot is counted up like any other,
    // so no test is needed here; `counted` leaves those slots out.
    void operator()(std::string_view word) { ++find_or_add(word).count; }

    // The words come in slot order, which means nothing; the caller has to sort them.
    std::vector<WordCount> counted() const {
        std::vector<WordCount> out;
        for (const auto& s : slots_)
            if (s.count > 0 && !s.stop) out.push_back({arena_.substr(s.offset, s.size), s.count});
        return out;
    }

private:
    struct Slot {
        // Kept so that grow need not hash again, and so that most unequal words are told apart
        // without reading the arena.
        std::uint64_t hash = 0;
        std::uint64_t head = 0;  // the first 8 bytes, zero-padded
        // A position and not a pointer, since the arena's bytes may move when it grows.
        std::size_t offset = 0;
        std::size_t size = 0;  // 0: empty (words have 3 bytes or more)
        std::uint64_t count = 0;
        bool stop = false;
    };

    static std::uint64_t mix(std::uint64_t h) {
        // The slot comes from the low bits only, so the high bits are folded down into them,
        // before and after the multiplication.
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDULL;
        return h ^ (h >> 33);
    }

    template <class T>
    static std::uint64_t load(const char* p) {
        T v;
        // memcpy, because a word may start at an address not aligned for T.
        std::memcpy(&v, p, sizeof v);
        return v;
    }

    // The first 8 bytes as one number, zero-padded: fixed-size reads that overlap, so that no
    // byte-by-byte copy stalls the read that follows it.
    static std::uint64_t head_of(std::string_view w) {
        const char* p = w.data();
        const std::size_t n = w.size();
        if (n >= 8) return load<std::uint64_t>(p);
        // Takes the first and the last 4 bytes; where they overlap, both put the same byte in the
        // same place. For "hello" in little-endian order, "hell" fills bytes 0 to 3 and "ello",
        // shifted by 8 bits, bytes 1 to 4. `load` returns 64 bits, so the shift loses nothing.
        if (n >= 4) return load<std::uint32_t>(p) | load<std::uint32_t>(p + n - 4) << (8 * (n - 4));
        if (n >= 2) return load<std::uint16_t>(p) | load<std::uint16_t>(p + n - 2) << (8 * (n - 2));
        return n == 1 ? load<std::uint8_t>(p) : 0;
    }

    static std::uint64_t hash(std::string_view w, std::uint64_t head) {
        std::uint64_t h = head ^ (w.size() * 0x9E3779B97F4A7C15ULL);
        // The rest of the word goes in 8 bytes at a time, the last piece zero-padded. For a word
        // of 13 bytes that is one more round with 5 bytes.
        for (std::size_t i = 8; i < w.size(); i += 8) h = mix(h) ^ head_of(w.substr(i));
        return mix(h);
    }

    // Returns the word's slot, entering the word with count 0 if it is new. The reference holds
    // only until the next call, which may grow the table.
    Slot& find_or_add(std::string_view word) {
        const auto head = head_of(word);
        const auto h = hash(word, head);
        const std::size_t mask = slots_.size() - 1;
        // Walks on from the hash's own slot, back to the start at the end of the table. An empty
        // slot proves the word is new, and there is one to find since at most half the slots are
        // used.
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (s.size == 0) {
                // With 1,024 slots the 512th word still fits (2 * 512 = 1,024) and the 513th makes
                // the table double. The places change with the mask, so the search starts again;
                // the larger table has room, so this happens once.
                if (2 * (used_ + 1) > slots_.size()) {
                    grow();
                    return find_or_add(word);
                }
                // The offset is the arena's size before the word is appended, so the slot must be
                // filled first.
                s = Slot{h, head, arena_.size(), word.size(), 0, false};
                arena_.append(word);
                ++used_;
                return s;
            }
            // A word of up to 8 bytes is fully told by its head and size. Only a longer one has
            // its remaining bytes compared in the arena.
            if (s.hash == h && s.head == head && s.size == word.size() &&
                (word.size() <= 8 || std::string_view(arena_).substr(s.offset + 8, s.size - 8) == word.substr(8)))
                return s;
        }
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const auto& s : old) {
            if (s.size == 0) continue;
            // The old words all differ, so only a free slot is looked for and nothing is compared.
            // The arena and its offsets stay as they are.
            std::size_t i = s.hash & mask;
            while (slots_[i].size != 0) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }

    std::vector<Slot> slots_;
    std::string arena_;
    std::size_t used_ = 0;
};
constexpr char32_t vs15 = 0xFE0E;
constexpr char32_t vs16 = 0xFE0F;
constexpr char32_t keycap = 0x20E3;

// The characters below U+1F000 whose Emoji_Presentation is Yes.
bool presents_as_emoji(char32_t c) {
    static constexpr std::pair<char32_t, char32_t> ranges[] = {
        {0x231A, 0x231B}, {0x23E9, 0x23EC}, {0x23F0, 0x23F0}, {0x23F3, 0x23F3}, {0x25FD, 0x25FE},
        {0x2614, 0x2615}, {0x2648, 0x2653}, {0x267F, 0x267F}, {0x2693, 0x2693}, {0x26A1, 0x26A1},
        {0x26AA, 0x26AB}, {0x26BD, 0x26BE}, {0x26C4, 0x26C5}, {0x26CE, 0x26CE}, {0x26D4, 0x26D4},
        {0x26EA, 0x26EA}, {0x26F2, 0x26F3}, {0x26F5, 0x26F5}, {0x26FA, 0x26FA}, {0x26FD, 0x26FD},
        {0x2705, 0x2705}, {0x270A, 0x270B}, {0x2728, 0x2728}, {0x274C, 0x274C}, {0x274E, 0x274E},
        {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2795, 0x2797}, {0x27B0, 0x27B0}, {0x27BF, 0x27BF},
        {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55}, {0x1F000, 0x10FFFF},
    };
    // The last range takes in every code point from U+1F000 up, so there this test is broad and
    // looks no closer.
    for (const auto& [lo, hi] : ranges)
        if (c >= lo && c <= hi) return true;
    return false;
}

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(s.size());) {
        const auto c = next(s, i);
        // An ill-formed sequence becomes U+FFFD, which lies in none of the emoji ranges.
        out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
    }
    return out;
}

// Gives the key under which an emoji is counted. A heart with U+FE0F and one without it end up in
// the same tally; `completed` puts the selector back for display.
std::string without_variation_selectors(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        // U+FE0E and U+FE0F are EF B8 8E and EF B8 8F.
        if (s.compare(i, 2, "\xEF\xB8") == 0 && i + 2 < s.size() &&
            (s[i + 2] == '\x8E' || s[i + 2] == '\x8F')) {
            i += 3;
            continue;
        }
        out += s[i++];
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    char buf[4];
    std::int32_t n = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, 4, static_cast<UChar32>(c), error);
    // Adds nothing for a value that UTF-8 cannot hold, such as a surrogate.
    if (!error) out.append(buf, static_cast<std::size_t>(n));
}

// The emoji as shown: a lone symbol that can also be text gets U+FE0F, a keycap gets its U+FE0F back.
std::string completed(std::string_view key) {
    const auto cps = code_points(key);
    std::string out;
    // The key U+2764 becomes U+2764 U+FE0F, and "1" U+20E3 becomes "1" U+FE0F U+20E3. Longer
    // sequences, and the reaction text "Ha ha", stay as they are.
    if (cps.size() == 1 && cps[0] < 0x1F000) {
        out = std::string(key);
        append_utf8(out, vs16);
    } else if (cps.size() >= 2 && cps[1] == keycap) {
        append_utf8(out, cps[0]);
        append_utf8(out, vs16);
        append_utf8(out, keycap);
    } else {
        out = std::string(key);
    }
    return out;
}

// Only a character at U+231A or above can make a cluster an emoji; in UTF-8 those start with a
// byte of E2 or more.
bool may_hold_emoji(std::string_view text) {
    return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) >= 0xE2; });
}

struct Tally {
    std::uint64_t yours = 0;
    std::uint64_t theirs = 0;
    void add(bool mine) { ++(mine ? yours : theirs); }
};

using EmojiTallies = std::unordered_map<std::string, Tally, StringHash, std::equal_to<>>;

// Where segmenting may start so that the cluster holding byte `at` comes out as it would from the
// start: a character boundary between two ASCII characters other than CR LF (no rule joins them).
std::size_t cluster_safe_start(std::string_view text, std::size_t at) {
    const auto ascii = [&](std::size_t i) { return static_cast<unsigned char>(text[i]) < 0x80; };
    // Goes back to the nearest pair of ASCII characters and starts at the second. In "a1" followed
    // by U+FE0F and U+20E3, the first high byte is at 2 and the result is 1, so the keycap keeps
    // its digit. Without such a pair, segmenting starts at 0.
    for (std::size_t i = at; i > 0; --i)
        if (ascii(i) && ascii(i - 1) && !(text[i - 1] == '\r' && text[i] == '\n')) return i;
    return 0;
}

void count_emoji_of_text(std::string_view text, bool mine, EmojiTallies& tallies) {
    const auto first = std::ranges::find_if(text, [](char c) { return static_cast<unsigned char>(c) >= 0xE2; });
    if (first == text.end()) return;
    // Clusters before the first such byte hold no emoji; segmenting starts just before it.
    text.remove_prefix(cluster_safe_start(text, static_cast<std::size_t>(first - text.begin())));
    for (const auto cluster : graphemes::clusters(text)) {
        // The byte test is cheap and rules out most plain clusters; is_emoji, which decodes the
        // cluster, decides on the others.
        if (!may_hold_emoji(cluster) || !is_emoji(cluster)) continue;
        tallies[without_variation_selectors(cluster)].add(mine);
    }
}

// Who starts conversations, one bucket per chat key. A conversation whose messages come in date
// order (as the store gives them) is counted as they come; one met out of order is counted again at
// the end from its messages sorted by date, equal dates in their given order.
class StartBuckets {
public:
    explicit StartBuckets(std::span<const model::ChatSummary> chats) {
        // Chats with the same key share a bucket, so their messages count as one conversation.
        for (const auto& c : chats) bucket_of_chat_.insert_or_assign(c.id, bucket_of_key(changelog::chat_key(c)));
    }

    void add(const model::Message& m) {
        Bucket& b = buckets_[bucket_of(m.chat_id)];
        if (b.out_of_order) return;
        // Equal dates are still in order. Once the flag is set, what the bucket has counted so far
        // is void, and recount starts it afresh.
        if (b.seen && m.date < b.last) {
            b.out_of_order = true;
            return;
        }
        b.add(m.date, m.is_from_me);
    }

    // `messages` are those given to add, `counted` tells which of them were.
    template <class Counted>
    Starts count(std::span<const model::Message> messages, Counted counted) {
        // The second walk over the messages happens only when some bucket needs it.
        if (std::ranges::any_of(buckets_, &Bucket::out_of_order)) recount(messages, counted);
        Starts s;
        for (const auto& b : buckets_) {
            s.you += b.starts.you;
            s.them += b.starts.them;
        }
        return s;
    }

private:
    struct Entry {
        time::UtcTime date;
        bool mine = false;
    };

    struct Bucket {
        bool seen = false;
        bool out_of_order = false;
        time::UtcTime last;
        Starts starts;

        void add(const time::UtcTime& date, bool mine) {
            // The quiet time runs from the previous message, not from the start. Yours at 0:00,
            // theirs at 5:59 and theirs at 11:59 give one start each: the first gap is a minute
            // short, the second is exactly six hours. If `plus` gives no date, no start is
            // counted.
            const auto quiet_until = seen ? last.plus(start_gap) : std::nullopt;
            if (!seen || (quiet_until && *quiet_until <= date)) ++(mine ? starts.you : starts.them);
            seen = true;
            last = date;
        }
    };

    template <class Counted>
    void recount(std::span<const model::Message> messages, Counted counted) {
        std::vector<std::vector<Entry>> lists(buckets_.size());
        for (const auto& m : messages) {
            if (!counted(m)) continue;
            const auto b = bucket_of(m.chat_id);
            // Buckets that were in order keep their count and collect no list.
            if (buckets_[b].out_of_order) lists[b].push_back({m.date, m.is_from_me});
        }
        for (std::size_t b = 0; b < lists.size(); ++b) {
            if (!buckets_[b].out_of_order) continue;
            auto& list = lists[b];
            // Stable, because with equal dates the one given first decides who started.
            std::ranges::stable_sort(list, [](const Entry& x, const Entry& y) { return x.date < y.date; });
            Bucket fresh;
            for (const auto& e : list) fresh.add(e.date, e.mine);
            // `fresh` also clears the out-of-order flag, so a further call of `count` would not
            // sort again.
            buckets_[b] = fresh;
        }
    }

    std::size_t bucket_of(std::int64_t chat_id) {
        auto it = bucket_of_chat_.find(chat_id);
        // A chat that is not among the summaries goes by its number as text, and is remembered so
        // that the next message finds it directly.
        if (it == bucket_of_chat_.end()) it = bucket_of_chat_.emplace(chat_id, bucket_of_key(std::to_string(chat_id))).first;
        return it->second;
    }

    std::size_t bucket_of_key(std::string key) {
        // The index stored is the place the new bucket gets on the next line; the two steps must
        // stay together or the indexes no longer match.
        const auto [it, fresh] = index_.try_emplace(std::move(key), buckets_.size());
        if (fresh) buckets_.emplace_back();
        return it->second;
    }

    std::unordered_map<std::string, std::size_t> index_;
    std::vector<Bucket> buckets_;
    std::unordered_map<std::int64_t, std::size_t> bucket_of_chat_;
};

// Sorts fully only the n items that stay. `less` has to settle ties as well: the lists come out of
// hash tables, and equal items would otherwise change places or fall off the end by chance.
template <class T, class Less>
void keep_first(std::vector<T>& items, std::size_t n, Less less) {
    if (items.size() > n) {
        std::partial_sort(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n), items.end(), less);
        items.resize(n);
    } else {
        std::ranges::sort(items, less);
    }
}

}  // namespace

bool is_emoji(std::string_view cluster) {
    const auto cps = code_points(cluster);
    if (cps.empty()) return false;
    const bool has_keycap = std::ranges::find(cps, keycap) != cps.end();
    // The selector asks for the emoji form, but a digit followed by it alone is still a digit; an
    // ASCII start needs the keycap too. U+2764 with the selector is therefore an emoji, and
    // without it falls through to the ranges and is not.
    if (std::ranges::find(cps, vs16) != cps.end()) return cps.front() >= 0x80 || has_keycap;
    if (has_keycap) return true;
    // One such code point anywhere is enough, which covers joined sequences and skin tones.
    return std::ranges::any_of(cps, presents_as_emoji);
}

std::optional<std::string> reaction_symbol(const model::Reaction& r) {
    // The reaction's own emoji comes before its kind. Selectors are removed so that it shares a
    // tally with the same emoji in a text; the symbols in the table are written without them for
    // the same reason.
    if (r.emoji && !r.emoji->empty()) return without_variation_selectors(*r.emoji);
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> symbols = {{
        {"Loved", "\u2764"},
        {"Liked", "\U0001F44D"},
        {"Disliked", "\U0001F44E"},
        {"Laughed", "Ha ha"},
        {"Emphasized", "\u203C"},
        {"Questioned", "\u2753"},
    }};
    for (const auto& [kind, symbol] : symbols)
        if (r.kind == kind) return std::string(symbol);
    // A kind outside the table has no symbol, and `activity` leaves that reaction out.
    return std::nullopt;
}

void count_words(std::string_view text, WordCounts& counts) {
    const auto sink = [&](std::string_view word) {
        // Adds to what the map already holds. A known word is found without an allocation, and
        // only a new one is checked against the stop words.
        if (const auto it = counts.find(word); it != counts.end()) {
            ++it->second;
            return;
        }
        if (!stop_words().contains(word)) counts.emplace(std::string(word), 1);
    };
    WordScratch scratch;
    each_word(text, sink, scratch);
}

Activity activity(std::span<const model::Message> messages, std::span<const model::ChatSummary> chats) {
    return activity(messages, chats, platform::Zone::local());
}

Activity activity(std::span<const model::Message> messages, std::span<const model::ChatSummary> chats,
                  const platform::Zone& zone) {
    Activity out;
    LocalClock clock(zone);
    std::map<std::int64_t, std::array<std::uint64_t, 4>> months;  // year * 12 + month - 1
    std::map<std::int64_t, std::uint64_t> days;                    // days since 1970-01-01
    std::map<std::int64_t, YearShare> years;
    WordTable words;
    WordScratch scratch;
    EmojiTallies emoji;
    StartBuckets starts(chats);

    // Messages come mostly in date order: the last day's figures are kept at hand.
    std::int64_t last_day = std::numeric_limits<std::int64_t>::min();
    time::Civil civil;
    std::uint64_t* day_count = nullptr;
    std::array<std::uint64_t, 4>* month_counts = nullptr;
    YearShare* year_share = nullptr;

    for (const auto& m : messages) {
        // Leaves out the message's reactions as well.
        if (undated(m.date)) continue;
        const auto local = clock.seconds(m.date);
        const auto day = floor_div(local, day_seconds);
        if (day != last_day) {
            const auto t = time::UtcTime::from_unix(day * day_seconds);
            civil = t ? t->civil() : time::Civil{};
            // The pointers stay good while other days and months are added, since a std::map does
            // not move its entries.
            day_count = &days[day];
            // March 2024 is 2024 * 12 + 2 = 24290, so the months sort by time.
            month_counts = &months[civil.year * 12 + civil.month - 1];
            // Only reset here: a year gets its entry at the first item of kind `message`, so one
            // with nothing but calls does not appear in `years`.
            year_share = nullptr;
            last_day = day;
        }
        ++(*month_counts)[app_slot(m.service)];
        ++*day_count;
        // Counted for items of any kind, which is why this stands before the check on the kind. A
        // reaction's date only decides whether it counts.
        for (const auto& r : *m.reactions) {
            if (undated(r.date)) continue;
            if (auto symbol = reaction_symbol(r)) emoji[*symbol].add(r.is_from_me);
        }
        if (m.kind != model::MessageKind::message) continue;
        // `day` was rounded down, so the remainder is from 0 to 86,399 and the hour from 0 to 23,
        // also before 1970.
        ++out.hours[static_cast<std::size_t>((local - day * day_seconds) / 3600)];
        // Monday is 0: day 0 gives 3, a Thursday. The second step brings a negative remainder back
        // into range: day -4 gives -1, then 6, a Sunday.
        ++out.weekdays[static_cast<std::size_t>(((day + 3) % 7 + 7) % 7)];  // 1970-01-01 was a Thursday
        const bool ascii = text::is_ascii(m.text);
        // The text of a link preview adds no words, but the message still counts in the other
        // figures.
        if (!m.link_preview) ascii ? each_ascii_word(m.text, words, scratch) : each_word(m.text, words, scratch);
        if (year_share == nullptr) {
            year_share = &years[civil.year];
            year_share->year = civil.year;
        }
        ++(m.is_from_me ? year_share->sent : year_share->received);
        starts.add(m);
        // An ASCII text can hold no emoji, so the earlier test saves this walk.
        if (!ascii) count_emoji_of_text(m.text, m.is_from_me, emoji);
    }

    for (const auto& [index, counts] : months) {
        MonthCount mc;
        // Undoes the month index: 24290 gives year 2024 with remainder 2, so month 3. Months
        // without any item are not filled in.
        const auto year = floor_div(index, 12);
        mc.month = day_label(time::days_from_civil(year, static_cast<unsigned>(index - year * 12) + 1, 1), "%Y-%m");
        for (std::size_t a = 0; a < counts.size(); ++a)
            if (counts[a] > 0) mc.by_app.emplace(apps_sorted[a], counts[a]);
        out.months.push_back(std::move(mc));
    }

    out.words = words.counted();
    keep_first(out.words, top_words, [](const WordCount& a, const WordCount& b) {
        return a.count != b.count ? a.count > b.count : a.word < b.word;
    });

    std::optional<std::int64_t> busiest;
    std::uint64_t busiest_count = 0;
    std::uint64_t run = 0;
    std::int64_t previous = 0;
    for (const auto& [day, count] : days) {
        // The days come in rising order, so with equal counts the latest one wins.
        if (count >= busiest_count) {
            busiest = day;
            busiest_count = count;
        }
        // Days 10, 11 and 13 give runs of 1, 2 and 1, so the longest is 2. The test for `run > 0`
        // keeps a first day numbered 1 from joining the starting value 0 of `previous`.
        run = run > 0 && day == previous + 1 ? run + 1 : 1;
        out.longest_streak = std::max(out.longest_streak, run);
        previous = day;
    }
    if (busiest) out.busiest_day = Busiest{day_label(*busiest, "%Y-%m-%d"), busiest_count};

    for (const auto& [year, share] : years) out.years.push_back(share);
    // Must let through the same messages as the loop above handed to `starts.add`, or a recounted
    // chat would follow other rules than the rest.
    out.starts = starts.count(messages, [](const model::Message& m) {
        return !undated(m.date) && m.kind == model::MessageKind::message;
    });

    out.emoji.reserve(emoji.size());
    // The display form is made only now, after both spellings have been added up under one key.
    for (const auto& [key, tally] : emoji) out.emoji.push_back({completed(key), tally.yours, tally.theirs});
    keep_first(out.emoji, top_emoji, [](const EmojiCount& a, const EmojiCount& b) {
        const auto ta = a.yours + a.theirs, tb = b.yours + b.theirs;
        return ta != tb ? ta > tb : a.emoji < b.emoji;
    });
    return out;
}

std::expected<Activity, ZoneError> activity_in(const std::vector<model::Message>& messages,
                                               std::span<const model::ChatSummary> chats,
                                               const std::optional<std::string>& zone) {
    std::optional<platform::Zone> named;
    // A name that is not known is an error that carries the name, not a silent change to the local
    // zone; only a missing name means the local one.
    if (zone) {
        named = platform::Zone::named(*zone);
        if (!named) return std::unexpected(ZoneError{*zone});
    }
    // The keep-all filter would only number the messages, and no count reads the numbers.
    return activity(messages, chats, named ? *named : platform::Zone::local());
}

json::Value to_json(const Busiest& b) {
    json::Value v = json::Value::object();
    v["label"] = b.label;
    v["count"] = b.count;
    return v;
}

json::Value to_json(const Activity& a) {
    json::Value v = json::Value::object();
    v["months"] = json::list_value(a.months, [](const MonthCount& m) {
        json::Value apps = json::Value::object();
        for (const auto& [app, count] : m.by_app) apps[app] = count;
        json::Value x = json::Value::object();
        x["month"] = m.month;
        x["by_app"] = std::move(apps);
        return x;
    });
    v["hours"] = json::Value(a.hours);
    v["weekdays"] = json::Value(a.weekdays);
    // A list of objects and not one object keyed by word, so the ranking survives in JSON.
    v["words"] = json::list_value(a.words, [](const WordCount& w) {
        json::Value x = json::Value::object();
        x["word"] = w.word;
        x["count"] = w.count;
        return x;
    });
    // Null when no message had a date.
    v["busiest_day"] = a.busiest_day ? to_json(*a.busiest_day) : json::Value(nullptr);
    v["longest_streak"] = a.longest_streak;
    v["years"] = json::list_value(a.years, [](const YearShare& y) {
        json::Value x = json::Value::object();
        x["year"] = y.year;
        x["sent"] = y.sent;
        x["received"] = y.received;
        return x;
    });
    json::Value starts = json::Value::object();
    starts["you"] = a.starts.you;
    starts["them"] = a.starts.them;
    v["starts"] = std::move(starts);
    v["emoji"] = json::list_value(a.emoji, [](const EmojiCount& e) {
        json::Value x = json::Value::object();
        x["emoji"] = e.emoji;
        x["yours"] = e.yours;
        x["theirs"] = e.theirs;
        return x;
    });
    return v;
}

}  // namespace tk_core::api
