#pragma once
// The per-item workers of a download job: a plain pool writes each planned file below a root
// folder, skipping one already there with the Drive size; the zip branch hands each file to the
// zip stream writer, in memory when it is small, else through the work folder, or (small-files
// mode) writes it next to the archive.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download_item.h"
#include "download_plan.h"
#include "file_attempts.h"
#include "google_client.h"
#include "local_files.h"
#include "task.h"
#include "zip_stream.h"

namespace vel {

inline constexpr uint64_t kDownloadMemory = 256ULL << 20;
// What an export is counted as before it arrives: Google exports nothing larger.
inline constexpr uint64_t kExportCharge = 10ULL << 20;

// Bytes of whole bodies that may sit in memory at once, in flight or waiting for the writer.
class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t total) : total_(total) {}
  uint64_t total() const { return total_; }
  // Waits until `n` bytes are free; false once the token fires.
  bool acquire(uint64_t n, const rt::CancelToken& cancel);
  bool try_acquire(uint64_t n);
  void release(uint64_t n);
  uint64_t peak() const { return peak_.load(); }

 private:
  const uint64_t total_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t held_ = 0;
  std::atomic<uint64_t> peak_{0};
};

struct DownloadCtx {
  google::GoogleClient client;
  std::shared_ptr<const WriteRoot> root;
  TaskPtr task;
  RetryWait wait = real_retry_wait();
  std::chrono::seconds stall = kDownloadStall;
};

struct ZipDownloadCtx {
  ZipSender tx;
  google::GoogleClient client;
  std::shared_ptr<const WriteRoot> out, work;
  TaskPtr task;
  uint64_t threshold = 0;
  bool all = false;
  std::shared_ptr<MemoryBudget> budget;
  RetryWait wait = real_retry_wait();
  std::chrono::seconds stall = kDownloadStall;
};

// One planned file below the ctx's root, with its attempts.
void download_worker(const std::string& name, const DlWork& work, const std::shared_ptr<DownloadCtx>& ctx);

// One planned file of the zip branch; `index` is its place in the plan, which names its file in
// the work folder.
void download_one(const std::string& name, size_t index, const DlWork& work,
                  const std::shared_ptr<ZipDownloadCtx>& ctx);

// The works whose regular file exists below `root`, in order, as files to pack.
std::vector<LocalFile> gather_downloaded(const std::vector<DlWork>& works, const WriteRoot& root);

}  // namespace vel
