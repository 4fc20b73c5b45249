#pragma once
// The signed-in user and the Google accounts linked to it, as the service sends them: each record
// may come as a JSON object or as a JSON array of its members in order.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"
#include "service_state.h"

namespace vel::mb {

struct Account {
  std::string k, em;
  uint8_t dr = 0, ph = 0, off = 0;
  std::string err;
  uint8_t lim = 0, lnk = 0;
  bool operator==(const Account&) const = default;
};

struct Me {
  std::string name, email;
  uint8_t g = 0;
  std::vector<Account> acc;
  uint32_t mx = 0;
  std::string web;
  bool operator==(const Me&) const = default;
};

Result<Account> read_account(const nlohmann::json& v);
Result<Me> read_me(const nlohmann::json& v);

// Compact JSON with every member, in the record's order.
nlohmann::ordered_json me_json(const Me& m);
std::string write_me(const Me& m);

// velt_me with the session, read as a Me.
Result<Me> fetch_me(ServiceState& state);

}  // namespace vel::mb
