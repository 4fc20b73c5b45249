#pragma once
// Uploading media to Google Photos. Bytes go up in parallel; the tokens they yield are parked by
// their place in natural path order and turned into media items in windows of 50, strictly in
// that order, whatever order the uploads finish in.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "file_attempts.h"
#include "google_client.h"
#include "local_files.h"
#include "task.h"

namespace vel {

inline constexpr uint64_t kPhotosBatch = 50;

// (upload token, file name)
using PhotosBatchItem = std::pair<std::string, std::string>;

struct PhotosBatch {
  uint64_t next = 0;  // first position of the first window not yet sent
  std::map<uint64_t, PhotosBatchItem> parked;
};

struct PhotosTarget {
  google::GoogleClient client;
  std::optional<std::string> album;
  TaskPtr task;
  // Held from parking until the last batch call of that worker has returned: batch calls never
  // overlap and always go in position order.
  std::mutex batch_mu;
  PhotosBatch batch;
  RetryWait wait = real_retry_wait();
};

void photos_upload_worker(const std::string& display, uint64_t position, const LocalFile& file,
                          const std::shared_ptr<PhotosTarget>& target);

// One batch call of 1 to 50 items; counts and logs its own outcome.
void photos_add_batch(const google::GoogleClient& client, Task& task, const std::vector<PhotosBatchItem>& items,
                      const std::optional<std::string>& album);

// What is still parked after the pool, in position order, in calls of 50.
void photos_final_flush(PhotosTarget& target);

}  // namespace vel
