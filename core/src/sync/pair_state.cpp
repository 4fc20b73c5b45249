#include "pair_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fd.h"
#include "fs_util.h"
#include "json_read.h"
#include "names.h"
#include "text.h"

namespace vel {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

bool read_texts(const Json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_array()) return false;
  out.reserve(it->size());
  for (const Json& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

// A batch left unsettled: its album, its count and its two lists of one length, each of its type;
// anything else spoils the file as a wrong type of any other key does.
bool read_unsettled(const Json& obj, std::optional<UnsettledBatch>& out) {
  auto it = obj.find("unsettled");
  if (it == obj.end()) return true;
  if (!it->is_object()) return false;
  auto album = it->find("album"), count = it->find("count");
  if (album == it->end() || !album->is_string() || count == it->end() || !count->is_number_unsigned()) return false;
  UnsettledBatch b;
  b.album = album->get<std::string>();
  b.count = count->get<uint64_t>();
  if (!read_texts(*it, "keys", b.keys) || !read_texts(*it, "names", b.names)) return false;
  if (b.album.empty() || b.keys.empty() || b.keys.size() != b.names.size()) return false;
  out = std::move(b);
  return true;
}

bool is_real_path_key(std::string_view key) {
  return key == "real_local" || key == "real_nas" || key == "real_local_hex" || key == "real_nas_hex";
}

// The state file as this program writes it (compact or spaced, keys in any order, the escapes
// a JSON writer uses for names) read straight into the State: a pair of thousands of files pays
// for no tree of JSON values. Anything else it declines (nothing), and the general reader, which
// refuses what is not strict JSON, decides: both give the same State for every text this one takes.
class QuickReader {
 public:
  explicit QuickReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // With `head`, stops at the first key after the real paths: what was read so far is the answer.
  std::optional<State> read(bool head = false) {
    State s;
    bool seen_both = false, seen_sent = false, seen_album = false, seen_rl = false, seen_rn = false, seen_hl = false,
         seen_hn = false, seen_ml = false, seen_mn = false;
    ws();
    if (!eat('{')) return std::nullopt;
    ws();
    if (!eat('}')) {
      for (;;) {
        std::string key;
        if (!string(key)) return std::nullopt;
        ws();
        if (!eat(':')) return std::nullopt;
        ws();
        if (head && !is_real_path_key(key)) return s;
        if (key == "real_local" && !seen_rl) {
          seen_rl = true;
          if (!string(s.real_local)) return std::nullopt;
        } else if (key == "real_nas" && !seen_rn) {
          seen_rn = true;
          if (!string(s.real_nas)) return std::nullopt;
        } else if (key == "real_local_hex" && !seen_hl) {
          seen_hl = true;
          if (!string(s.real_local_hex)) return std::nullopt;
        } else if (key == "real_nas_hex" && !seen_hn) {
          seen_hn = true;
          if (!string(s.real_nas_hex)) return std::nullopt;
        } else if (key == "mounts_local" && !seen_ml) {
          seen_ml = true;
          if (!texts(s.mounts_local)) return std::nullopt;
        } else if (key == "mounts_nas" && !seen_mn) {
          seen_mn = true;
          if (!texts(s.mounts_nas)) return std::nullopt;
        } else if (key == "both" && !seen_both) {
          seen_both = true;
          if (!texts(s.both)) return std::nullopt;
        } else if (key == "sent" && !seen_sent) {
          seen_sent = true;
          if (!texts(s.sent)) return std::nullopt;
        } else if (key == "album" && !seen_album) {
          seen_album = true;
          if (!string(s.album)) return std::nullopt;
        } else {
          return std::nullopt;  // another key, or one given twice
        }
        ws();
        if (eat('}')) break;
        if (!eat(',')) return std::nullopt;
        ws();
      }
    }
    ws();
    if (p_ != end_) return std::nullopt;
    return s;
  }

 private:
  void ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool texts(std::vector<std::string>& out) {
    if (!eat('[')) return false;
    ws();
    if (eat(']')) return true;
    for (;;) {
      if (!string(out.emplace_back())) return false;
      ws();
      if (eat(']')) return true;
      if (!eat(',')) return false;
      ws();
    }
  }
  // A string whose bytes are valid UTF-8 (checked over the whole text first), with the short
  // escapes; a \u escape is left to the general reader.
  bool string(std::string& out) {
    if (!eat('"')) return false;
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      out.append(run, p_);
      if (p_ == end_) return false;
      char c = *p_++;
      if (c == '"') return true;
      if (c != '\\' || p_ == end_) return false;  // a raw control character is not JSON
      switch (*p_++) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: return false;
      }
    }
  }
  const char* p_;
  const char* end_;
};

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_whole(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  text.resize(size_t(st.st_size));
  size_t got = 0;
  for (;;) {
    if (got == text.size()) text.resize(got + 4096 + got / 2);  // the file grew meanwhile
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += size_t(n);
  }
  text.resize(got);
  return text;
}

}  // namespace

std::string sent_key(std::string_view rel, uint64_t size, uint64_t mtime) {
  return fmt::format("{}|{}|{}", rel, size, mtime);
}

fs::path state_path(const fs::path& sync_dir, std::string_view pair_id) {
  return sync_dir / fmt::format("{}.json", sanitize_name(pair_id));
}

State load_state(const fs::path& path) {
  auto text = read_whole(path);
  if (!text) return {};
  if (is_valid_utf8(*text))
    if (auto quick = QuickReader(*text).read()) return std::move(*quick);
  auto parsed = vel::json::parse_strict(*text);
  if (!parsed || !parsed->is_object()) return {};
  State s;
  if (!read_texts(*parsed, "both", s.both) || !read_texts(*parsed, "sent", s.sent) ||
      !read_texts(*parsed, "mounts_local", s.mounts_local) || !read_texts(*parsed, "mounts_nas", s.mounts_nas) ||
      !read_unsettled(*parsed, s.unsettled))
    return {};
  for (auto [key, out] : {std::pair{"album", &s.album},
                          {"real_local", &s.real_local},
                          {"real_nas", &s.real_nas},
                          {"real_local_hex", &s.real_local_hex},
                          {"real_nas_hex", &s.real_nas_hex}}) {
    if (auto it = parsed->find(key); it != parsed->end()) {
      if (!it->is_string()) return {};
      *out = it->get<std::string>();
    }
  }
  return s;
}

State load_real_paths(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return {};
  std::string head(64 << 10, '\0');
  size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  head.resize(got);
  // The head may end inside a character or a name of the list: only the paths before it count,
  // and they are checked on their own.
  auto only_paths = [](State&& from) {
    State s;
    s.real_local = std::move(from.real_local);
    s.real_nas = std::move(from.real_nas);
    s.real_local_hex = std::move(from.real_local_hex);
    s.real_nas_hex = std::move(from.real_nas_hex);
    return s;
  };
  if (auto quick = QuickReader(head).read(true);
      quick && is_valid_utf8(quick->real_local) && is_valid_utf8(quick->real_nas) &&
      is_valid_utf8(quick->real_local_hex) && is_valid_utf8(quick->real_nas_hex))
    return only_paths(std::move(*quick));
  return only_paths(load_state(path));
}

void keep_recorded_real_paths(const fs::path& path, State& s) {
  State now = load_real_paths(path);
  const bool moved =
      (!now.real_local.empty() && !same_real_path(now.real_local, now.real_local_hex, s.real_local, s.real_local_hex)) ||
      (!now.real_nas.empty() && !same_real_path(now.real_nas, now.real_nas_hex, s.real_nas, s.real_nas_hex));
  if (moved) {
    s.both.clear();
    s.mounts_local.clear();
    s.mounts_nas.clear();
  }
  // A record written before the bytes were kept, naming the folder the pass held, gains the
  // pass's bytes: written back without them, it would be rewritten by every pass.
  auto keep = [](std::string& text, std::string& hex, std::string&& now_text, std::string&& now_hex) {
    if (now_text.empty()) return;
    if (now_hex.empty() && !hex.empty() && same_real_path(now_text, now_hex, text, hex)) return;
    text = std::move(now_text);
    hex = std::move(now_hex);
  };
  keep(s.real_local, s.real_local_hex, std::move(now.real_local), std::move(now.real_local_hex));
  keep(s.real_nas, s.real_nas_hex, std::move(now.real_nas), std::move(now.real_nas_hex));
}

bool is_real_path_of(const fs::path& stored, const fs::path& real) {
  for (const fs::path& piece : stored)
    if (piece == "..") return false;
  fs::path plain = stored.lexically_normal();
  if (!plain.has_filename() && plain.has_relative_path()) plain = plain.parent_path();
  return plain.native() == real.native();
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi * 16 + lo);
  }
  return out;
}

void set_real_path(std::string& text, std::string& hex, const std::string& raw) {
  text = raw;
  hex = to_hex(raw);
}

bool real_path_is(const std::string& text, const std::string& hex, const std::string& raw) {
  if (!hex.empty())
    if (auto bytes = from_hex(hex)) return *bytes == raw;
  // Compared as shown: the text comes back from the file with U+FFFD for a stray byte.
  return display_utf8(text) == display_utf8(raw);
}

bool same_real_path(const std::string& text_a, const std::string& hex_a, const std::string& text_b,
                    const std::string& hex_b) {
  if (!hex_a.empty() && !hex_b.empty())
    if (auto a = from_hex(hex_a), b = from_hex(hex_b); a && b) return *a == *b;
  return display_utf8(text_a) == display_utf8(text_b);
}

std::string pair_state_json(const State& s) {
  nlohmann::ordered_json j;
  // First, so that a pass finds them without reading the lists.
  if (!s.real_local.empty()) j["real_local"] = s.real_local;
  if (!s.real_nas.empty()) j["real_nas"] = s.real_nas;
  if (!s.real_local_hex.empty()) j["real_local_hex"] = s.real_local_hex;
  if (!s.real_nas_hex.empty()) j["real_nas_hex"] = s.real_nas_hex;
  if (!s.mounts_local.empty()) j["mounts_local"] = s.mounts_local;
  if (!s.mounts_nas.empty()) j["mounts_nas"] = s.mounts_nas;
  j["both"] = s.both;
  j["sent"] = s.sent;
  j["album"] = s.album;
  // Rare, and last: the quick reader leaves a file holding it to the general one.
  if (s.unsettled)
    j["unsettled"] = {{"album", s.unsettled->album},
                      {"count", s.unsettled->count},
                      {"keys", s.unsettled->keys},
                      {"names", s.unsettled->names}};
  // Names come from listings and should be valid UTF-8; a stray byte must not cost the state.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status save_state(const fs::path& path, const State& s) { return write_file_atomic(path, pair_state_json(s)); }

void cap_sent(std::vector<std::string>& sent, const std::function<bool(const std::string&)>& listed) {
  if (sent.size() <= kSentMax) return;
  if (listed) {
    size_t over = sent.size() - kSentMax;
    std::erase_if(sent, [&](const std::string& k) {
      if (over == 0 || listed(k)) return false;
      --over;
      return true;
    });
  }
  if (sent.size() > kSentMax) sent.erase(sent.begin(), sent.begin() + std::ptrdiff_t(sent.size() - kSentMax));
}

}  // namespace vel
