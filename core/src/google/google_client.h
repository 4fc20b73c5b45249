#pragma once
// The one road of every Drive and Photos request: a per-account client, a bearer token per
// attempt, retries with doubling waits for transport failures, 429 and 5xx, one immediate retry
// with a freshly fetched token after a 401, and replies read into JSON or a Vietnamese failure.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client.h"
#include "error.h"
#include "rt/cancel.h"
#include "service_state.h"

namespace vel::google {

inline constexpr const char* kDriveOrigin = "https://www.googleapis.com";
inline constexpr const char* kPhotosOrigin = "https://photoslibrary.googleapis.com";
inline constexpr const char* kDriveWebOrigin = "https://drive.google.com";

// Where tokens come from: (account key, force a fresh one). Tests hand in their own.
using TokenSource = std::function<Result<std::string>(const std::string& k, bool force)>;
// A wait between attempts; false when it was cut short by cancellation. Tests hand in one that
// records the wait and returns at once.
using Waiter = std::function<bool(std::chrono::seconds)>;

struct GoogleClient {
  std::string k;
  std::string drive_base;
  std::string photos_base;
  std::shared_ptr<ServiceState> state;
  // When set, requests and waits end early once it fires.
  std::optional<rt::CancelToken> cancel;
  TokenSource tokens;  // empty: the account service's google_token
  Waiter waiter;       // empty: a real, cancellable sleep
  // Bounds against a server that goes silent: every request fails when no byte moves for
  // `stall`; a call whose reply is read whole (JSON, no body sink and no time limit of its own)
  // also ends after `json_timeout` in all. Either is a transport failure, retried as one.
  std::chrono::seconds stall{60};
  std::chrono::seconds json_timeout{180};

  http::Client& http() const { return state->client(); }
  Result<std::string> token(bool force) const;
  bool wait(std::chrono::seconds d) const;
  GoogleClient with_cancel(rt::CancelToken t) const;
};

// Reads VELANTRA_DRIVE_BASE and VELANTRA_PHOTOS_BASE now; an unset variable, or one that is not
// valid UTF-8, gives Google's origin.
GoogleClient google_client_new(std::string k, std::shared_ptr<ServiceState> state);

// The retry policy of one call, separate from the loop so it can be tested by table.
class RetryPolicy {
 public:
  static constexpr int kMaxAttempts = 6;

  enum class Step { Return, Wait, RetryNow, NetworkFail };
  struct Decision {
    Step step;
    std::chrono::seconds wait{0};
  };

  // Before an attempt: false once six were made.
  bool may_attempt() const { return index_ < kMaxAttempts; }
  bool forced() const { return forced_; }
  // The outcome of the attempt just made: a status, or none for a transport failure.
  Decision after(std::optional<long> status);

 private:
  int index_ = 0;
  std::chrono::seconds wait_{1};
  bool forced_ = false;
};

// Waits of the resumable upload after the n-th failed chunk request in a row (n from 1).
std::chrono::seconds chunk_retry_wait(int failures);

using BuildFn = std::function<http::Request()>;

// One Google call under the retry policy. `build` makes each attempt's request afresh (a body is
// never reused). The reply is returned unread: any status that the policy hands back.
// `may_retry`, when given, is asked before a transport failure is tried again (a download whose
// body had begun must not be fetched twice into the same sink). `ends`, when given, is asked about
// every status that came and, when true, ends the call with that reply at once.
Result<http::Response> send_with_retry(const GoogleClient& c, const BuildFn& build,
                                       const std::function<bool()>& may_retry = {},
                                       const std::function<bool(long)>& ends = {});

// How a write answered by a server error is treated. `Settle`: a write that a repeat would carry
// out again (an album, an invitation, a create without an id of ours, a copy): the call ends at
// the first 5xx and only the caller, reading what Google holds, may send it again. `Repeat`: a
// write Google takes once (a batch of upload tokens): the scheme repeats it as any call.
enum class WriteRepeat { Settle, Repeat };

// A write that Google must not carry out twice (an album, a batch of media items, an invitation).
// Its requests go out `once`, and once any of an attempt went out, a transport failure ends the
// call instead of being tried again: `unsure` is then set, as it is for a 2xx reply cut after its
// head (returned with `complete` false), and whenever an attempt was answered 5xx (`Settle` returns
// that reply; `Repeat` returns the last). Then the write may or may not have been carried out and
// only the caller can settle it. A failure to connect, 429 and 401 are tried again as for any call.
Result<http::Response> send_write(const GoogleClient& c, const BuildFn& build, bool& unsure,
                                  WriteRepeat repeat = WriteRepeat::Settle);

// A DELETE through the scheme. When an attempt went out and got no reply, Google may have carried
// it out, and a 404 to a later attempt of the same call is that delete done: it answers as 204.
Result<http::Response> send_delete(const GoogleClient& c, const std::string& url);

// Reads a reply: 2xx gives its JSON (an empty or unparsable body gives {}), any other status a
// failure with google_error_text, Fatal when no retry can fix it.
Result<nlohmann::json> google_reply(const http::Response& r);

// The failure for a reply read by its caller: Fatal with google_error_text.
Error fatal_reply(const http::Response& r);

// A request with a JSON body (members in byte order of their names, text that is not valid
// UTF-8 replaced) and the content type "application/json". A POST is taken for a write and goes
// out `once`; a read sent as POST sets `once` back to false.
http::Request json_request(std::string method, std::string url, const nlohmann::json& body);
// A request without a body; a DELETE goes out `once`.
http::Request plain_request(std::string method, std::string url);

}  // namespace vel::google
