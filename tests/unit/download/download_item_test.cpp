// One Drive item to a local path, against the stand-in: what lands on disk, its time, its
// temporary name, and how each failure leaves the file and the task's byte count.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "download_item.h"
#include "unit/google/fixture.h"

namespace vel {
namespace {

namespace fs = std::filesystem;
using fakes::Fault;

// Calls download_to_path directly, with no registry or runner around it, so an error comes back as
// a Status that the test can inspect, including whether it is fatal.
class DownloadItemTest : public google_test::GoogleFixture {
 protected:
  TaskPtr task = std::make_shared<Task>();

  void SetUp() override {
    GoogleFixture::SetUp();
    // Has to follow the base SetUp, whose client it replaces with one bound to this task's cancel
    // token.
    c = c.with_cancel(task->cancel);
  }

  google::Item item_of(const std::string& id) {
    auto f = drive.file(id);
    google::Item it;
    it.id = id;
    it.name = f->name;
    it.mimeType = f->mimeType;
    it.size = f->size;
    it.modifiedTime = "2024-03-05T10:20:30.750Z";
    return it;
  }

  // The item into `rel` beneath the fixture's folder.
  Status fetch(const google::Item& it, const std::string& rel, std::chrono::seconds stall = kDownloadStall) {
    auto root = WriteRoot::open(dir);
    EXPECT_TRUE(root);
    return download_to_path(c, *task, it, *root, rel, stall);
  }

  fs::path part_of(const std::string& rel) { return dir / download_part_rel(rel); }

  static int64_t mtime_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mtim.tv_sec;
  }
};

// The temporary name is stem, dot, extension, then .part, so a name without an extension gets two
// dots. A leading dot starts no extension (.profile), and a dot in a folder's name does not count
// (d.x/README).
TEST(DownloadPartPath, ExtensionThenPart) {
  struct Case {
    const char* rel;
    const char* part;
  } cases[] = {
      {"photo.jpg", "photo.jpg.part"},
      {"a.tar.gz", "a.tar.gz.part"},
      {"notes", "notes..part"},
      {".profile", ".profile..part"},
      {"d.x/README", "d.x/README..part"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_part_rel(c.rel), c.part) << c.rel;
  // A name at the limit still gets a temporary name the file system takes, and its own.
  std::string stem(251, 'a');
  // Both names are 255 bytes long already, so .part cannot simply be added, and they differ in the
  // last letter alone. The shortened names must still differ, or two files in one folder would
  // share a temporary.
  std::string a = download_part_name(stem + ".bin"), b = download_part_name(stem + ".bim");
  // Same letter, lengths 252 and 253: cutting both to one length would make them equal.
  std::string n1 = download_part_name(std::string(252, 'n')), n2 = download_part_name(std::string(253, 'n'));
  EXPECT_LE(a.size(), 255u);
  EXPECT_LE(n1.size(), 255u);
  EXPECT_NE(a, b);
  EXPECT_NE(n1, n2);
  EXPECT_TRUE(a.ends_with(".part"));
}

TEST_F(DownloadItemTest, ContentAndExportArriveWholeWithTheDriveTime) {
  // The odd 17 bytes keep the size off any round block boundary, and since 31 is odd, each run of
  // 256 bytes holds every byte value once, zero included.
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  std::string id = drive.add_file("big.bin", "root", bytes);
  // The test creates neither sub nor deeper; the download has to.
  fs::path big = dir / "sub" / "deeper" / "big.bin";
  ASSERT_TRUE(fetch(item_of(id), "sub/deeper/big.bin"));
  EXPECT_EQ(md5_of(big), drive.file(id)->md5);
  EXPECT_EQ(mtime_of(big), 1709634030) << "the Drive time, fraction dropped";
  EXPECT_EQ(task->done.load(), bytes.size());
  EXPECT_FALSE(fs::exists(part_of("sub/deeper/big.bin")));

  // Emptied so that the count below sees the export's request and none from the first download.
  drive.clear_log();
  std::string doc = drive.add_google_doc("Báo cáo", "root");
  fs::path out = dir / "Báo cáo.docx";
  auto it = item_of(doc);
  it.modifiedTime.clear();
  ASSERT_TRUE(fetch(it, "Báo cáo.docx"));
  EXPECT_GT(fs::file_size(out), 0u);
  EXPECT_GT(mtime_of(out), 1709634030) << "no Drive time: the time of writing stays";
  auto log = requests("GET", "");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/drive/v3/files/" + doc +
                               "/export?mimeType=application%2Fvnd.openxmlformats-officedocument.wordprocessingml."
                               "document");
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(log[0].header("Authorization").rfind("Bearer ", 0), 0u);

  // An empty file is still requested and still has to appear on disk.
  drive.clear_log();
  std::string empty = drive.add_file("empty", "root", "");
  fs::path e = dir / "empty";
  fs::create_directory(dir / "x");
  ASSERT_TRUE(fetch(item_of(empty), "empty"));
  EXPECT_EQ(fs::file_size(e), 0u);
  EXPECT_EQ(requests("GET", "")[0].target, "/drive/v3/files/" + empty + "?alt=media&supportsAllDrives=true");
}

TEST_F(DownloadItemTest, APlantedLinkAtTheTemporaryNameIsNeverWrittenThrough) {
  std::string id = drive.add_file("a.txt", "root", "drive bytes");
  fs::path victim = write_file("victim", "keep me");
  fs::path dest = dir / "a.txt";
  // The link sits at exactly the name the download will use for its temporary file.
  fs::create_symlink(victim, part_of("a.txt"));
  ASSERT_TRUE(fetch(item_of(id), "a.txt"));
  EXPECT_EQ(md5_of(dest), drive.file(id)->md5);
  // 7 is the length of "keep me": the link's target was not touched.
  EXPECT_EQ(fs::file_size(victim), 7u);
  // A link renamed into place would pass for the right file by its content, so the kind of file is
  // checked as well.
  EXPECT_FALSE(fs::is_symlink(dest));

  // A folder on the way that is a link to elsewhere: refused for good, nothing written there.
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "sub");
  auto st = fetch(item_of(id), "sub/a.txt");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is_fatal());
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  // "drive bytes" is 11 bytes long; the refused second download added nothing.
  EXPECT_EQ(task->done.load(), 11u) << "only the first, whole file counted";
  EXPECT_FALSE(fetch(item_of(id), "../a.txt"));
}

TEST_F(DownloadItemTest, FailuresLeaveDoneAsItWasAndTheirOwnTraces) {
  std::string id = drive.add_file("a.bin", "root", std::string(1 << 20, 'a'));
  fs::path dest = dir / "a.bin";

  // Name and size stay those of a real file, so it is the server's 404 that ends this download.
  auto missing = item_of(id);
  missing.id = "nosuchfile";
  auto gone = fetch(missing, "a.bin");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is_fatal()) << "a 404 is never tried again";
  EXPECT_FALSE(fs::exists(part_of("a.bin")));

  // All six 503 replies are spent inside this one fetch. A seventh request would succeed, and
  // fewer than six would leave faults behind for the next fetch, so the number of tries is pinned
  // from both sides.
  drive.push_fault(Fault::status_code(503, {}, 6));
  auto busy = fetch(item_of(id), "a.bin");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is_fatal());

  // The connection drops after 300000 of 1048576 bytes. Unlike the two failures above this one is
  // not fatal, so a caller may try again, and the bytes counted so far must come off done.
  drive.push_fault(Fault::cut_response("/drive/v3/files/" + id, 300000));
  auto cut = fetch(item_of(id), "a.bin");
  ASSERT_FALSE(cut);
  EXPECT_FALSE(cut.error().is_fatal());
  EXPECT_EQ(cut.error().message().rfind("Rớt mạng khi tải a.bin: ", 0), 0u) << cut.error().message();
  EXPECT_FALSE(fs::exists(part_of("a.bin"))) << "no failure leaves a temporary behind";
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(task->done.load(), 0u);

  // The id becomes part of the request path, where ../about would name something other than a
  // file.
  auto bad = item_of(id);
  bad.id = "../about";
  EXPECT_FALSE(fetch(bad, "a.bin"));
  EXPECT_EQ(task->done.load(), 0u);
}

TEST_F(DownloadItemTest, AStallBeforeTheBodyIsTriedAgainAndAMovingSlowBodyIsNot) {
  std::string id = drive.add_file("s.bin", "root", std::string(256 * 1024, 's'));
  fs::path dest = dir / "s.bin";
  // 2.5 seconds of silence against a limit of 1 second: the first request is given up, and the
  // second, inside the same fetch, delivers the file.
  drive.push_fault(Fault::slow_response("/drive/v3/files/" + id, std::chrono::milliseconds(2500)));
  ASSERT_TRUE(fetch(item_of(id), "s.bin", std::chrono::seconds(1)));
  EXPECT_EQ(requests("GET", "/drive/v3/files/" + id).size(), 2u);
  EXPECT_EQ(fs::file_size(dest), 256u * 1024);

  // Pieces 400 ms apart take longer than the limit in all, and still arrive.
  drive.clear_log();
  // The limit is on silence, not on the whole transfer: each 400 ms gap is below 1 second, so one
  // request is enough.
  drive.push_fault(Fault::slow_response("/drive/v3/files/" + id, std::chrono::milliseconds(400)));
  ASSERT_TRUE(fetch(item_of(id), "s.bin", std::chrono::seconds(1)));
  EXPECT_EQ(requests("GET", "/drive/v3/files/" + id).size(), 1u);
}

TEST_F(DownloadItemTest, CancelRemovesTheTemporaryFile) {
  std::string id = drive.add_file("c.bin", "root", std::string(2 << 20, 'c'));
  fs::path dest = dir / "c.bin";
  drive.push_fault(Fault::slow_response("/drive/v3/files/" + id, std::chrono::milliseconds(100)));
  // Waiting for the first counted bytes puts the cancel in the middle of the body, when a
  // temporary file exists; the slowed replies keep the download going long enough.
  std::thread stopper([&] {
    while (task->done.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    task->cancel.cancel();
  });
  auto st = fetch(item_of(id), "c.bin");
  // Joined before the first ASSERT: a failed ASSERT returns at once, and destroying a thread that
  // is still joinable ends the process.
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kCancelledText);
  EXPECT_FALSE(fs::exists(part_of("c.bin")));
  EXPECT_FALSE(fs::exists(dest));
  // Some bytes had been counted before the cancel, so zero here means they were taken back.
  EXPECT_EQ(task->done.load(), 0u);
}

}  // namespace
}  // namespace vel
