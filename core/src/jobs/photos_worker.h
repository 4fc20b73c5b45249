#pragma once
// Uploading media to Google Photos. Bytes go up in parallel; the tokens they yield are parked by
// their place in natural path order and turned into media items in windows of 50, strictly in
// that order, whatever order the uploads finish in.
#include <atomic>
#include <cstdint>
#include <functional>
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

// One uploaded file waiting for its media item; `key` is the caller's own name for the file
// (a sync remembers it once the item is made).
struct PhotosParked {
  PhotosBatchItem item;
  std::string key;
};

struct PhotosBatch {
  uint64_t next = 0;  // first position of the first window not yet sent
  std::map<uint64_t, PhotosParked> parked;
};

// Told of each batch call that Google answered: the batch, for each entry whether its media item
// was made, and, when the album could not settle an unsure reply (only with `keep_unsettled`),
// the album's count read before the send. Called in position order, one call at a time.
using PhotosBatchHook =
    std::function<void(const std::vector<PhotosParked>&, const std::vector<bool>&, std::optional<uint64_t> unsettled)>;

struct PhotosTarget {
  google::GoogleClient client;
  std::optional<std::string> album;
  TaskPtr task;
  // Held from parking until the last batch call of that worker has returned: batch calls never
  // overlap and always go in position order.
  std::mutex batch_mu;
  PhotosBatch batch;
  RetryWait wait = real_retry_wait();
  // Empty: an upload's counting (a refused call is an error for each of its items). Set: a
  // sync's, where a refused call counts one error under this name. Either way every item that a
  // call did not make is an error, and a sync's log line names their files.
  std::string batch_fail_name;
  PhotosBatchHook on_batch;
  // Set by a sync, which settles later what an album cannot settle now: see photos_batch_create.
  bool keep_unsettled = false;
  // Set by a sync: called before each batch call, in position order; an error keeps the batch
  // from being sent and is the batch's failure.
  std::function<Status()> before_batch;
  // How one file's bytes go up, giving its upload token (and adding its length to `sent`).
  // Empty: photos_upload_bytes by its path. A sync reads them beneath the folder it holds.
  std::function<Result<std::string>(const LocalFile&, std::atomic<uint64_t>& sent)> upload;
};

void photos_upload_worker(const std::string& display, uint64_t position, const LocalFile& file,
                          const std::shared_ptr<PhotosTarget>& target, std::string key = {});

// Takes every complete window out of the parked map, from `next` on, in position order, and
// moves `next` past them; stops at the first window with a position missing.
std::vector<PhotosParked> take_ready_windows(PhotosBatch& b);

// One batch call of 1 to 50 items; counts and logs its own outcome, then tells the hook. Once its
// request has gone out a cancel does not cut it: the task's `uncut` counts its items until the
// hook has been told, so a cancelled task ends with them counted and recorded.
void photos_add_batch(PhotosTarget& target, const std::vector<PhotosParked>& entries);

// What is still parked after the pool, in position order, in calls of 50.
void photos_final_flush(PhotosTarget& target);

}  // namespace vel
