#pragma once
// The zip archive of a download, written while the downloads still run: workers hand finished
// items over a bounded channel, one writer appends them in arrival order.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "error.h"
#include "out_file.h"
#include "rt/cancel.h"
#include "rt/channel.h"
#include "task.h"

namespace vel {

struct ZipStreamEntry {
  enum class Form { Bytes, File };
  Form form = Form::Bytes;
  std::string name;            // the entry's path inside the archive
  int64_t mtime = 0;           // Unix seconds; 0 when unknown
  std::string bytes;           // Form::Bytes: the whole body
  std::filesystem::path path;  // Form::File: a complete file, removed once it is in the archive
  // Whatever the sender keeps alive until the entry is written or dropped (a share of the
  // memory that whole bodies may take).
  std::shared_ptr<void> hold;

  static ZipStreamEntry of_bytes(std::string name, int64_t mtime, std::string bytes);
  static ZipStreamEntry of_file(std::string name, int64_t mtime, std::filesystem::path path);
};

using ZipChannel = rt::Channel<ZipStreamEntry>;

// A sending end. Copies share one hold on the channel; when the last copy is gone the channel
// closes and the writer finishes once it has taken what waits.
class ZipSender {
 public:
  ZipSender() = default;
  // Waits while the channel is full. False once the writer is gone (or the token fired).
  bool send(ZipStreamEntry e, const rt::CancelToken& token = rt::CancelToken()) const;
  // Lets go of this copy's hold.
  void reset() { hold_.reset(); }
  explicit operator bool() const { return hold_ != nullptr; }

 private:
  friend std::pair<ZipSender, class ZipReceiver> zip_channel(size_t capacity);
  struct Hold;
  std::shared_ptr<Hold> hold_;
};

// The only receiving end. Dropping it (or close) makes every later send fail.
class ZipReceiver {
 public:
  ZipReceiver() = default;
  ZipReceiver(ZipReceiver&&) = default;
  ZipReceiver& operator=(ZipReceiver&&) = default;
  ~ZipReceiver() { close(); }
  // The next entry; nothing once every sending end is gone and nothing waits.
  std::optional<ZipStreamEntry> recv();
  // Closes the channel and drops what still waits in it.
  void close();

 private:
  friend std::pair<ZipSender, ZipReceiver> zip_channel(size_t capacity);
  std::shared_ptr<ZipChannel> ch_;
};

inline constexpr size_t kZipChannelSize = 64;
std::pair<ZipSender, ZipReceiver> zip_channel(size_t capacity = kZipChannelSize);

// Appends every received entry to a new zip at `archive` and finishes it when the channel ends or
// the task is cancelled. Returns the number of entries written. Blocking. `finished`, when given,
// tells whether the archive got its central directory: after a failed entry it may still have, and
// then it reads with what it holds; without one no tool opens it.
Result<uint64_t> zip_stream_writer(ZipReceiver rx, const OutTarget& archive, const Task& task, uint32_t level,
                                   bool* finished = nullptr);

}  // namespace vel
