#pragma once
// The records the Google client yields, with Google's own member names: a Drive item, a
// permission, a Photos album, and the sharing state of one item.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"

namespace vel::google {

inline constexpr const char* kFolderMime = "application/vnd.google-apps.folder";
// The Item field list, in member order.
inline constexpr const char* kItemFields = "id,name,mimeType,size,modifiedTime,md5Checksum,starred,shared,webViewLink";
inline constexpr const char* kPermFields = "permissions(id,type,role,emailAddress,displayName,domain,deleted)";

struct Item {
  std::string id, name, mimeType;
  uint64_t size = 0;
  std::string modifiedTime, md5Checksum;
  bool starred = false, shared = false;
  std::string webViewLink;

  bool is_folder() const { return mimeType == kFolderMime; }
};

struct Perm {
  std::string id, type, role, emailAddress, displayName, domain;
};

struct Album {
  std::string id, title;
  uint64_t mediaItemsCount = 0;
};

struct ShareInfo {
  std::string id, name, link, anyone;
  bool restrict = false, can_share = true;
  std::vector<Perm> perms;
};

// A non-negative JSON integer, or a text of ASCII digits after at most one "+", that fits in 64
// bits; anything else is 0. Never fails.
uint64_t lenient_u64(const nlohmann::json& v);

// Strict record readers: an object (members by name) or an array (members by position).
Result<Item> read_item(const nlohmann::json& v);
Result<Perm> read_perm(const nlohmann::json& v);
Result<Album> read_album(const nlohmann::json& v);
// The valid elements, in order; the others are skipped.
std::vector<Perm> read_perm_list(const nlohmann::json& arr);

// The fixed-order JSON forms the page receives.
nlohmann::ordered_json item_json(const Item& i);
// The array of item_json records as JSON text, written straight out: a listing of thousands of
// items skips building each record first.
std::string items_json_text(const std::vector<Item>& items);
nlohmann::ordered_json perm_json(const Perm& p);
nlohmann::ordered_json album_json(const Album& a);
nlohmann::ordered_json share_info_json(const ShareInfo& s);

// The order of every Drive listing the page shows: folders first, then by lower_full of the name
// compared as UTF-8 bytes; equal keys keep Drive's order.
void sort_drive_items(std::vector<Item>& items);

// Google-native types the application cannot transfer (shortcuts, forms, ...).
bool is_unsupported_google_type(std::string_view mime);

}  // namespace vel::google
