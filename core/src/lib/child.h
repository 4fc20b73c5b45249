#pragma once
// Child processes: the rar tool, and the disk-image, copy and launcher tools of an update.
// Started with an argument list, never through a shell; waited for with the caller's
// cancellation, or left running.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "rt/cancel.h"

namespace vel {

struct ChildSpec {
  // A path with a "/", used as given, or a bare name looked up in the search path.
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program's own name
  // ":"-separated folders for finding `program`, also handed to the child as its PATH; none:
  // this process's own PATH. Empty entries are skipped: they would mean the current folder.
  std::optional<std::string> search_path;
  // Collect standard output and error (the first 64 KiB of each) instead of sharing ours.
  bool capture = false;
};

struct ChildExit {
  int code = -1;  // the exit status, -1 when a signal ended it
  std::string out, err;
};

// The first executable regular file named `name` in the folders of `search_path`.
std::optional<std::filesystem::path> find_program(const std::string& name, const std::string& search_path);

// One started child. Destroying it without wait() or detach() kills and collects it, so no
// error path leaves a process behind.
class Child {
 public:
  // The errno of the failure when it cannot be started (ENOENT when the name is not found).
  static std::expected<Child, int> start(const ChildSpec& spec);

  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // Waits for the end, reading captured output meanwhile. A cancelled token kills the child and
  // fails with "Đã huỷ".
  Result<ChildExit> wait(const rt::CancelToken& cancel);
  Result<ChildExit> wait();

  // Leaves the child running on its own (the program ends soon after, which releases it).
  void detach();

 private:
  Child() = default;
  Result<ChildExit> wait_impl(const rt::CancelToken* cancel);
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

// "{description} (os error {n})", the system's text for an errno value.
std::string os_error_text(int errnum);

}  // namespace vel
