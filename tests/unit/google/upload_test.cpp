// Uploads: the exact multipart body, resumable sessions that survive cuts and odd replies, and
// the stored bytes compared with the file.
#include <sys/stat.h>

#include <cstring>

#include <fmt/format.h>

#include "drive.h"
#include "fixture.h"

using namespace vel;
using namespace vel::google;
using fakes::Fault;

namespace {

constexpr uint64_t MiB = 1024 * 1024;

class UploadTest : public google_test::GoogleFixture {
 protected:
  std::vector<uint64_t> progress;
  ProgressFn hook() {
    return [this](uint64_t n) { progress.push_back(n); };
  }
  uint64_t progress_sum() const {
    uint64_t s = 0;
    for (auto n : progress) s += n;
    return s;
  }
  rt::CancelToken cancel;

  std::vector<std::string> chunk_ranges() const {
    std::vector<std::string> out;
    for (auto& r : drive.log())
      if (r.method == "PUT") out.push_back(r.header("Content-Range"));
    return out;
  }
  static bool is_chunk(const httplib::Request& r) {
    return r.get_header_value("Content-Range").find('*') == std::string::npos;
  }
};

TEST_F(UploadTest, SmallFileGoesAsOneExactMultipartBody) {
  std::string folder = drive.add_folder("Ảnh");
  auto p = write_file("báo cáo.txt", "hello");
  struct stat sb {};
  ASSERT_EQ(::stat(p.c_str(), &sb), 0);
  auto id = drive_upload(c, p, "báo cáo.txt", folder, std::nullopt, 32, hook(), cancel);
  ASSERT_TRUE(id) << id.error().message();

  auto f = drive.file(*id);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "báo cáo.txt");
  EXPECT_EQ(f->parents, std::vector<std::string>{folder});
  EXPECT_EQ(f->mimeType, "text/plain");
  EXPECT_EQ(drive.content_of(*id), "hello");
  EXPECT_EQ(progress, std::vector<uint64_t>{5});

  auto log = requests("POST", "/upload/drive/v3/files");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/upload/drive/v3/files?uploadType=multipart&fields=id&supportsAllDrives=true");
  std::string ct = log[0].header("Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/related; boundary=velantra_")) << ct;
  std::string b = ct.substr(ct.find('=') + 1);
  EXPECT_EQ(log[0].header("Authorization"), "Bearer tok-k1-1");
  std::string meta = "{\"modifiedTime\":\"" + rfc3339_upload_time(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec) +
                     "\",\"name\":\"báo cáo.txt\",\"parents\":[\"" + folder + "\"]}";
  EXPECT_EQ(log[0].body, "--" + b + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + meta + "\r\n--" + b +
                             "\r\nContent-Type: text/plain\r\n\r\nhello\r\n--" + b + "--");
}

// A file that holds a boundary line must not end its own part early: Drive would keep a cut file
// while the upload reports success. Each request draws a boundary found nowhere in its body.
TEST_F(UploadTest, FileHoldingABoundaryLineArrivesWhole) {
  std::string content = "head\r\n--fiozdnqd_v3hkhwmn--\r\n--fiozdnqd_v3hkhwmn\r\nContent-Type: text/plain\r\n\r\ntail";
  auto p = write_file("tricky.txt", content);
  auto id1 = drive_upload(c, p, "tricky.txt", "root", std::nullopt, 8, hook(), cancel);
  auto id2 = drive_upload(c, p, "tricky2.txt", "root", std::nullopt, 8, hook(), cancel);
  ASSERT_TRUE(id1 && id2);
  EXPECT_EQ(drive.content_of(*id1), content);
  EXPECT_EQ(drive.content_of(*id2), content);
  auto log = requests("POST", "/upload/drive/v3/files");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].header("Content-Type"), log[1].header("Content-Type"));

  // The boundary is drawn again while the body holds it.
  int asked = 0;
  std::string b = multipart_boundary([&](std::string_view) { return ++asked == 3; });
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(b.starts_with("velantra_"));
}

TEST_F(UploadTest, EmptyFileAndUpdateOfAnExistingFile) {
  auto empty = write_file("empty", "");
  auto id = drive_upload(c, empty, "empty", "root", std::nullopt, 8, hook(), cancel);
  ASSERT_TRUE(id);
  EXPECT_EQ(drive.file(*id)->size, 0u);
  EXPECT_EQ(drive.file(*id)->mimeType, "application/octet-stream");
  EXPECT_EQ(progress, std::vector<uint64_t>{0});
  auto sent = requests("POST", "/upload")[0];
  std::string ct = sent.header("Content-Type");
  std::string b = ct.substr(ct.find('=') + 1);
  EXPECT_TRUE(sent.body.ends_with("Content-Type: application/octet-stream\r\n\r\n\r\n--" + b + "--")) << sent.body;

  auto v2 = write_file("v2.txt", "second");
  auto same = drive_upload(c, v2, "renamed.txt", "ignored", *id, 8, hook(), cancel);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(*same, *id);
  EXPECT_EQ(drive.content_of(*id), "second");
  EXPECT_EQ(drive.file(*id)->name, "renamed.txt");
  auto patch = requests("PATCH", "/upload/drive/v3/files/" + *id);
  ASSERT_EQ(patch.size(), 1u);
  EXPECT_EQ(patch[0].body.find("\"parents\""), std::string::npos);
}

TEST_F(UploadTest, FiveMebibytesIsTheLastMultipartSize) {
  auto at = write_random("at.bin", 5 * MiB);
  auto over = write_random("over.bin", 5 * MiB + 1);
  ASSERT_TRUE(drive_upload(c, at, "at.bin", "root", std::nullopt, 8, hook(), cancel));
  EXPECT_EQ(requests("POST", "/upload")[0].query("uploadType"), "multipart");
  drive.clear_log();
  auto id = drive_upload(c, over, "over.bin", "root", std::nullopt, 8, hook(), cancel);
  ASSERT_TRUE(id);
  auto start = requests("POST", "/upload");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].query("uploadType"), "resumable");
  EXPECT_EQ(start[0].header("X-Upload-Content-Length"), std::to_string(5 * MiB + 1));
  EXPECT_EQ(start[0].header("X-Upload-Content-Type"), "application/octet-stream");
  EXPECT_EQ(chunk_ranges(), std::vector<std::string>{"bytes 0-5242880/5242881"});
  for (auto& r : requests("PUT", "/upload")) EXPECT_EQ(r.header("Authorization"), "") << "chunks carry no token";
  EXPECT_EQ(drive.file(*id)->md5, md5_of(over));
}

TEST_F(UploadTest, SeventyMebibytesSurviveAConnectionCutMidChunk) {
  const uint64_t size = 70 * MiB;
  auto p = write_random("big.bin", size);
  drive.push_fault(Fault::cut_request("/upload/drive/v3/files", 10 * MiB).on("PUT").only_when(is_chunk));
  auto id = drive_upload(c, p, "big.bin", "root", std::nullopt, 32, hook(), cancel);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(drive.file(*id)->size, size);
  EXPECT_EQ(drive.file(*id)->md5, md5_of(p));
  EXPECT_EQ(progress_sum(), size);
  EXPECT_EQ(waits, std::vector<long>{2});
  EXPECT_EQ(chunk_ranges(), (std::vector<std::string>{
                                "bytes 0-33554431/73400320",         // cut after 10 MiB
                                "bytes */73400320",                  // what do you hold?
                                "bytes 10485760-44040191/73400320",  // from there on
                                "bytes 44040192-73400319/73400320",
                            }));
  EXPECT_EQ(drive.open_sessions(), 0u);
}

TEST_F(UploadTest, ChunksFollowTheConfiguredSize) {
  auto p = write_random("c.bin", 70 * MiB);
  auto id = drive_upload(c, p, "c.bin", "root", std::nullopt, 32, hook(), cancel);
  ASSERT_TRUE(id);
  EXPECT_EQ(chunk_ranges(), (std::vector<std::string>{"bytes 0-33554431/73400320", "bytes 33554432-67108863/73400320",
                                                      "bytes 67108864-73400319/73400320"}));
  drive.clear_log();
  auto small = write_random("s.bin", 9 * MiB);
  ASSERT_TRUE(drive_upload(c, small, "s.bin", "root", std::nullopt, 4, hook(), cancel));
  EXPECT_EQ(chunk_ranges(), (std::vector<std::string>{"bytes 0-8388607/9437184", "bytes 8388608-9437183/9437184"}));
}

TEST_F(UploadTest, RangeBeyondTheFileIsClampedAndFinishedByAStatusQuery) {
  auto p = write_random("r.bin", 9 * MiB);
  drive.push_fault(Fault::status_code(308, "")
                       .with_header("Range", "bytes=0-99999999")
                       .on("PUT", "/upload")
                       .only_when([](const httplib::Request& r) {
                         return r.get_header_value("Content-Range").rfind("bytes 8388608-", 0) == 0;
                       }));
  auto id = drive_upload(c, p, "r.bin", "root", std::nullopt, 8, hook(), cancel);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(drive.file(*id)->md5, md5_of(p));
  for (const auto& r : chunk_ranges()) EXPECT_EQ(r.find("bytes 9437184"), std::string::npos) << r;
  EXPECT_EQ(chunk_ranges(), (std::vector<std::string>{"bytes 0-8388607/9437184", "bytes 8388608-9437183/9437184",
                                                      "bytes */9437184", "bytes 8388608-9437183/9437184"}));
}

TEST_F(UploadTest, FinishedUploadWithoutAnIdIsAnError) {
  auto p = write_random("n.bin", 9 * MiB);
  drive.push_fault(Fault::status_code(200, "{}").on("PUT", "/upload").only_when([](const httplib::Request& r) {
    return r.get_header_value("Content-Range").rfind("bytes 8388608-", 0) == 0;
  }));
  auto id = drive_upload(c, p, "n.bin", "root", std::nullopt, 8, hook(), cancel);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "Google không trả mã tệp");
}

TEST_F(UploadTest, NinthFailedChunkInARowEndsTheUpload) {
  auto p = write_random("f.bin", 9 * MiB);
  drive.push_fault(Fault::status_code(503, {}, 9).on("PUT", "/upload").only_when(is_chunk));
  auto id = drive_upload(c, p, "f.bin", "root", std::nullopt, 8, hook(), cancel);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "Rớt mạng quá nhiều lần khi tải f.bin");
  EXPECT_EQ(id.error().kind(), ErrorKind::Plain);
  EXPECT_EQ(waits, (std::vector<long>{2, 4, 8, 16, 32, 32, 32, 32}));
}

TEST_F(UploadTest, FinalChunkAndStartRepliesAreFatal) {
  auto p = write_random("x.bin", 9 * MiB);
  drive.push_fault(Fault::status_code(403).on("PUT", "/upload").only_when(is_chunk));
  auto a = drive_upload(c, p, "x.bin", "root", std::nullopt, 8, hook(), cancel);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is_fatal());

  drive.push_fault(Fault::status_code(200, "").on("POST", "/upload"));
  auto b = drive_upload(c, p, "x.bin", "root", std::nullopt, 8, hook(), cancel);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is_fatal());
  EXPECT_EQ(b.error().message(), "Google báo lỗi 200");
}

// The session address is where the file's bytes go: one that leaves Drive's host, or drops to
// plain http away from loopback, is refused before a byte is sent there.
TEST_F(UploadTest, SessionAddressOffDrivesHostIsRefused) {
  auto p = write_random("x.bin", 9 * MiB);
  const std::string port = std::to_string(host.port());
  for (const std::string& where : std::vector<std::string>{"http://127.0.0.2:" + port + "/upload/drive/v3/files?upload_id=",
                                                           "http://example.com/upload?upload_id=",
                                                           "/upload/drive/v3/files?upload_id="}) {
    SCOPED_TRACE(where);
    drive.set_upload_location(where);
    auto r = drive_upload(c, p, "x.bin", "root", std::nullopt, 8, hook(), cancel);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_fatal());
    EXPECT_EQ(r.error().message(), "Google trả địa chỉ tải lên không hợp lệ");
  }
  EXPECT_TRUE(chunk_ranges().empty());
  drive.set_upload_location("");
  EXPECT_TRUE(drive_upload(c, p, "x.bin", "root", std::nullopt, 8, hook(), cancel));
}

TEST_F(UploadTest, ChunkNotFoundIsRetriedAfterAStatusQuery) {
  auto p = write_random("nf.bin", 9 * MiB);
  drive.push_fault(Fault::status_code(404).on("PUT", "/upload").only_when(is_chunk));
  auto id = drive_upload(c, p, "nf.bin", "root", std::nullopt, 8, hook(), cancel);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(waits, std::vector<long>{2});
  EXPECT_EQ(chunk_ranges()[1], "bytes */9437184");
}

TEST_F(UploadTest, LocalFailuresBeforeAndDuring) {
  auto missing = drive_upload(c, dir / "nope.bin", "nope.bin", "root", std::nullopt, 8, hook(), cancel);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("Không đọc được ", 0), 0u) << missing.error().message();
  EXPECT_TRUE(drive.log().empty());

  rt::CancelToken stop;
  stop.cancel();
  auto p = write_random("cx.bin", 9 * MiB);
  auto cancelled = drive_upload(c, p, "cx.bin", "root", std::nullopt, 8, hook(), stop);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "Đã huỷ");
}

TEST_F(UploadTest, FileCutShorterDuringTheUploadEndsEarly) {
  auto p = write_random("shrink.bin", 17 * MiB);
  // After the first chunk the file loses its tail.
  drive.push_fault(Fault::status_code(503).on("PUT", "/upload").only_when([p](const httplib::Request& r) {
    if (r.get_header_value("Content-Range").rfind("bytes 8388608-", 0) != 0) return false;
    std::filesystem::resize_file(p, 10 * MiB);
    return true;
  }));
  auto id = drive_upload(c, p, "shrink.bin", "root", std::nullopt, 8, hook(), cancel);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "early eof");
}

// A small file goes up as it is when it is read, whole, before anything is sent.
TEST_F(UploadTest, SmallFileIsReadWholeBeforeItIsSent) {
  // /proc reports a size of 0 and then reads as text: a file that grew after its size was taken.
  auto grown = drive_upload(c, "/proc/self/status", "status.txt", "root", std::nullopt, 8, hook(), cancel);
  ASSERT_TRUE(grown) << grown.error().message();
  auto f = drive.file(*grown);
  ASSERT_TRUE(f);
  EXPECT_GT(f->size, 0u);
  EXPECT_EQ(drive.content_of(*grown).rfind("Name:", 0), 0u);
  EXPECT_EQ(progress_sum(), f->size);

  // Cut shorter while its request is on the way: Drive keeps the bytes that were read.
  auto p = write_random("shrinks.bin", 5 * MiB);
  const std::string md5 = md5_of(p);
  drive.push_fault(Fault::slow_response("/upload", std::chrono::milliseconds(0)).only_when([p](const httplib::Request&) {
    std::filesystem::resize_file(p, 10);
    return true;
  }));
  auto shrunk = drive_upload(c, p, "shrinks.bin", "root", std::nullopt, 8, hook(), cancel);
  ASSERT_TRUE(shrunk) << shrunk.error().message();
  EXPECT_EQ(drive.file(*shrunk)->md5, md5);

  // A file that cannot be read fails with the system's text at once, nothing sent.
  drive.clear_log();
  auto unreadable = drive_upload(c, dir, "dir.bin", "root", std::nullopt, 8, hook(), cancel);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), fmt::format("{} (os error {})", std::strerror(EISDIR), EISDIR));
  EXPECT_TRUE(drive.log().empty());
  EXPECT_TRUE(waits.empty());
}

// A cancel that lands while the last bytes of a file are on their way does not lose the file;
// one that lands earlier still stops the upload at once.
TEST_F(UploadTest, ALateCancelLetsTheLastRequestFinish) {
  struct Case {
    const char* name;
    uint64_t size;
    bool kept;
  } cases[] = {
      {"multipart.bin", 1000, true},
      {"last-chunk.bin", 5 * MiB + 1, true},
      {"first-chunk.bin", 8 * MiB + 1, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    rt::CancelToken stop;
    auto p = write_random(k.name, k.size);
    drive.clear_log();
    // The cancel comes as the server takes the bytes; the reply is held back, so the request is
    // still in flight when the cancel is seen.
    drive.push_fault(Fault::slow_response("/upload", std::chrono::milliseconds(1500)).only_when([stop](const httplib::Request& r) {
      if (r.method == "POST" && r.get_param_value("uploadType") == "resumable") return false;  // the start
      stop.cancel();
      return true;
    }));
    auto id = drive_upload(c, p, k.name, "root", std::nullopt, 8, hook(), stop);
    if (k.kept) {
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_EQ(drive.file(*id)->md5, md5_of(p));
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message(), "Đã huỷ");
    }
  }
}

// A 2xx reply that lost the new file's id is settled by listing the name again: several new
// files of the bytes sent cannot be told apart and fail the file for good; a listing that fails
// leaves the reply unsettled, and the next call settles it before it sends anything.
TEST_F(UploadTest, AReplyThatLostItsIdIsSettledByTheNameListing) {
  const std::string bytes = "the same bytes";
  auto p = write_file("twin.txt", bytes);
  {
    NewFileNote note;
    note.before = std::set<std::string>{};  // noted while the folder was empty
    drive.add_file("twin.txt", "root", bytes);
    drive.push_fault(Fault::cut_after_head("/upload").on("POST"));
    auto id = drive_upload(c, p, "twin.txt", "root", std::nullopt, 8, hook(), cancel, &note);
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().is_fatal());
    EXPECT_NE(id.error().message().find("twin.txt"), std::string::npos) << id.error().message();
    EXPECT_EQ(requests("POST", "/upload").size(), 1u);
  }
  {
    drive.clear_log();
    NewFileNote note;
    note.before = std::set<std::string>{};
    auto q = write_random("late.bin", 6 * MiB);
    drive.push_fault(Fault::other_body("/upload", "{}").on("PUT").only_when(is_chunk));
    drive.push_fault(Fault::status_code(503, {}, 6).on("GET", "/drive/v3/files"));
    auto first = drive_upload(c, q, "late.bin", "root", std::nullopt, 8, hook(), cancel, &note);
    ASSERT_FALSE(first);
    EXPECT_FALSE(first.error().is_fatal());
    EXPECT_TRUE(note.unsettled);
    auto second = drive_upload(c, q, "late.bin", "root", std::nullopt, 8, hook(), cancel, &note);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(note.unsettled);
    EXPECT_EQ(requests("POST", "/upload").size(), 1u);  // the second call sent nothing
    size_t named = 0;
    for (const auto& f : drive.children(drive.root_id())) named += f.name == "late.bin";
    EXPECT_EQ(named, 1u);
    EXPECT_EQ(drive.file(*second)->md5, md5_of(q));
  }
}

// Every create of a new file carries the id taken for it, in every call of its attempts. A
// create met with 409 is settled by the file of that id: the file when it holds the bytes sent,
// for good a failure when it holds others, and nothing more is sent either way.
TEST_F(UploadTest, ACreateMetWith409IsSettledByTheFileOfItsId) {
  struct Case {
    const char* name;
    uint64_t size;
  } cases[] = {{"small.bin", 3000}, {"large.bin", 6 * MiB}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto p = write_random(k.name, k.size);
    NewFileNote note;
    note.ids = std::make_shared<DriveIdPool>(4);
    drive.clear_log();
    auto first = drive_upload(c, p, k.name, "root", std::nullopt, 8, hook(), cancel, &note);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(note.id);
    EXPECT_EQ(*first, *note.id);
    auto creates = requests("POST", "/upload");
    ASSERT_EQ(creates.size(), 1u);
    // "id" takes its place among the metadata's members in byte order.
    EXPECT_NE(creates[0].body.find(fmt::format(R"({{"id":"{}","modifiedTime":")", *note.id)), std::string::npos)
        << creates[0].body;

    // The same file again under the same note: the earlier send made it.
    drive.clear_log();
    progress.clear();
    auto again = drive_upload(c, p, k.name, "root", std::nullopt, 8, hook(), cancel, &note);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(progress_sum(), k.size);
    EXPECT_EQ(requests("POST", "/upload").size(), 1u);
    EXPECT_EQ(requests("GET", "/drive/v3/files/" + *first).size(), 1u);
    EXPECT_TRUE(chunk_ranges().empty());

    // Other bytes under the id: no second file and no byte more.
    auto other = write_random(std::string("other-") + k.name, k.size + 1);
    drive.clear_log();
    auto refused = drive_upload(c, other, k.name, "root", std::nullopt, 8, hook(), cancel, &note);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_fatal());
    EXPECT_EQ(refused.error().message(), fmt::format("Trên Drive đã có tệp {} với nội dung khác; không gửi lại.", k.name));
    EXPECT_EQ(requests("POST", "/upload").size(), 1u);
    EXPECT_TRUE(chunk_ranges().empty());
    size_t named = 0;
    for (const auto& f : drive.children(drive.root_id())) named += f.name == k.name;
    EXPECT_EQ(named, 1u);
    EXPECT_EQ(drive.file(*first)->md5, md5_of(p));
  }
}

// Ids are asked for in batches of what the job still needs (at most a thousand at a time); a
// server that makes none is told of in one line and not asked again.
TEST_F(UploadTest, IdsComeInBatchesAndARefusalIsToldOnce) {
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  DriveIdPool pool(1003, log);
  std::set<std::string> got;
  for (int i = 0; i < 1004; ++i) {
    auto id = pool.take(c);
    ASSERT_TRUE(id && *id);
    got.insert(**id);
  }
  EXPECT_EQ(got.size(), 1004u);
  std::vector<std::string> counts;
  for (const auto& r : requests("GET", "/drive/v3/files/generateIds")) {
    EXPECT_EQ(r.query("space"), "drive");
    EXPECT_EQ(r.query("type"), "files");
    counts.push_back(r.query("count"));
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"1000", "3", "1"}));
  EXPECT_TRUE(lines.empty());

  drive.clear_log();
  drive.refuse_generated_ids();
  DriveIdPool refused(5, log);
  for (int i = 0; i < 2; ++i) {
    auto id = refused.take(c);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_FALSE(*id);
  }
  EXPECT_EQ(requests("GET", "/drive/v3/files/generateIds").size(), 1u);
  ASSERT_EQ(lines.size(), 1u);
  // Nothing failed: the line gives no advice meant for a failure (sign in again, grant access).
  EXPECT_EQ(lines[0], "Google Drive không cấp mã tệp trước (mã 403); tệp mới được đối chiếu bằng danh sách thư mục");
}

// Ids that still fail after the scheme's tries (a rate limit, a 5xx that lasts) hold up no file:
// the job goes on without them, told once, and asks no more.
TEST_F(UploadTest, IdsThatKeepFailingAreDoneWithout) {
  struct Case {
    const char* what;
    Fault fault;
    size_t calls;
  } cases[] = {
      {"rate limit", Fault::rate_limited(403, 100), 1},
      {"5xx", Fault::status_code(503, {}, 100), size_t(RetryPolicy::kMaxAttempts)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    drive.clear_faults();
    drive.clear_log();
    drive.push_fault(Fault(k.fault).on("GET", "/drive/v3/files/generateIds"));
    std::vector<std::string> lines;
    NewFileNote note;
    note.ids = std::make_shared<DriveIdPool>(2, [&](const std::string& l) { lines.push_back(l); });
    for (const char* name : {"a.bin", "b.bin"}) {
      auto p = write_file(name, name);
      auto id = drive_upload(c, p, name, "root", std::nullopt, 8, hook(), cancel, &note);
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_EQ(drive.content_of(*id), name);
    }
    EXPECT_FALSE(note.id);
    EXPECT_EQ(requests("GET", "/drive/v3/files/generateIds").size(), k.calls);
    EXPECT_EQ(requests("POST", "/upload").size(), 2u);
    EXPECT_EQ(lines.size(), 1u);
  }
  drive.clear_faults();
}

// A create that Drive refuses for its id (fileIdNotUsable) goes again with one fresh id, and
// after a second refusal without one; the file is made once either way.
TEST_F(UploadTest, AnUnusableIdTakesOneFreshIdThenTheListing) {
  const std::string unusable = R"({"error":{"code":400,"message":"The provided file ID is not usable.","errors":[{"reason":"fileIdNotUsable"}]}})";
  struct Case {
    const char* name;
    uint64_t size;
    int refusals;
  } cases[] = {{"s1.bin", 3000, 1}, {"s2.bin", 3000, 2}, {"l1.bin", 6 * MiB, 1}, {"l2.bin", 6 * MiB, 2}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto p = write_random(k.name, k.size);
    NewFileNote note;
    note.ids = std::make_shared<DriveIdPool>(1);
    drive.clear_log();
    drive.push_fault(Fault::status_code(400, unusable, k.refusals).on("POST", "/upload"));
    auto id = drive_upload(c, p, k.name, "root", std::nullopt, 8, hook(), cancel, &note);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(drive.file(*id)->md5, md5_of(p));
    EXPECT_EQ(requests("POST", "/upload").size(), size_t(k.refusals) + 1);
    EXPECT_EQ(note.id.has_value(), k.refusals == 1);
    size_t named = 0;
    for (const auto& f : drive.children(drive.root_id())) named += f.name == k.name;
    EXPECT_EQ(named, 1u);
  }
}

}  // namespace
