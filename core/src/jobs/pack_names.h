#pragma once
// The name of a packed set (an archive, its volumes, the volumes of one large file) is chosen
// before packing from what the destination already holds. A second backup of the same folder
// then travels under a name of its own: none of its volumes can be taken for, mixed with, or
// written over a volume of the first.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dest.h"
#include "error.h"
#include "job_env.h"
#include "local_files.h"
#include "task.h"

namespace vel {

// How a name is compared against those at a destination: in NFC, since a Mac writes names
// decomposed and they look no different; `fold` also folds letter case.
std::string dest_name_key(std::string_view name, bool fold);

class DestNames {
 public:
  DestNames() = default;  // nothing at the destination
  // `fold`: names that differ only in letter case are one (a NAS share may fold them). `place`:
  // the destination as the process-wide register of claimed set names knows it (empty: outside
  // the register).
  DestNames(const std::vector<std::string>& names, bool fold, std::string place = {});

  // Whether an entry begins with `stem` followed by ".7z", ".zip", ".z", ".rar", ".part" or "."
  // and a digit: any archive, volume or temporary a set of that name could be written as. An
  // entry ending in ".part" is a temporary a crashed run left behind, which the next writer of
  // that name replaces: it takes nothing.
  bool taken(std::string_view stem) const;
  // Claims `stem` for this job when nothing at the destination takes it and no other job of the
  // process holds a claim on it (or on a name whose set it could meet) there. The claim lasts
  // until the last copy of this object goes away, or for the life of the process once `keep`.
  bool claim(std::string_view stem) const;
  // The sets claimed so far are about to be written at the destination: their names stay taken
  // there for the rest of the process. A task that starts later may have listed the folder
  // before they appeared, and a Drive listing need not show a file made moments ago.
  void keep() const;
  // `stem`, "stem (2)", "stem (3)", …: the first that can be claimed, claimed. With a `tail` (the
  // longest ending a name of the set gets, such as ".7z.1000"), each try gives up the end of
  // `stem` so that it, its number and the tail stay within one file name's 255 bytes.
  std::string free_stem(const std::string& stem, std::string_view tail = {}) const;
  // One more name counted as there, such as an output this upload already sends.
  void add(std::string_view name) { names_.insert(key(name)); }

 private:
  struct Claims;
  std::string key(std::string_view s) const { return dest_name_key(s, fold_); }
  std::set<std::string, std::less<>> names_;
  bool fold_ = false;
  std::shared_ptr<Claims> claims_;
};

// The entries directly in the upload's destination folder, read afresh: every page of the Drive
// folder's listing (exact names), or the NAS folder's entries (letter case folded). Photos keeps
// no names to avoid. Names are claimed in the register under the NAS folder's device and inode,
// or the Drive account and folder id (My Drive by its real id, however the destination names it).
Result<DestNames> dest_names(const JobEnv& env, const Task& task, const Dest& dest);

// The name a set is known by: its first volume's name without the volume number
// ("Tên.7z.001" -> "Tên.7z", "Tên.part1.rar" -> "Tên.rar"); a name with no number stays whole.
std::string packed_set_name(std::string_view first_volume);

// The number of a volume ("Tên.7z.012" -> 12, "Tên.part3.rar" -> 3); 0 for a name with none.
uint64_t volume_number(std::string_view name);

// The packed sets among `files` (LocalFile::set): number -> the set's name, its volume count.
std::map<uint32_t, std::pair<std::string, size_t>> packed_sets(const std::vector<LocalFile>& files);

// The line of a set given up because only `sent` of its `total` volumes could be sent. On Drive
// the sent volumes went to the trash, except those `left` in the folder (their names).
std::string set_dropped_text(const std::string& name, size_t sent, size_t total, bool drive,
                             const std::vector<std::string>& left = {});

// The line of a NAS set given up because the volume `volume` could not take its final name.
std::string set_publish_failed_text(const std::string& name, const std::string& volume);

// The failure of a NAS folder that is missing or no folder.
std::string nas_folder_missing_text(const std::string& path);

}  // namespace vel
