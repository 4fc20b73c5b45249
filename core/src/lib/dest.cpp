/*
 * Converts upload destinations between tagged JSON and the `Dest` variant, and words them for
 * display. Text is parsed strictly, then takes the same path as an already parsed value, where `t`
 * picks the kind. Reader and writer must keep the same tags and keys, or written destinations stop
 * loading.
 */
#include "dest.h"

#include "json_read.h"

namespace vel {

Result<Dest> read_dest(const nlohmann::json& v) {
  if (!v.is_object()) return fail("dest: cần một đối tượng có thẻ `t` (internally tagged enum Dest)");
  auto t = v.find("t");
  if (t == v.end()) return fail("dest: thiếu trường `t`");
  if (!t->is_string()) return fail("dest: `t` phải là chuỗi");
  const auto& tag = t->get_ref<const std::string&>();
  json::ObjectReader r(v, "dest");
  if (tag == "drive") {
    // The reader is asked for errors once, after the last field, so a half-filled destination is
    // never returned.
    DestDrive d;
    d.k = r.str("k", true);
    d.id = r.str("id", true);
    d.path = r.str("path");
    if (!r.ok()) return fail(r.error());
    return Dest(std::move(d));
  }
  if (tag == "photos") {
    DestPhotos d;
    d.k = r.str("k", true);
    d.album = r.str("album");
    d.title = r.str("title");
    if (!r.ok()) return fail(r.error());
    return Dest(std::move(d));
  }
  if (tag == "nas") {
    DestNas d;
    d.path = r.str("path", true);
    if (!r.ok()) return fail(r.error());
    return Dest(std::move(d));
  }
  return fail("dest: loại `" + tag + "` không có, cần một trong `drive`, `photos`, `nas`");
}

Result<Dest> read_dest_tagged(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return fail(v.error());
  return read_dest(*v);
}

nlohmann::ordered_json dest_json(const Dest& d) {
  // The ordered type keeps insertion order, so `t` comes first.
  nlohmann::ordered_json j;
  if (auto* x = std::get_if<DestDrive>(&d)) {
    j["t"] = "drive";
    j["k"] = x->k;
    j["id"] = x->id;
    j["path"] = x->path;
  } else if (auto* p = std::get_if<DestPhotos>(&d)) {
    j["t"] = "photos";
    j["k"] = p->k;
    j["album"] = p->album;
    j["title"] = p->title;
  } else {
    // A fourth variant kind would still compile here, but std::get would throw
    // std::bad_variant_access.
    j["t"] = "nas";
    j["path"] = std::get<DestNas>(d).path;
  }
  return j;
}

std::string dest_label(const Dest& d) {
  if (auto* x = std::get_if<DestDrive>(&d))
    return "Drive › " + (x->path.empty() ? std::string("Drive của tôi") : x->path) + " (" + x->k + ")";
  if (auto* p = std::get_if<DestPhotos>(&d)) {
    // A title wins over an album id: title "Hè" with album "x" gives “album mới “Hè””.
    std::string album = !p->title.empty() ? "album mới “" + p->title + "”" : !p->album.empty() ? "album" : "thư viện";
    return "Google Photos › " + album + " (" + p->k + ")";
  }
  return "NAS › " + std::get<DestNas>(d).path;
}

}  // namespace vel
