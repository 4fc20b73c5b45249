#pragma once
// Uploading a file list below one Drive folder: the folder chain of every relative path is found
// or made once per job, a target folder's files are listed at most once per job for the
// duplicate check, and each file gets its own worker with up to four attempts.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drive.h"
#include "file_attempts.h"
#include "local_files.h"
#include "task.h"

namespace vel {

struct DriveTarget {
  google::GoogleClient client;
  std::string root;

  // Relative folder path -> Drive id, under `folders_mu` (held only to read or add an entry).
  // `make_mu` is held across the lookups and creations of one chain, so two workers never both
  // create the same folder, while workers whose folders are known go on.
  std::mutex folders_mu;
  std::map<std::string, std::string> folders;
  std::mutex make_mu;

  // Drive folder id -> its files: name -> (size, id). Shared, not copied, by the workers of one
  // folder. `listing_mu` is held while a folder is listed, `listings_mu` only to read or add.
  using Listing = std::map<std::string, std::pair<uint64_t, std::string>>;
  std::mutex listings_mu;
  std::map<std::string, std::shared_ptr<const Listing>> listings;
  std::mutex listing_mu;

  // Ids for the job's new files, fetched from the account as the workers take them.
  std::shared_ptr<google::DriveIdPool> ids;
};

// `new_files`: how many new files the job may make (how many ids it asks for ahead); `log`
// hears the line of a server that makes none.
std::shared_ptr<DriveTarget> drive_target_new(google::GoogleClient client, std::string root, uint64_t new_files = 0,
                                              google::DriveIdPool::LogFn log = {});

// The Drive id of the folder at `path` ("a/b") below the target's root, made when missing.
Result<std::string> ensure_drive_path(DriveTarget& target, const std::string& path);

// A name or id inside a query's quotes: backslashes doubled, then quotes escaped.
std::string drive_query_escape(const std::string& s);

// The volumes of an upload's packed sets (LocalFile::set) that this task made in Drive. A set
// that loses a volume, or is left unfinished by a cancel, is given up whole: the volumes made
// go to the Drive trash through a client the cancel does not stop, leave the task's made items,
// and count neither in `ok` nor in `done`; one line names the set.
class DriveSets {
 public:
  // `sets`: number -> name, volumes. `trash`: a client of the account whose requests no cancel
  // of the task cuts.
  DriveSets(std::map<uint32_t, std::pair<std::string, size_t>> sets, google::GoogleClient trash_client);

  // Whether the set was given up already: its other volumes need not be sent.
  bool dropped(uint32_t set);
  // A volume `name` of `bytes` bytes made in Drive as `id` (and counted in `ok` and `done`).
  void made(Task& task, uint32_t set, const std::string& id, uint64_t bytes, const std::string& name);
  // A volume that failed for good (recorded already) or was not sent since its set was dropped.
  void lost(Task& task, uint32_t set);
  // After a cancel: every set not whole is given up.
  void cancel(Task& task);

 private:
  struct Made {
    std::string id;
    uint64_t bytes = 0;
    std::string name;
  };
  struct Set {
    std::string name;
    size_t size = 0, resolved = 0, sent = 0;
    bool failed = false;
    std::vector<Made> made;
    size_t trashing = 0;            // trash calls not yet returned
    std::vector<std::string> left;  // volumes whose trash failed: still in the folder
    bool told = false;              // the set's line is written
  };
  // Under the lock: gives the set up; what to trash comes back.
  std::vector<Made> give_up(Task& task, Set& s);
  // One volume settled: `made` when Drive holds it, nothing when it is lost.
  void resolve(Task& task, uint32_t set, std::optional<Made> made);
  // Trashes the volumes of set `set` (all at once), then writes the set's line when it was its
  // last business (`tell`).
  void trash(Task& task, uint32_t set, const std::vector<Made>& gone, bool tell);
  // Under the lock: the set's line, when the set is given up, settled and its trash calls done.
  std::optional<std::string> line(Task& task, Set& s);
  google::GoogleClient trash_;
  std::mutex mu_;
  std::map<uint32_t, Set> sets_;
};

struct DriveUploadCtx {
  google::GoogleClient client;
  std::string k;
  std::shared_ptr<DriveTarget> target;
  TaskPtr task;
  uint64_t chunk_mb = 32;
  bool skip_dup = true;
  RetryWait wait = real_retry_wait();
  std::shared_ptr<DriveSets> sets;  // when the list holds volumes of packed sets
};

void drive_upload_worker(const std::string& display, const LocalFile& file,
                         const std::shared_ptr<DriveUploadCtx>& ctx);

}  // namespace vel
