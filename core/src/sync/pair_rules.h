#pragma once
// The rules a sync pair is saved and started by, apart from the commands that apply them.
#include <string>
#include <string_view>

#include "pair.h"

namespace vel {

// Whether two pairs name the same folders: the local folder and the destination (its kind, the
// Drive account and folder, the Photos account, the NAS folder). What a pass remembered as in
// step on both sides belongs to those folders only.
bool same_folders(const Pair& a, const Pair& b);

// Whether one folder lies in the other (equal counts). Compared by whole components as written,
// and again after links and ".." are resolved, so neither can hide a nesting.
bool paths_nested(const std::string& a, const std::string& b);

// "Nơi lưu → máy", "Máy → nơi lưu" or "Hai chiều".
std::string direction_label(std::string_view mode);

// The last component of the local folder, or "Đồng bộ" when it has none.
std::string default_pair_name(const std::string& local);

}  // namespace vel
