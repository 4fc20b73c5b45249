// Link sharing and permissions, round trip through the server's state.
#include "drive.h"
#include "fixture.h"

using namespace vel;
using namespace vel::google;
using fakes::Fault;

namespace {

class ShareTest : public google_test::GoogleFixture {
 protected:
  // The id has to name a file the server holds. The result is a copy, so a list taken earlier does
  // not show later changes.
  std::vector<fakes::DrivePerm> anyone_perms(const std::string& id) {
    std::vector<fakes::DrivePerm> out;
    auto f = drive.file(id);
    for (auto& p : f->perms)
      if (p.type == "anyone") out.push_back(p);
    return out;
  }
  // Counts over the whole log, so clear it first to measure a single step.
  size_t writes() {
    size_t n = 0;
    for (auto& r : drive.log()) n += r.method != "GET";
    return n;
  }
};

TEST_F(ShareTest, LinkAccessRoundTrip) {
  std::string id = drive.add_file("a.pdf", "root", "pdf", "application/pdf");

  ASSERT_TRUE(drive_share_anyone(c, id, "reader"));
  auto perms = anyone_perms(id);
  ASSERT_EQ(perms.size(), 1u);
  EXPECT_EQ(perms[0].role, "reader");
  EXPECT_FALSE(perms[0].allowFileDiscovery);
  auto post = requests("POST", "/drive/v3/files/" + id + "/permissions");
  ASSERT_EQ(post.size(), 1u);
  // The library sorts object members by name, which makes this exact text stable.
  EXPECT_EQ(post[0].body, R"({"allowFileDiscovery":false,"role":"reader","type":"anyone"})");

  drive.clear_log();
  ASSERT_TRUE(drive_share_anyone(c, id, "reader"));
  // Only writes are counted, because the current role may be read first to find that nothing has
  // to change.
  EXPECT_EQ(writes(), 0u) << "the same role changes nothing";

  ASSERT_TRUE(drive_share_anyone(c, id, "writer"));
  EXPECT_EQ(anyone_perms(id)[0].role, "writer");

  auto info = fetch_share_info(c, id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->anyone, "writer");
  EXPECT_EQ(info->name, "a.pdf");
  EXPECT_NE(info->link, "");
  EXPECT_TRUE(info->can_share);
  EXPECT_FALSE(info->restrict);
  EXPECT_EQ(info->perms.size(), 2u);  // the owner and the link

  auto link = drive_open_link(c, id);
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, info->link);

  ASSERT_TRUE(drive_update_file(c, id, {{"copyRequiresWriterPermission", true}}));
  EXPECT_TRUE(fetch_share_info(c, id)->restrict);

  // An empty role here means "take link access away". In drive_update_perm the same value is
  // refused as invalid.
  ASSERT_TRUE(drive_share_anyone(c, id, ""));
  EXPECT_TRUE(anyone_perms(id).empty());
  EXPECT_EQ(fetch_share_info(c, id)->anyone, "");
}

TEST_F(ShareTest, RemovingLinkAccessRemovesEveryAnyonePermissionOnEveryPage) {
  std::string id = drive.add_file("a.pdf", "root", "pdf");
  drive.add_perm(id, {"", "user", "reader", "ban@example.com", "Bạn", ""});
  drive.add_perm(id, {"", "anyone", "reader", "", "", ""});
  drive.add_perm(id, {"", "user", "writer", "khac@example.com", "Khác", ""});
  drive.add_perm(id, {"", "anyone", "commenter", "", "", ""});
  // Two to a page spreads the five permissions, the owner's and the four added, over three pages.
  // Both open to anyone come after the first page, so code that reads only one page would miss
  // them.
  drive.set_perm_page_size(2);

  auto listed = drive_list_perms(c, id);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 5u);

  ASSERT_TRUE(drive_share_anyone(c, id, "writer"));
  // Both link permissions have to change: one left as it was would still carry its old role.
  for (auto& p : anyone_perms(id)) EXPECT_EQ(p.role, "writer");
  ASSERT_TRUE(drive_share_anyone(c, id, ""));
  EXPECT_TRUE(anyone_perms(id).empty());
  EXPECT_EQ(drive.file(id)->perms.size(), 3u) << "people keep their access";
}

TEST_F(ShareTest, RolesAreCheckedBeforeAnythingIsSent) {
  std::string id = drive.add_file("a", "root", "");
  drive.clear_log();
  // The match is exact, so "Reader" fails on its capital letter alone.
  for (std::string bad : {"owner", "Reader", "organizer"}) {
    auto st = drive_share_anyone(c, id, bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Quyền không hợp lệ: " + bad);
  }
  auto empty = drive_update_perm(c, id, "p1", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Quyền không hợp lệ: ");
  EXPECT_TRUE(drive.log().empty());
}

TEST_F(ShareTest, PeoplePermissionsChangeAndGo) {
  std::string id = drive.add_file("a", "root", "");
  ASSERT_TRUE(drive_invite(c, id, "ban@example.com", "commenter", true, "Xem giúp nhé"));
  auto inv = requests("POST", "/drive/v3/files/" + id + "/permissions")[0];
  EXPECT_EQ(inv.query("sendNotificationEmail"), "true");
  EXPECT_EQ(inv.query("emailMessage"), "Xem giúp nhé");
  auto perms = *drive_list_perms(c, id);
  // The iterator points into the local copy of the list, so its id can still be used after the
  // server's record has changed.
  auto it = std::find_if(perms.begin(), perms.end(), [](const Perm& p) { return p.emailAddress == "ban@example.com"; });
  ASSERT_NE(it, perms.end());
  EXPECT_EQ(it->role, "commenter");
  ASSERT_TRUE(drive_update_perm(c, id, it->id, "writer"));
  // The invited person is the newest permission and so the last in the list. After the removal
  // below only the owner's is left.
  EXPECT_EQ(drive.file(id)->perms.back().role, "writer");
  ASSERT_TRUE(drive_delete_perm(c, id, it->id));
  EXPECT_EQ(drive.file(id)->perms.size(), 1u);
}

TEST_F(ShareTest, ShareInfoFallsBackToTheListingAndReportsItsFailure) {
  std::string id = drive.add_file("a", "root", "");
  // Picks out the request that asks for capabilities. The permission listing is a GET too and must
  // get through to the server's normal answer.
  auto share_state = [](const httplib::Request& r) { return r.target.find("capabilities") != std::string::npos; };
  drive.push_fault(Fault::status_code(200, R"({"id":"a","name":"a","capabilities":{"canShare":false},"copyRequiresWriterPermission":"true"})")
                       .on("GET")
                       .only_when(share_state));
  // The reply has no permissions, so they are fetched from the listing. Its "true" is text, not a
  // boolean, and therefore does not count as a restriction.
  auto info = fetch_share_info(c, id);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->can_share);
  EXPECT_FALSE(info->restrict);
  EXPECT_EQ(info->perms.size(), 1u) << "taken from the permission listing";
  // The id is the one asked for, not the "a" in the reply.
  EXPECT_EQ(info->id, id);

  // Here the permissions are present but empty, and the listing is still asked. Its 403 becomes
  // the result, because an empty list would wrongly read as a file shared with nobody.
  drive.push_fault(Fault::status_code(200, R"({"name":"a","permissions":[]})").on("GET").only_when(share_state));
  drive.push_fault(Fault::status_code(403).on("GET", "/drive/v3/files/" + id + "/permissions"));
  auto failed = fetch_share_info(c, id);
  ASSERT_FALSE(failed) << "a failed listing is not 'not shared'";
  EXPECT_TRUE(failed.error().is_fatal());
}

TEST_F(ShareTest, OpenLinkFallsBackToTheWebAddress) {
  std::string id = drive.add_file("a", "root", "");
  // The link comes back empty, so the address is built from the id instead.
  drive.push_fault(Fault::status_code(200, R"({"id":")" + id + R"(","name":"a","webViewLink":""})"));
  auto link = drive_open_link(c, id);
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, "https://drive.google.com/open?id=" + id);
}

}  // namespace
