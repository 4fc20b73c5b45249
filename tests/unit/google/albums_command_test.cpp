// The albums command through the command table, with tokens from the stand-in account service
// and Photos served on the same host.
#include "support/standin_app.h"

using namespace vel;
using fakes::Fault;
using nlohmann::json;

namespace {

class AlbumsCommand : public test::StandinApp {};

TEST_F(AlbumsCommand, ListsOnlyTheApplicationsAlbumsInOrder) {
  // The false marks an album that the application did not create, so it must be missing from the
  // reply.
  drive.add_album("Của người dùng", false);
  std::string a = drive.add_album("Hè 2024");
  std::string b = drive.add_album("Tết");
  auto r = test::call(app, "albums", {{"k", "g1"}});
  ASSERT_TRUE(r.ok) << r.text;
  // The raw text is compared, which pins the order of the members as well as the order of the
  // albums.
  EXPECT_EQ(r.text, R"([{"id":")" + a + R"(","title":"Hè 2024","mediaItemsCount":0},{"id":")" + b +
                        R"(","title":"Tết","mediaItemsCount":0}])");
  auto log = drive.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/v1/albums?pageSize=50&excludeNonAppCreatedData=true");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer G-g1-1");
}

TEST_F(AlbumsCommand, RefusedTokenIsFetchedAgainFromTheService) {
  drive.add_album("Một");
  ASSERT_TRUE(test::call(app, "albums", {{"k", "g1"}}).ok);  // caches G-g1-1
  drive.clear_log();
  // The 401 meets the next request, which still carries the cached token.
  drive.push_fault(Fault::status_code(401));
  auto r = test::call(app, "albums", {{"k", "g1"}});
  ASSERT_TRUE(r.ok) << r.text;
  auto log = drive.log();
  // One refused request and one repeat: the token's last number goes from 1 to 2, so the repeat
  // used a newly issued token and not the cached one.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("Authorization"), "Bearer G-g1-1");
  EXPECT_EQ(log[1].header("Authorization"), "Bearer G-g1-2");
  EXPECT_EQ(account.tokens_issued(), 2);
}

TEST_F(AlbumsCommand, LostSessionSendsThePageToSignIn) {
  account.expire_sessions();
  auto r = test::call(app, "albums", {{"k", "g1"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.text.rfind("AUTH:", 0), 0u) << r.text;
  // Without a session there is no token, so the command gives up before it asks Photos for
  // anything.
  EXPECT_TRUE(drive.log().empty());
}

TEST_F(AlbumsCommand, GoogleFailureIsTheReplyText) {
  drive.push_fault(Fault::status_code(403, R"({"error":{"message":"Photos Library API has not been used in project 1"}})"));
  auto r = test::call(app, "albums", {{"k", "g1"}});
  ASSERT_FALSE(r.ok);
  // Google's English message is replaced by one the user can act on; only its beginning is
  // compared.
  EXPECT_EQ(r.text.rfind("Photos Library API chưa được bật", 0), 0u) << r.text;
}

}  // namespace
