#pragma once
// Stand-in for the maker's download folder "/velantra-app/": the update manifest app.json and
// installer files, served with or without a length, slowly, stalled or cut, with a log of every
// request.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_host.h"

namespace vel::fakes {

// How an installer file is served.
struct ServedFileOpts {
  bool length = true;                   // announce Content-Length, else chunked
  std::optional<uint64_t> stall_after;  // send this many bytes, then nothing until release()
  std::optional<uint64_t> cut_after;    // send this many bytes, then close the connection
  size_t piece = 64 * 1024;
};

class FakeDownloads {
 public:
  struct Received {
    std::string path;  // below the folder, e.g. "app.json"
    std::string query;
    std::map<std::string, std::string> headers;  // names in lower case
  };
  using FileOpts = ServedFileOpts;

  explicit FakeDownloads(FakeHost& host);
  ~FakeDownloads();  // releases stalled responses

  // What GET app.json answers.
  void set_manifest(std::string body, int status = 200, std::string type = "application/json");
  // app.json read from this file at every request (the standalone program).
  void set_manifest_file(std::filesystem::path p);
  // Every manifest answer waits this long first.
  void set_manifest_delay(std::chrono::milliseconds d);

  void add_file(const std::string& rel, std::string bytes, FileOpts opts = {});
  // Served from disk piece by piece (large images for benchmarks).
  void add_disk_file(const std::string& rel, std::filesystem::path p, FileOpts opts = {});
  // Ends every stalled response (the connection closes short).
  void release();

  std::vector<Received> log() const;
  size_t requests_of(const std::string& rel) const;

 private:
  struct File {
    std::string bytes;
    std::filesystem::path disk;
    uint64_t size = 0;
    FileOpts opts;
  };
  void handle(const httplib::Request& rq, httplib::Response& rs);

  mutable std::mutex mu_;
  std::string manifest_ = "{}";
  int manifest_status_ = 200;
  std::string manifest_type_ = "application/json";
  std::filesystem::path manifest_file_;
  std::chrono::milliseconds manifest_delay_{0};
  std::map<std::string, File> files_;
  std::vector<Received> log_;
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace vel::fakes
