/*
 * Checks how a destination (Drive, Google Photos or NAS) is turned into a label, read from JSON
 * tagged with "t" and written back, and how a list of sync pairs holding such destinations is
 * read. Most cases feed literal text to a reader and look only at whether it accepts. Values that
 * come out are compared as labels, as structs or as dumped JSON, so a change of wording or member
 * order fails here too.
 */
#include <gtest/gtest.h>

#include "dest.h"
#include "pair.h"

using namespace vel;

// Empty members pick the label: a Drive with id "abc" but no path still shows as the root folder,
// and an album id without a title falls back to plain "album".
TEST(Dest, LabelsOfEveryKind) {
  EXPECT_EQ(dest_label(DestDrive{"k1", "abc", ""}), "Drive › Drive của tôi (k1)");
  EXPECT_EQ(dest_label(DestDrive{"k1", "abc", "Ảnh/2024"}), "Drive › Ảnh/2024 (k1)");
  EXPECT_EQ(dest_label(DestPhotos{"k2", "al1", "Tết"}), "Google Photos › album mới “Tết” (k2)");
  EXPECT_EQ(dest_label(DestPhotos{"k2", "al1", ""}), "Google Photos › album (k2)");
  EXPECT_EQ(dest_label(DestPhotos{"k2", "", ""}), "Google Photos › thư viện (k2)");
  EXPECT_EQ(dest_label(DestNas{"/mnt/nas/x"}), "NAS › /mnt/nas/x");
}

// The tag may stand anywhere but must match in case, and a repeated member fails. Drive needs
// "id", though it may be empty, while photos manages with "k" alone. Members belonging to another
// kind are ignored whatever their type, as the nas case with "id":5 shows.
TEST(Dest, TaggedReader) {
  struct {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"t":"drive","k":"a","id":""})", true},
      {R"({"k":"a","id":"x","t":"drive"})", true},
      {R"({"t":"Drive","k":"a","id":"x"})", false},
      {R"({"k":"a","id":"x"})", false},
      {R"({"t":1,"k":"a","id":"x"})", false},
      {R"({"t":"drive","k":"a"})", false},
      {R"({"t":"drive","k":"a","id":"x","path":null})", false},
      {R"({"t":"drive","t":"drive","k":"a","id":"x"})", false},
      {R"({"t":"drive","k":"a","k":"b","id":"x"})", false},
      {R"({"t":"photos","k":"a"})", true},
      {R"({"t":"nas"})", false},
      {R"({"t":"nas","path":"/p","k":"z","id":5,"album":null})", true},
      {R"("drive")", false},
      {"null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_dest_tagged(c.text).has_value(), c.ok) << c.text;

  auto nas = read_dest_tagged(R"({"t":"nas","path":"/p","k":"z"})");
  ASSERT_TRUE(nas);
  EXPECT_EQ(dest_label(*nas), "NAS › /p");
  auto ph = read_dest_tagged(R"({"t":"photos","k":"a"})");
  ASSERT_TRUE(ph);
  // Absent album and title read as empty strings, and the writer puts them out as "" instead of
  // dropping them.
  EXPECT_EQ(std::get<DestPhotos>(*ph), (DestPhotos{"a", "", ""}));
  EXPECT_EQ(dest_json(*ph).dump(), R"({"t":"photos","k":"a","album":"","title":""})");
}

TEST(Pair, SyncFileRoundTripAndBadElement) {
  // "on" is left out to show that it defaults to true, and the unknown "extra" must not fail the
  // read.
  const char* text =
      R"([{"id":"p1","name":"Ảnh","local":"/home/u/a","dest":{"t":"drive","k":"k","id":"f"},"mode":"up","every":30,"extra":1}])";
  auto pairs = read_pairs_text(text);
  ASSERT_TRUE(pairs) << pairs.error().message();
  ASSERT_EQ(pairs->size(), 1u);
  EXPECT_TRUE((*pairs)[0].on);
  EXPECT_EQ((*pairs)[0].every, 30u);
  auto again = read_pairs_text(write_pairs_pretty(*pairs));
  ASSERT_TRUE(again);
  EXPECT_EQ(pair_json((*again)[0]), pair_json((*pairs)[0]));

  EXPECT_FALSE(read_pairs_text(R"([{"id":"p1","name":"a","local":"/a","mode":"up"}])"));  // no dest
  EXPECT_FALSE(read_pairs_text(R"({"id":"p1"})"));                                       // not an array
  // A fractional "last" fails the read, even though the other members are fine.
  EXPECT_FALSE(read_pairs_text(
      R"([{"id":"p1","name":"a","local":"/a","dest":{"t":"nas","path":"/n"},"mode":"up","last":1.5}])"));
}
