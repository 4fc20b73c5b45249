// Writes that Google must not carry out twice, against a stand-in that carries a request out and
// then loses its reply: the transport never sends them again on its own, and the program settles
// what was made from what it can read back.
#include <algorithm>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "drive.h"
#include "fixture.h"
#include "google_text.h"
#include "photos.h"

using namespace vel;
using namespace vel::google;
using fakes::Fault;

namespace {

class WritesOnceTest : public google_test::GoogleFixture {
 protected:
  std::string upload(const std::string& name, const std::string& bytes) {
    std::atomic<uint64_t> sent{0};
    auto t = photos_upload_bytes(c, write_file(name, bytes), sent);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : std::string();
  }
  // The stand-in logs a request once its handler is done, which may be after the client saw the
  // connection drop: the count is waited for (generously), then read.
  size_t logged(const std::string& method, const std::string& path, size_t want) {
    for (int i = 0; i < 1000 && requests(method, path).size() < want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return requests(method, path).size();
  }
};

// libcurl sends a request again by itself when a reused connection dies before the reply; the
// plain requests show that the connection here is one it does so on.
TEST_F(WritesOnceTest, TheTransportNeverSendsAOnceRequestAgain) {
  std::string file = drive.add_file("a.txt", "root", "abc");
  struct Case {
    const char* what;
    std::string method, path;
    bool once;
    size_t sent;  // requests the server saw
  } cases[] = {
      {"POST", "POST", "/v1/albums", false, 2},
      {"POST once", "POST", "/v1/albums", true, 1},
      {"DELETE", "DELETE", "/drive/v3/files/" + file, false, 2},
      {"DELETE once", "DELETE", "/drive/v3/files/" + drive.add_file("b.txt", "root", "abc"), true, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    http::Request warm = plain_request("GET", host.base_url() + "/drive/v3/about");
    warm.headers.emplace_back("Authorization", "Bearer t");
    ASSERT_TRUE(svc->client().send(warm));
    drive.clear_log();
    drive.push_fault(Fault::cut_response(k.path, 0).on(k.method, k.path));
    http::Request r = k.method == "POST" ? json_request("POST", host.base_url() + k.path, {{"album", {{"title", "x"}}}})
                                         : plain_request("DELETE", host.base_url() + k.path);
    r.once = k.once;
    r.headers.emplace_back("Authorization", "Bearer t");
    int unanswered = 0;
    r.on_unanswered = [&] { ++unanswered; };
    auto res = svc->client().send(r);
    EXPECT_EQ(logged(k.method, k.path, k.sent), k.sent);
    if (k.once) {
      EXPECT_FALSE(res);
      EXPECT_EQ(unanswered, 1);
    }
  }
  // Nothing went out: nothing can have been carried out.
  http::Request r = json_request("POST", "http://127.0.0.1:1/v1/albums", {});
  bool unanswered = false;
  r.on_unanswered = [&] { unanswered = true; };
  EXPECT_FALSE(svc->client().send(r));
  EXPECT_FALSE(unanswered);
}

TEST_F(WritesOnceTest, AnAlbumWhoseReplyIsLostIsFoundByItsTitle) {
  struct Case {
    const char* what;
    Fault fault;
    size_t creates;  // POSTs the server saw
  } cases[] = {
      {"made, reply lost", Fault::cut_response("/v1/albums", 0), 1},
      {"made, reply cut", Fault::cut_after_head("/v1/albums", 3), 1},
      {"never made", Fault::cut_request("/v1/albums", 0), 2},
      {"made, answered 5xx", Fault::status_after(503, "/v1/albums"), 1},
      {"answered 5xx before it was made", Fault::status_code(503), 2},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    // An album of the same title made earlier is never taken for the new one.
    const size_t albums_before = drive.albums().size();
    std::string old = drive.add_album("Hè");
    drive.clear_log();
    drive.push_fault(std::move(k.fault).on("POST", "/v1/albums"));
    auto id = photos_create_album(c, "Hè");
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_NE(*id, old);
    EXPECT_EQ(logged("POST", "/v1/albums", k.creates), k.creates);
    auto albums = drive.albums();
    EXPECT_EQ(std::count_if(albums.begin(), albums.end(), [&](const auto& a) { return a.id == *id; }), 1);
    EXPECT_EQ(albums.back().id, *id);
    EXPECT_EQ(albums.size(), albums_before + 2);  // the old one and one new: nothing made twice
  }
}

TEST_F(WritesOnceTest, ALostBatchIsNeverSentAgainAndIsSettledByTheAlbumsCountAndNames) {
  std::string album = photos_create_album(c, "Máy ảnh").value();
  // The album already holds an item of a name the batch repeats (camera folders repeat names).
  std::string old = upload("old.jpg", "old");
  ASSERT_EQ(photos_batch_create(c, {{old, "IMG_0001.JPG"}}, album).value(), std::vector<bool>{true});

  struct Case {
    const char* what;
    Fault fault;
    bool with_album;
    std::vector<bool> made;
    size_t added;
  } cases[] = {
      {"made, reply lost", Fault::cut_response("/v1/mediaItems:batchCreate", 0), true, {true, true, true}, 3},
      {"made, reply cut", Fault::cut_after_head("/v1/mediaItems:batchCreate", 10), true, {true, true, true}, 3},
      // The count did not grow: the old item of the same name is not taken for the first entry.
      {"never made", Fault::cut_request("/v1/mediaItems:batchCreate", 0), true, {false, false, false}, 0},
      {"library only", Fault::cut_response("/v1/mediaItems:batchCreate", 0), false, {false, false, false}, 3},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::pair<std::string, std::string>> items = {
        {upload("1.jpg", "one"), "IMG_0001.JPG"}, {upload("2.jpg", "two"), "IMG_0002.JPG"}, {upload("3.jpg", "three"), "IMG_0001.JPG"}};
    size_t before = drive.media_items().size();
    drive.clear_log();
    drive.push_fault(std::move(k.fault).on("POST", "/v1/mediaItems:batchCreate"));
    bool unsure = false;
    auto made = photos_batch_create(c, items, k.with_album ? std::optional(album) : std::nullopt, &unsure);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(unsure);
    EXPECT_EQ(*made, k.made);
    EXPECT_EQ(logged("POST", "/v1/mediaItems:batchCreate", 1), 1u);
    EXPECT_EQ(drive.media_items().size(), before + k.added);
  }
  // A reply that came whole is not unsure, and a refused item stays refused.
  bool unsure = true;
  auto made = photos_batch_create(c, {{"bogus", "x.jpg"}}, album, &unsure);
  ASSERT_TRUE(made);
  EXPECT_FALSE(unsure);
  EXPECT_EQ(*made, std::vector<bool>{false});
}

// A photo refused beside a same-named one, and one whose refusal shifts the places of those after
// it, in batches whose replies are lost: the read-back takes only what the names prove, and what
// it leaves is sent again, so after three runs every photo's bytes are in the album, and none is
// there twice where the names tell them apart.
TEST_F(WritesOnceTest, ALostBatchBesideARefusedPhotoTakesOnlyWhatTheNamesProve) {
  std::string album = photos_create_album(c, "Thẻ nhớ").value();
  struct Photo {
    std::string name, bytes;
  };
  struct Case {
    const char* what;
    std::vector<Photo> photos;  // the first is refused at its first sending
    std::vector<bool> first;    // what the first run takes as made
  } cases[] = {
      {"a same-named neighbour", {{"IMG_1.JPG", "a"}, {"IMG_1.JPG", "b"}, {"x.jpg", "c"}, {"y.jpg", "d"}}, {false, false, true, true}},
      {"places shifted", {{"p1.jpg", "e"}, {"p2.jpg", "f"}, {"p3.jpg", "g"}}, {false, true, true}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<size_t> pending;
    for (size_t i = 0; i < k.photos.size(); ++i) pending.push_back(i);
    for (int run = 0; run < 3 && !pending.empty(); ++run) {
      std::vector<std::pair<std::string, std::string>> items;
      for (size_t i : pending) {
        const Photo& p = k.photos[i];
        items.emplace_back(run == 0 && i == 0 ? "never-issued" : upload(p.name + p.bytes, p.bytes), p.name);
      }
      drive.push_fault(Fault::cut_response("/v1/mediaItems:batchCreate", 0).on("POST", "/v1/mediaItems:batchCreate"));
      bool unsure = false;
      auto made = photos_batch_create(c, items, album, &unsure);
      ASSERT_TRUE(made) << made.error().message();
      if (run == 0) {
        EXPECT_EQ(*made, k.first);
      }
      std::vector<size_t> left;
      for (size_t j = 0; j < pending.size(); ++j)
        if (!(*made)[j]) left.push_back(pending[j]);
      pending = left;
    }
    EXPECT_TRUE(pending.empty());
    std::map<std::string, size_t> held;  // md5 -> items of the album
    std::map<std::string, std::string> md5_of_id;
    for (const auto& m : drive.media_items()) md5_of_id[m.id] = m.md5;
    for (const auto& a : drive.albums())
      if (a.id == album)
        for (const auto& id : a.items) ++held[md5_of_id[id]];
    for (const auto& p : k.photos) {
      const size_t same_name = size_t(std::count_if(k.photos.begin(), k.photos.end(), [&](const Photo& q) { return q.name == p.name; }));
      const size_t n = held[md5_of(write_file("check", p.bytes))];
      EXPECT_GE(n, 1u) << p.name << " " << p.bytes;
      if (same_name == 1) {
        EXPECT_EQ(n, 1u) << p.name;
      }
    }
  }
}

// For a caller that keeps what the album cannot settle now: a batch whose reply is lost while
// the album cannot be read tells the count read before it and takes nothing; a batch whose
// count cannot be read first is not sent; read later, the album settles the first; an album
// that is no more settles to nothing.
TEST_F(WritesOnceTest, ABatchTheAlbumCannotSettleNowIsToldForLater) {
  const std::string batch = "/v1/mediaItems:batchCreate";
  std::string album = photos_create_album(c, "Để sau").value();
  std::vector<std::pair<std::string, std::string>> items = {{upload("u1.jpg", "u1"), "u1.jpg"},
                                                            {upload("u2.jpg", "u2"), "u2.jpg"}};
  auto down = std::make_shared<std::atomic<bool>>(false);
  drive.push_fault(Fault::cut_response(batch, 0).on("POST", batch).only_when([down](const httplib::Request&) {
    down->store(true);
    return true;
  }));
  drive.push_fault(Fault::cut_request("/v1/albums/", 0, 1 << 20).on("GET", "/v1/albums/").only_when([down](const httplib::Request&) {
    return down->load();
  }));
  bool unsure = false;
  std::optional<uint64_t> unsettled;
  auto made = photos_batch_create(c, items, album, &unsure, &unsettled);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(unsure);
  EXPECT_EQ(*made, (std::vector<bool>{false, false}));
  EXPECT_EQ(unsettled, std::optional<uint64_t>(0));
  EXPECT_EQ(drive.media_items().size(), 2u);

  const std::vector<std::string> names = {"u1.jpg", "u2.jpg"};
  EXPECT_FALSE(photos_settle_batch(c, album, 0, names));
  drive.clear_log();
  EXPECT_FALSE(photos_batch_create(c, {{upload("u3.jpg", "u3"), "u3.jpg"}}, album, &unsure, &unsettled));
  EXPECT_TRUE(requests("POST", batch).empty());

  down->store(false);
  EXPECT_EQ(photos_settle_batch(c, album, 0, names).value(), (std::vector<bool>{true, true}));
  EXPECT_EQ(photos_settle_batch(c, "noSuchAlbum", 0, names).value(), (std::vector<bool>{false, false}));
  drive.clear_faults();
}

// Which pairs of a batch own the last items of the album, by file name alone.
TEST_F(WritesOnceTest, TheItemsPastTheCountAreOwnedOnlyBeyondDoubt) {
  using V = std::vector<std::string>;
  struct Case {
    V names, last;
    std::vector<bool> owned;
  } cases[] = {
      {{"a", "a", "x", "y"}, {"a", "x", "y"}, {false, false, true, true}},  // two could own the first
      {{"p1", "p2", "p3"}, {"p2", "p3"}, {false, true, true}},              // a refusal shifts the rest
      {{"a", "b", "a"}, {"a", "b", "a"}, {true, true, true}},
      {{"a", "b", "a"}, {"b", "a"}, {false, true, true}},
      {{"a", "b", "a"}, {"a"}, {false, false, false}},
      {{"x", "a", "a", "y"}, {"a", "y"}, {false, false, false, true}},
      {{"a", "b"}, {"b", "a"}, {false, false}},       // not in the batch's order: another write's
      {{"a", "b"}, {"a", "c"}, {false, false}},       // a name the batch does not hold
      {{"a", "b"}, {"a", "b", "b"}, {false, false}},  // more than the batch can have made
      {{"a", "b"}, {}, {false, false}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(owners_by_name(k.names, k.last), k.owned) << ::testing::PrintToString(k.last);
  }
}

TEST_F(WritesOnceTest, AnInvitationWhoseReplyIsLostIsSettledByThePermissions) {
  std::string id = drive.add_file("a", "root", "");
  std::string path = "/drive/v3/files/" + id + "/permissions";
  drive.push_fault(Fault::cut_response(path, 0).on("POST", path));
  auto st = drive_invite(c, id, "ban@example.com", "writer", true, "");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(logged("POST", path, 1), 1u);

  // Not carried out: said so, and not sent again (a second e-mail would be worse than a retry).
  drive.clear_log();
  drive.push_fault(Fault::cut_request(path, 0).on("POST", path));
  st = drive_invite(c, id, "khac@example.com", "reader", true, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kCutReplyText);
  EXPECT_EQ(logged("POST", path, 1), 1u);
  auto perms = drive.file(id)->perms;
  EXPECT_EQ(std::count_if(perms.begin(), perms.end(), [](const auto& p) { return p.emailAddress == "ban@example.com"; }), 1);
  EXPECT_EQ(std::count_if(perms.begin(), perms.end(), [](const auto& p) { return p.emailAddress == "khac@example.com"; }), 0);
}

// An invitation that mails the person and ends uncleanly is settled against what the person held
// before it: a permission already there says nothing of the e-mail, so that send is neither told
// done nor sent again. Someone new, or a reader made a writer, is as any write settled by what it made.
TEST_F(WritesOnceTest, AnInvitationWithAnEMailIsNeverDoneWithoutItsMailNorMailedTwice) {
  enum Want { Done, Unsure, Cut };
  const std::string unsure = fmt::format(fmt::runtime(kInviteUnsureText), "ban@example.com");
  struct Faulted {
    const char* what;
    std::function<Fault(const std::string&)> make;
  } faults[] = {
      {"503 before the write", [](const std::string& p) { return Fault::status_code(503).on("POST", p); }},
      {"dropped before Google read it",
       [](const std::string& p) { return Fault::cut_request(p, 0).on("POST", p); }},
      {"503 after the write", [](const std::string& p) { return Fault::status_after(503, p).on("POST", p); }},
      {"reply lost", [](const std::string& p) { return Fault::cut_response(p, 0).on("POST", p); }},
  };
  struct Row {
    const char* held;  // the role ban@ held before; "" for someone new
    bool notify;
    Want want[4];      // per fault, in the order above
  } rows[] = {
      {"", true, {Done, Cut, Done, Done}},
      {"reader", true, {Done, Cut, Done, Done}},
      {"writer", true, {Unsure, Unsure, Unsure, Unsure}},
      // Without an e-mail, holding the role is all that was asked.
      {"writer", false, {Done, Done, Done, Done}},
  };
  for (const auto& row : rows) {
    for (size_t i = 0; i < std::size(faults); ++i) {
      SCOPED_TRACE(fmt::format("held '{}', notify {}, {}", row.held, row.notify, faults[i].what));
      const std::string id = drive.add_file("a", "root", "");
      const std::string path = "/drive/v3/files/" + id + "/permissions";
      if (*row.held) drive.add_perm(id, {"", "user", row.held, "ban@example.com", "", ""});
      const size_t mails_before = drive.invite_mails().size();
      drive.clear_log();
      drive.push_fault(faults[i].make(path));
      auto st = drive_invite(c, id, "ban@example.com", "writer", row.notify, "Gửi lại cho bạn");
      drive.clear_faults();
      logged("POST", path, 1);
      const size_t mails = drive.invite_mails().size() - mails_before;
      switch (row.want[i]) {
        case Done:
          ASSERT_TRUE(st) << st.error().message();
          EXPECT_EQ(mails, row.notify ? 1u : 0u);
          break;
        case Unsure:
          ASSERT_FALSE(st);
          EXPECT_EQ(st.error().message(), unsure);
          EXPECT_LE(mails, 1u);
          EXPECT_EQ(requests("POST", path).size(), 1u) << "not sent again";
          break;
        case Cut:
          ASSERT_FALSE(st);
          EXPECT_EQ(st.error().message(), kCutReplyText);
          EXPECT_EQ(mails, 0u);
          break;
      }
      // One listing before the send when it mails, one to settle it.
      EXPECT_EQ(requests("GET", path).size(), row.notify ? 2u : 1u);
    }
  }

  // An address given twice in one request: the second send finds the first one's permission there
  // before it, read from the note the item's invitations share.
  const std::string id = drive.add_file("b", "root", "");
  const std::string path = "/drive/v3/files/" + id + "/permissions";
  InviteNote note;
  ASSERT_TRUE(drive_invite(c, id, "ban@example.com", "writer", true, "", &note));
  drive.push_fault(Fault::status_code(503).on("POST", path));
  auto st = drive_invite(c, id, "ban@example.com", "writer", true, "", &note);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), unsure);
  EXPECT_EQ(requests("GET", path).size(), 2u);
}

TEST_F(WritesOnceTest, ADeleteCarriedOutWithItsReplyLostIsDone) {
  std::string file = drive.add_file("a", "root", "");
  std::string shared = drive.add_file("b", "root", "");
  std::string pid = drive.add_perm(shared, {"", "user", "reader", "ban@example.com", "", "", false});
  std::string file_path = "/drive/v3/files/" + file;
  std::string perm_path = "/drive/v3/files/" + shared + "/permissions/" + pid;

  drive.push_fault(Fault::cut_response(file_path, 0).on("DELETE", file_path));
  auto st = drive_delete(c, file);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(drive.file(file));
  drive.push_fault(Fault::cut_response(perm_path, 0).on("DELETE", perm_path));
  st = drive_delete_perm(c, shared, pid);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(logged("DELETE", perm_path, 2), 2u);  // the scheme's own repeat met 404

  // Asked again by the user, the same id is still not found.
  st = drive_delete(c, file);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("Không tìm thấy"), std::string::npos) << st.error().message();
}

// A server error may come after Google carried a write out. A write without an id of ours, which a
// repeat would carry out again, is settled from what Google holds before it is sent again: one
// item and one e-mail each. An error before the write is sent again and ends clean.
TEST_F(WritesOnceTest, AWriteWithoutAnIdAnsweredByAServerErrorIsMadeOnce) {
  auto small = write_file("up.bin", "0123456789");
  size_t n = 0;
  for (bool after : {true, false}) {
    SCOPED_TRACE(after ? "5xx after the write" : "5xx before the write");
    const std::string dest = drive.add_folder(fmt::format("Đích {}", ++n));
    const std::string doc = drive.add_google_doc("Tài liệu", "root");
    const std::string shared = drive.add_file("chia sẻ", "root", "");
    auto named = [&](const std::string& name) {
      size_t k = 0;
      for (auto& f : drive.children(dest)) k += f.name == name;
      return k;
    };
    struct Case {
      const char* what;
      std::string path;
      std::function<Status()> call;
      std::function<size_t()> made;
    } cases[] = {
        {"invitation", "/drive/v3/files/" + shared + "/permissions",
         [&]() -> Status { return drive_invite(c, shared, "ban@example.com", "writer", true, ""); },
         [&] { return drive.file(shared)->perms.size(); }},
        {"document copy", "/drive/v3/files/" + doc + "/copy",
         [&]() -> Status {
           auto n2 = drive_copy_tree(c, *drive_get(c, doc), dest, "Bản sao");
           if (!n2) return std::unexpected(n2.error());
           return {};
         },
         [&] { return named("Bản sao"); }},
        {"folder without an id", "/drive/v3/files",
         [&]() -> Status {
           auto id = drive_create_folder(c, "F", dest);
           if (!id) return std::unexpected(id.error());
           return {};
         },
         [&] { return named("F"); }},
        {"multipart without an id", "/upload/drive/v3/files",
         [&]() -> Status {
           // The attempts of a job: a failed one is followed by another with the same note.
           NewFileNote note;
           Result<std::string> id = fail("");
           for (int i = 0; i < 3 && !id; ++i) id = drive_upload(c, small, "up.bin", dest, std::nullopt, 8, nullptr, {}, &note);
           if (!id) return std::unexpected(id.error());
           return {};
         },
         [&] { return named("up.bin"); }},
    };
    for (auto& k : cases) {
      SCOPED_TRACE(k.what);
      const size_t before = k.made();
      drive.clear_log();
      drive.push_fault((after ? Fault::status_after(503) : Fault::status_code(503)).on("POST", k.path));
      auto st = k.call();
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(k.made(), before + 1);
      // Each e-mail is one carried-out invitation.
      if (after) {
        EXPECT_EQ(logged("POST", k.path, 1), 1u);
      }
    }
  }
}

// A delete answered by a server error after it was done: the scheme's repeat meets 404, and that is
// the delete done. Deleted again by the person, the same id is not found.
TEST_F(WritesOnceTest, ADeleteAnsweredByAServerErrorAfterItWasDoneIsDone) {
  for (bool after : {true, false}) {
    SCOPED_TRACE(after ? "5xx after the delete" : "5xx before the delete");
    const std::string file = drive.add_file("a", "root", "");
    const std::string shared = drive.add_file("b", "root", "");
    const std::string pid = drive.add_perm(shared, {"", "user", "reader", "ban@example.com", "", "", false});
    const std::string linked = drive.add_file("c", "root", "");
    const std::string lid = drive.add_perm(linked, {"", "anyone", "reader", "", "", "", false});
    auto has_perm = [&](const std::string& id, const std::string& perm) {
      auto perms = drive.file(id)->perms;
      return std::any_of(perms.begin(), perms.end(), [&](const auto& p) { return p.id == perm; });
    };
    struct Case {
      const char* what;
      std::string path;
      std::function<Status()> call;
      std::function<bool()> gone;
    } cases[] = {
        {"delete forever", "/drive/v3/files/" + file, [&] { return drive_delete(c, file); }, [&] { return !drive.file(file); }},
        {"permission", "/drive/v3/files/" + shared + "/permissions/" + pid, [&] { return drive_delete_perm(c, shared, pid); },
         [&] { return !has_perm(shared, pid); }},
        {"link", "/drive/v3/files/" + linked + "/permissions/" + lid, [&] { return drive_share_anyone(c, linked, ""); },
         [&] { return !has_perm(linked, lid); }},
    };
    for (auto& k : cases) {
      SCOPED_TRACE(k.what);
      drive.push_fault((after ? Fault::status_after(503) : Fault::status_code(503)).on("DELETE", k.path));
      auto st = k.call();
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_TRUE(k.gone());
    }
    auto again = drive_delete(c, file);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message().find("Không tìm thấy"), std::string::npos) << again.error().message();
    again = drive_delete_perm(c, shared, pid);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message().find("Không tìm thấy"), std::string::npos) << again.error().message();
  }
}

}  // namespace
