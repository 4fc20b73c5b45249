#pragma once
// Stand-in for the maker's account service: POST /api.php with the five actions, real session
// state, scriptable approval, expiring sessions, token lifetimes and a log of every request.
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_host.h"

namespace vel::fakes {

class FakeAccount {
 public:
  // One request as it arrived.
  struct Received {
    std::string action;                 // "a" of the body ("" when unreadable)
    std::string body;                   // the raw body
    std::optional<std::string> session; // the X-MB-Velt header, when present
    std::string content_type;
  };

  // Registers the routes on `host` (before or after it starts).
  explicit FakeAccount(FakeHost& host);

  // ---- the user ----
  // What velt_me answers for a valid session (any JSON: object or array forms).
  void set_me(nlohmann::json me);

  // ---- sign-in ----
  // Device codes are "D1", "D2", ... and user codes "U1", ...; the approval page is
  // "https://marbeck.example/approve?uc=U1" unless set_approval_url overrides it.
  void set_approval_url(std::string url);
  void approve(const std::string& dc);  // the next poll of dc gets a new session token
  void deny(const std::string& dc);
  // Every device is approved at its first poll (the standalone program's mode).
  void set_auto_approve(bool on);
  std::string last_device_code() const;
  std::string last_device_name() const;

  // ---- sessions ----
  std::string add_session();             // a valid session token, as a sign-in would make
  void expire_sessions();                // every session answers 401 from now on
  bool session_valid(const std::string& tok) const;

  // ---- Google tokens ----
  // What kov_tok puts in "exp" (a JSON value, or nothing when null is given: member left out).
  void set_token_exp(nlohmann::json exp);
  // The token handed out for key k is "G-{k}-{n}", n counting every kov_tok answered.
  int tokens_issued() const;

  // ---- faults ----
  // Every request of `action` (or of every action, with "*") gets this status and raw body,
  // whatever the state; cleared by clear_scripted.
  void script(const std::string& action, int status, std::string body);
  void clear_scripted();
  // As script, but the connection drops after the head and `body`, one byte short of the length
  // announced: a reply that arrived and was cut.
  void script_cut(const std::string& action, int status, std::string body);

  // ---- held replies ----
  // The next `n` requests of `action` arrive (and are logged) but get no reply until
  // release(action); they are then answered from the state of that moment. Later requests of
  // `action` are answered as usual. Release every hold before the stand-in goes.
  void hold(const std::string& action, int n = 1);
  void release(const std::string& action);
  // Waits up to 10 s until n requests of `action` are held; true when they are.
  bool wait_held(const std::string& action, int n) const;

  // ---- what was received ----
  std::vector<Received> log() const;
  std::vector<Received> log_of(const std::string& action) const;
  void clear_log();

 private:
  struct Device {
    std::string uc, name;
    enum class State { Pending, Approved, Denied, Used } state = State::Pending;
  };
  void handle(const httplib::Request& rq, httplib::Response& rs);

  mutable std::mutex mu_;
  mutable std::condition_variable held_cv_;
  std::map<std::string, int> to_hold_, held_, releases_;
  std::string approval_url_;
  nlohmann::json me_;
  std::map<std::string, Device> devices_;
  std::string last_dc_;
  bool auto_approve_ = false;
  std::set<std::string> sessions_;
  int next_session_ = 1, next_device_ = 1, tokens_ = 0;
  nlohmann::json exp_ = 3600;
  std::map<std::string, std::pair<int, std::string>> scripted_;
  std::set<std::string> cut_;
  std::vector<Received> log_;
};

}  // namespace vel::fakes
