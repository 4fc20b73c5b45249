/*
 * Serves the manifest and the added files from one route and logs each request before answering
 * it. `handle` copies what it needs under the mutex and unlocks before it sleeps or sends, so a
 * slow or stalled download does not block other requests or the setters. File bodies come from a
 * piece-by-piece provider that applies the stall and cut limits for both the fixed-length and the
 * chunked form. A stalled provider waits on a shared flag that `release` sets and the destructor
 * sets too.
 */
#include "fake_downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace vel::fakes {

namespace fs = std::filesystem;

// The pattern captures the rest of the path, slashes included, as the key into files_.
FakeDownloads::FakeDownloads(FakeHost& host) {
  host.server().Get(R"(/velantra-app/(.+))", [this](const httplib::Request& rq, httplib::Response& rs) { handle(rq, rs); });
}

FakeDownloads::~FakeDownloads() { release(); }

// Clears the manifest file, which would otherwise take precedence over this body.
// set_manifest_file in turn leaves the status and type set here in force.
void FakeDownloads::set_manifest(std::string body, int status, std::string type) {
  std::lock_guard lk(mu_);
  manifest_ = std::move(body);
  manifest_status_ = status;
  manifest_type_ = std::move(type);
  manifest_file_.clear();
}

void FakeDownloads::set_manifest_file(fs::path p) {
  std::lock_guard lk(mu_);
  manifest_file_ = std::move(p);
}

void FakeDownloads::set_manifest_delay(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  manifest_delay_ = d;
}

void FakeDownloads::add_file(const std::string& rel, std::string bytes, FileOpts opts) {
  std::lock_guard lk(mu_);
  // Taken before the bytes are moved away.
  uint64_t size = bytes.size();
  files_[rel] = File{std::move(bytes), {}, size, opts};
}

void FakeDownloads::add_disk_file(const std::string& rel, fs::path p, FileOpts opts) {
  std::lock_guard lk(mu_);
  // Fixed when the file is added; throws when the file cannot be measured.
  uint64_t size = fs::file_size(p);
  files_[rel] = File{{}, std::move(p), size, opts};
}

// The flag is never lowered again: later responses with a stall end at that point without waiting.
void FakeDownloads::release() { released_->store(true); }

std::vector<FakeDownloads::Received> FakeDownloads::log() const {
  std::lock_guard lk(mu_);
  return log_;
}

size_t FakeDownloads::requests_of(const std::string& rel) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& r : log_) n += r.path == rel;
  return n;
}

void FakeDownloads::handle(const httplib::Request& rq, httplib::Response& rs) {
  const std::string rel = rq.matches[1];
  Received got{rel, {}, {}};
  // Rebuilt from the parsed parameters, so values are decoded and the order may differ from the
  // request line.
  for (const auto& [k, v] : rq.params) got.query += (got.query.empty() ? "" : "&") + k + "=" + v;
  for (const auto& [k, v] : rq.headers) {
    std::string name = k;
    for (auto& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    got.headers[name] = v;
  }

  std::unique_lock lk(mu_);
  log_.push_back(std::move(got));
  if (rel == "app.json") {
    std::string body = manifest_;
    if (!manifest_file_.empty()) {
      // Read anew each time, so an edited manifest shows at the next request; an unreadable file
      // gives an empty body.
      std::ifstream in(manifest_file_, std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      body = ss.str();
    }
    int status = manifest_status_;
    std::string type = manifest_type_;
    auto delay = manifest_delay_;
    lk.unlock();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    rs.status = status;
    rs.set_content(body, type);
    return;
  }
  auto it = files_.find(rel);
  if (it == files_.end()) {
    rs.status = 404;
    rs.set_content("<!doctype html><title>404</title><p>Không có tệp này.</p>", "text/html");
    return;
  }
  // The response works on its own copy, since sending starts after this method returns and
  // add_file may replace the entry by then.
  auto file = std::make_shared<File>(it->second);
  lk.unlock();

  auto released = released_;
  std::shared_ptr<int> fd;
  if (!file->disk.empty()) {
    // Closed when the last copy of the provider goes. A failed open stays -1 and makes the first
    // read end the response short.
    fd = std::shared_ptr<int>(new int(::open(file->disk.c_str(), O_RDONLY | O_CLOEXEC)), [](int* f) {
      if (*f >= 0) ::close(*f);
      delete f;
    });
  }
  // Sends one piece from `offset`, honouring the stall and the cut: the bytes sent, or none to
  // end the response short.
  auto provide = [file, released, fd](size_t offset, httplib::DataSink& sink) -> std::optional<size_t> {
    const FileOpts& o = file->opts;
    if (o.stall_after && offset >= *o.stall_after) {
      while (!released->load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return std::nullopt;
    }
    if (o.cut_after && offset >= *o.cut_after) return std::nullopt;
    // With a stall after 100000 bytes and 64 KiB pieces, the first piece has 65536 bytes, the
    // second is trimmed to 34464, and the third call starts at 100000 and waits.
    uint64_t end = std::min<uint64_t>(file->size, offset + o.piece);
    if (o.stall_after) end = std::min<uint64_t>(end, *o.stall_after);
    if (o.cut_after) end = std::min<uint64_t>(end, *o.cut_after);
    size_t n = size_t(end - offset);
    if (!fd) return sink.write(file->bytes.data() + offset, n) ? std::optional<size_t>(n) : std::nullopt;
    std::vector<char> buf(n);
    // Reads at an explicit offset, so no file position has to be kept between calls.
    ssize_t got_n = *fd >= 0 ? ::pread(*fd, buf.data(), n, off_t(offset)) : -1;
    if (got_n <= 0 || !sink.write(buf.data(), size_t(got_n))) return std::nullopt;
    return size_t(got_n);
  };

  rs.status = 200;
  if (file->opts.length) {
    rs.set_content_provider(size_t(file->size), "application/octet-stream",
                            [provide](size_t offset, size_t, httplib::DataSink& sink) {
                              return provide(offset, sink).has_value();
                            });
  } else {
    // Counts the bytes really sent, shared so that copies of the provider agree. Only a full count
    // reaches `done`, which closes the chunked body properly; a cut leaves it without an end.
    auto sent = std::make_shared<size_t>(0);
    rs.set_chunked_content_provider("application/octet-stream", [provide, sent, file](size_t, httplib::DataSink& sink) {
      if (*sent >= file->size) {
        sink.done();
        return true;
      }
      auto n = provide(*sent, sink);
      if (!n) return false;
      *sent += *n;
      return true;
    });
  }
}

}  // namespace vel::fakes
