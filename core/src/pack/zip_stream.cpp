/*
 * Carries finished items from any number of senders to one writer, which appends them to a zip in
 * the order received. Copies of a sender share one Hold whose destructor closes the channel, so
 * the writer's loop ends once the last copy is gone and the waiting entries are taken. When an
 * entry fails, the receiver is closed before the archive is finished, so senders stop while the
 * entries already written still get a central directory.
 */
#include "zip_stream.h"

#include <sys/stat.h>

#include <vector>

#include "out_file.h"
#include "source_file.h"
#include "zip_archive.h"
#include "zip_writer.h"

namespace vel {

ZipStreamEntry ZipStreamEntry::of_bytes(std::string name, int64_t mtime, std::string bytes) {
  ZipStreamEntry e;
  e.form = Form::Bytes;
  e.name = std::move(name);
  e.mtime = mtime;
  e.bytes = std::move(bytes);
  return e;
}

ZipStreamEntry ZipStreamEntry::of_file(std::string name, int64_t mtime, std::filesystem::path path) {
  ZipStreamEntry e;
  e.form = Form::File;
  e.name = std::move(name);
  e.mtime = mtime;
  e.path = std::move(path);
  return e;
}

struct ZipSender::Hold {
  std::shared_ptr<ZipChannel> ch;
  ~Hold() {
    if (ch) ch->close();
  }
};

bool ZipSender::send(ZipStreamEntry e, const rt::CancelToken& token) const {
  if (!hold_) return false;
  return hold_->ch->send(std::move(e), token);
}

std::optional<ZipStreamEntry> ZipReceiver::recv() {
  if (!ch_) return std::nullopt;
  return ch_->recv();
}

void ZipReceiver::close() {
  if (!ch_) return;
  // Closing comes before draining: nothing new can slip in, and recv reports the end instead of
  // waiting.
  ch_->close();
  // Entries still waiting may hold whole bodies; they go now rather than with the last sender.
  while (ch_->recv()) {
  }
  // Makes a second close, such as the destructor's after an explicit one, return at once.
  ch_.reset();
}

std::pair<ZipSender, ZipReceiver> zip_channel(size_t capacity) {
  auto ch = std::make_shared<ZipChannel>(capacity);
  ZipSender tx;
  tx.hold_ = std::make_shared<ZipSender::Hold>();
  tx.hold_->ch = ch;
  ZipReceiver rx;
  rx.ch_ = std::move(ch);
  return {std::move(tx), std::move(rx)};
}

namespace {

Status write_file_entry(ZipWriter& zip, const ZipStreamEntry& e, uint32_t level) {
  struct stat st {};
  // A failed stat counts as size 0, since the size only decides whether ZIP64 room is kept in
  // advance; the open below reports the missing file.
  uint64_t size = ::stat(e.path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
  if (auto s = zip.start_entry(e.name, zip_entry_options(e.name, size, level, e.mtime)); !s) return s;
  SourceFile src;
  if (auto s = src.open(e.path); !s) return s;
  std::vector<char> buf(8192);
  for (;;) {
    auto n = src.read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto s = zip.write(buf.data(), *n); !s) return s;
  }
  src.close();
  std::error_code ec;
  std::filesystem::remove(e.path, ec);
  return {};
}

}  // namespace

Result<uint64_t> zip_stream_writer(ZipReceiver rx, const OutTarget& archive, const Task& task, uint32_t level,
                                   bool* finished) {
  if (finished) *finished = false;
  auto out = OutFile::create(archive, 1 << 20);
  if (!out) {
    rx.close();
    return fail(zip_create_error(archive.path, out.error().message()));
  }
  ZipWriter zip(std::move(*out));
  uint64_t count = 0;
  while (auto e = rx.recv()) {
    // Cancelling is no error here: the entry just taken is dropped, the archive is still finished,
    // and the count covers the entries before it.
    if (task.cancel.is_cancelled()) break;
    Status st;
    if (e->form == ZipStreamEntry::Form::File) {
      st = write_file_entry(zip, *e, level);
    } else {
      st = zip.start_entry(e->name, zip_entry_options(e->name, e->bytes.size(), level, e->mtime));
      if (st) st = zip.write(e->bytes.data(), e->bytes.size());
    }
    if (!st) {
      // Stop taking entries at once, then keep what was written readable.
      rx.close();
      // The caller gets the entry's own error; the outcome of finish shows only through the flag.
      if (finished) *finished = bool(zip.finish());
      else (void)zip.finish();
      return fail(st.error());
    }
    ++count;
  }
  rx.close();
  if (auto st = zip.finish(); !st) return fail(st.error());
  if (finished) *finished = true;
  return count;
}

}  // namespace vel
