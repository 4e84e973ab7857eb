/*
 * Pins down the exact text and byte results that the time, id and text helpers must give. Each
 * test passes literal inputs straight to a helper and compares the answer with a fixed expected
 * value, so the tests share no state and can run in any order. Expected non-ASCII text is written
 * as UTF-8 byte escapes, which keeps the checks at byte level.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/ids.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace qt = quor_lib::time;
namespace text = quor_lib::text;
namespace ids = quor_lib::ids;

TEST(Rfc3339, FractionOnlyWhenNotZeroWithThreeSixOrNineDigits) {
    const std::int64_t s = 1785765909;  // 2026-08-03T14:05:09Z
    EXPECT_EQ(qt::rfc3339({s, 0}), "2026-08-03T14:05:09+00:00");
    // The second field counts nanoseconds, and the fraction grows in groups of three digits until
    // nothing is lost: 120000000 fits in .120, 250000 needs .000250, and 1 needs all nine.
    EXPECT_EQ(qt::rfc3339({s, 120000000}), "2026-08-03T14:05:09.120+00:00");
    EXPECT_EQ(qt::rfc3339({s, 250000}), "2026-08-03T14:05:09.000250+00:00");
    EXPECT_EQ(qt::rfc3339({s, 1}), "2026-08-03T14:05:09.000000001+00:00");
    EXPECT_EQ(qt::rfc3339({0, 0}), "1970-01-01T00:00:00+00:00");
    // A leap day in a century year, which is valid because 2000 is divisible by 400.
    EXPECT_EQ(qt::rfc3339({951782400, 0}), "2000-02-29T00:00:00+00:00");
    // without a fraction the text sorts before the same second with one ('+' < '.')
    EXPECT_LT(qt::rfc3339({s, 0}), qt::rfc3339({s, 1000000}));
}

TEST(Uuid, VersionFourLowerCaseHyphenated) {
    std::set<std::string> seen;
    auto well_formed = [](const std::string& id) {
        // The length is tested first so that indexes 14 (version digit) and 19 (variant digit, 8
        // to b) are in range.
        if (id.size() != 36 || id[14] != '4' || std::string("89ab").find(id[19]) == std::string::npos) return false;
        for (std::size_t i = 0; i < id.size(); ++i) {
            bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            bool hex = (id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f');
            if (dash ? id[i] != '-' : !hex) return false;
        }
        return true;
    };
    for (int i = 0; i < 200; ++i) {
        auto id = ids::uuid_v4();
        ASSERT_TRUE(id.ok());
        EXPECT_TRUE(well_formed(*id)) << *id;
        seen.insert(*id);
    }
    // The set drops duplicates, so a single repeated id would leave fewer than 200.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Sha256, IncrementalEqualsWholeAndIsLowerHex) {
    EXPECT_EQ(ids::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    ids::Sha256 h;
    // Splitting the input across updates must not change the digest, as the hash runs over the
    // joined bytes.
    h.update("a");
    h.update("bc");
    EXPECT_EQ(h.hex_digest(), ids::sha256_hex("abc"));
    EXPECT_TRUE(ids::is_sha256_text(std::string(64, 'A')));
    EXPECT_FALSE(ids::is_sha256_text(std::string(63, 'a')));
    EXPECT_FALSE(ids::is_sha256_text(std::string(64, 'g')));
}

// A digest keeps the text as sent; its key is the lower-case digest, or the text itself when it
// is no digest (so that it matches only itself).
TEST(Digest, KeepsTheTextAsSentAndKeysValidDigestsInLowerCase) {
    const std::string lower = ids::sha256_hex("abc");
    // The same digits as the digest above with some letters in upper case, so both must share one
    // key.
    const std::string mixed = "BA7816bf8f01CFEA414140de5dae2223b00361a396177a9cb410ff61f20015AD";
    struct Case {
        std::string sent;
        bool valid;
        std::string key;
    };
    const Case cases[] = {
        {lower, true, lower},
        {mixed, true, lower},
        {std::string(64, 'F'), true, std::string(64, 'f')},
        {"", false, ""},
        {std::string(63, 'A'), false, std::string(63, 'A')},
        {std::string(65, 'a'), false, std::string(65, 'a')},
        {std::string(63, 'A') + "G", false, std::string(63, 'A') + "G"},
        {" " + lower, false, " " + lower},
        {"../../ETC", false, "../../ETC"},
        {std::string(62, 'A') + "\xC3\x84", false, std::string(62, 'A') + "\xC3\x84"},  // 64 bytes, not hex
    };
    for (const Case& c : cases) {
        const ids::Digest d(c.sent);
        EXPECT_EQ(d.sent(), c.sent);
        EXPECT_EQ(d.valid(), c.valid) << c.sent;
        EXPECT_EQ(d.key(), c.key) << c.sent;
    }
    EXPECT_EQ(ids::Digest(mixed).key(), ids::Digest(lower).key());
    // Equality compares the text as sent, so code matching digests regardless of case has to
    // compare keys.
    EXPECT_NE(ids::Digest(mixed), ids::Digest(lower));  // the texts differ
    EXPECT_FALSE(ids::Digest().valid());
}

TEST(Text, AsciiLowerLeavesOtherBytes) {
    EXPECT_EQ(text::ascii_lower("GiB \xC3\x84Z-09"), "gib \xC3\x84z-09");
    EXPECT_EQ(text::ascii_lower(""), "");
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
    // tab, no-break space, ideographic space, next line around the text; a zero-width space is no white space
    EXPECT_EQ(text::trim("\t\xC2\xA0"
                         "abc \xE3\x80\x80\xC2\x85"),
              "abc");
    EXPECT_EQ(text::trim(" \n\r "), "");
    EXPECT_EQ(text::trim("\xE2\x80\x8B"
                         "x"),
              "\xE2\x80\x8B"
              "x");
}

TEST(Text, CutsCountScalarValuesNotBytes) {
    std::string two_byte;
    for (int i = 0; i < 100; ++i) two_byte += "\xC3\xA9";
    EXPECT_EQ(text::char_count(two_byte), 100u);
    // Eighty characters of two bytes each give 160 bytes.
    EXPECT_EQ(text::take_chars(two_byte, 80).size(), 160u);
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \x80 escape.
    EXPECT_EQ(text::take_chars("\xF0\x9F\x98\x80"
                               "b",
                               1),
              "\xF0\x9F\x98\x80");
    EXPECT_EQ(text::take_chars("ab", 5), "ab");
}

TEST(Text, SanitizeReplacesEachInvalidSubpart) {
    // A four-byte sequence cut off after two bytes is one invalid subpart, so it yields one U+FFFD
    // and the b survives.
    EXPECT_EQ(text::sanitize_utf8("a\xF0\x9F"
                                  "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(text::sanitize_utf8("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // ED may only be followed by 80 to 9F, so A0 ends the sequence and the three bytes are
    // replaced one by one.
    EXPECT_EQ(text::sanitize_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // no surrogates
}
