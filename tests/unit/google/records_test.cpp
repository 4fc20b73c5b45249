// Reading Google's records strictly, and the lenient number rule of sizes and counts.
#include <gtest/gtest.h>

#include "json_read.h"
#include "records.h"

using namespace vel::google;
using nlohmann::json;

namespace {

// Checks how parsed JSON becomes item, permission and album records, and how those are written
// back as text. Known members are read strictly: a missing required one, a wrong type or a repeat
// refuses the record, while unknown members are ignored. Sizes and counts are the exception, since
// they go through lenient_u64, which answers 0 where it cannot read a number. Lists of permissions
// are softer than single records, because a bad element is skipped and the rest kept.
TEST(LenientU64, NeverFailsAndTakesOnlyPlainNumbers) {
  struct C {
    json v;
    uint64_t want;
  };
  // Text and JSON integers are both accepted. 18446744073709551615 is the largest 64-bit value,
  // and one more gives 0 instead of wrapping. The unquoted 1e3 is parsed as a floating-point
  // number, so it gives 0 although its value is whole. One leading plus is allowed, two are not.
  std::vector<C> cases = {
      {"123", 123}, {"+123", 123}, {123, 123}, {json(18446744073709551615ULL), 18446744073709551615ULL},
      {"18446744073709551615", 18446744073709551615ULL}, {"18446744073709551616", 0}, {"-1", 0}, {-5, 0},
      {"1e3", 0}, {1.5, 0}, {json::parse("1e3"), 0}, {"12 ", 0}, {"", 0}, {"+", 0}, {"-", 0}, {"++1", 0},
      {nullptr, 0}, {true, 0}, {json::array(), 0}, {json::object(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(lenient_u64(c.v), c.want) << c.v.dump();
}

TEST(ReadItem, ObjectWithDefaultsAndLenientSize) {
  // The unknown "other" is skipped whatever its type, and absent members become false or an empty
  // string.
  auto it = read_item(json::parse(R"({"id":"a","name":"x.txt","size":"1024","starred":true,"other":[1]})"));
  ASSERT_TRUE(it);
  EXPECT_EQ(it->id, "a");
  EXPECT_EQ(it->size, 1024u);
  EXPECT_TRUE(it->starred);
  EXPECT_FALSE(it->shared);
  EXPECT_EQ(it->mimeType, "");
  EXPECT_EQ(it->webViewLink, "");
}

TEST(ReadItem, RefusesMissingOrWrongTypedMembers) {
  struct C {
    const char* text;
    const char* msg;  // empty: any message
  };
  // Null is not the same as absent: a null mimeType refuses the item, while a missing one reads as
  // "". In the array form, one element is too few because the name is required, and ten are too
  // many for an item's nine members.
  std::vector<C> cases = {
      {R"({"name":"x"})", "missing field `id`"},
      {R"({"id":"a"})", "missing field `name`"},
      {R"({"id":"a","name":"x","starred":"true"})", ""},
      {R"({"id":"a","name":"x","mimeType":null})", ""},
      {R"({"id":7,"name":"x"})", ""},
      {R"("a")", ""},
      {R"(["a"])", ""},
      {R"(["a","n","m",0,"t","d",false,false,"l","extra"])", ""},
  };
  for (const auto& c : cases) {
    auto it = read_item(json::parse(c.text));
    ASSERT_FALSE(it) << c.text;
    if (*c.msg) {
      EXPECT_EQ(it.error().message(), c.msg);
    }
  }
}

// A member the record knows may not come twice; one it ignores may.
TEST(ReadRecords, DoubledKnownMembersAreRefusedAndDoubledOthersSkipped) {
  struct C {
    const char* text;
    bool item_ok, perm_ok;
  };
  // Each reader minds only its own members. A doubled role refuses the permission but not the
  // item, a doubled name does the reverse, and a doubled id refuses both.
  std::vector<C> cases = {
      {R"({"id":"a","name":"x","type":"t","kind":"k","kind":"k"})", true, true},
      {R"({"id":"a","name":"x","name":"y","type":"t"})", false, true},
      {R"({"id":"a","name":"x","starred":true,"starred":false})", false, true},
      {R"({"id":"a","id":"b","name":"x"})", false, false},
      {R"({"id":"a","name":"x","role":"reader","role":"writer"})", true, false},
      {R"({"id":"a","name":"x","x":{"id":"1","id":"2"}})", true, true},  // doubled one level down
  };
  for (const auto& c : cases) {
    // The library's ordinary parse keeps a single value for a repeated key, so the repeat would be
    // lost before read_item or read_perm could see it.
    auto v = vel::json::parse_noting_doubles(c.text);
    ASSERT_TRUE(v) << c.text;
    auto it = read_item(*v);
    EXPECT_EQ(it.has_value(), c.item_ok) << c.text;
    EXPECT_EQ(read_perm(*v).has_value(), c.perm_ok) << c.text;
    if (!it && std::string(c.text).find("\"name\":\"y\"") != std::string::npos) {
      EXPECT_EQ(it.error().message(), "duplicate field `name`");
    }
  }
}

TEST(ReadItem, ArrayByPosition) {
  // Elements fill the members in the record's order, and a short array leaves the rest at their
  // defaults. The size comes in as the text "7" and goes out as the number 7.
  auto it = read_item(json::parse(R"(["a","n","application/pdf","7"])"));
  ASSERT_TRUE(it);
  EXPECT_EQ(it->mimeType, "application/pdf");
  EXPECT_EQ(it->size, 7u);
  EXPECT_EQ(item_json(*it).dump(),
            R"({"id":"a","name":"n","mimeType":"application/pdf","size":7,"modifiedTime":"","md5Checksum":"","starred":false,"shared":false,"webViewLink":""})");
}

TEST(ItemJson, ListTextIsTheRecordsAsDumped) {
  Item odd{"i\"d", "tab\tnew\nline\x01 \\ / tệp \x7f", "text/plain", 18446744073709551615ull, "2024-01-02T03:04:05.000Z", "m",
           true, false, "http://x/?a=1&b=2"};
  Item plain{"b", "n", "application/pdf", 0, "", "", false, true, ""};
  // ordered_json keeps members in the order they were added, where the plain type would sort them.
  // items_json_text has to give the same bytes, so the odd item brings quotes, control characters,
  // a backslash and the largest size.
  nlohmann::ordered_json arr = nlohmann::ordered_json::array({item_json(odd), item_json(plain)});
  EXPECT_EQ(items_json_text({odd, plain}), arr.dump());
  EXPECT_EQ(items_json_text({}), "[]");
  // 0xFF is not valid UTF-8, and the library's default dump throws on it, so this item is checked
  // apart from the comparison above. The bad byte becomes U+FFFD, the three bytes EF BF BD, and
  // the text stays parseable.
  Item broken{"c", "a\xFF", "", 0, "", "", false, false, ""};
  EXPECT_EQ(json::parse(items_json_text({broken}))[0]["name"], "a\xEF\xBF\xBD");
}

TEST(ReadPerm, SkipsInvalidElementsOfAList) {
  // The second element has no id and the third has a null address, so both are dropped. p4 shows
  // that an id alone is enough, and the order of the rest is kept.
  auto list = read_perm_list(json::parse(
      R"([{"id":"p1","type":"anyone","role":"reader","deleted":true},{"type":"user"},{"id":"p3","emailAddress":null},{"id":"p4"}])"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "p1");
  EXPECT_EQ(list[0].type, "anyone");
  EXPECT_EQ(list[1].id, "p4");
  EXPECT_EQ(list[1].role, "");
}

TEST(ReadAlbum, CountAsTextAndMissingTitle) {
  auto a = read_album(json::parse(R"({"id":"x","mediaItemsCount":"7"})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->title, "");
  EXPECT_EQ(a->mediaItemsCount, 7u);
  // Only the id is required. A missing title reads as "", but a null one refuses the album.
  EXPECT_FALSE(read_album(json::parse(R"({"title":"t"})")));
  EXPECT_FALSE(read_album(json::parse(R"({"id":"x","title":null})")));
  EXPECT_EQ(album_json(*a).dump(), R"({"id":"x","title":"","mediaItemsCount":7})");
}

TEST(GoogleTypes, OnlyTheFiveTransferableNativeTypesPass) {
  struct C {
    const char* mime;
    bool unsupported;
  };
  // Whatever starts with the Google prefix and is not on the accepted list is unsupported, even
  // the bare prefix. Types outside the prefix, the empty one included, are not this function's
  // concern and pass.
  std::vector<C> cases = {
      {"application/vnd.google-apps.shortcut", true}, {"application/vnd.google-apps.form", true},
      {"application/vnd.google-apps.", true},          {"application/vnd.google-apps.document", false},
      {"application/vnd.google-apps.folder", false},   {"application/vnd.google-apps.drawing", false},
      {"application/pdf", false},                      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_unsupported_google_type(c.mime), c.unsupported) << c.mime;
}

}  // namespace
