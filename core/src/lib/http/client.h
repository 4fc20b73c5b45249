#pragma once
// The program's one HTTP client, on libcurl. Every request of the program goes through `send`:
// the account service, Google, update checks and downloads.
//
// - Easy handles are kept in a small free list and reused, so each worker thread effectively
//   keeps its own handle and its live connections across requests. DNS answers and TLS sessions
//   are shared between the handles.
// - Bodies stream both ways: a request body is read in pieces from a `BodySource` of known
//   length; a response body goes to `Request::on_body` as it arrives, or is collected into
//   `Response::body` when no sink is given. A collected body is capped (`kMaxCollectedBody`): a
//   broken or hostile server cannot make us buffer an endless error page or JSON reply.
// - A cancelled token aborts the transfer within about a second (curl's progress callback runs at
//   least once a second even when nothing moves).
// - Only http and https are spoken, also after a redirect; redirects are followed only when the
//   request asks, because custom headers (the session header among them) would travel along.
// - Header values with control characters are refused before anything is sent, so no outside
//   text can add a header or split a request.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "rt/cancel.h"

namespace vel::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The most a response body collected into `Response::body` may hold; a longer one fails the
// transfer with `kBodyTooLargeText`. Replies read whole (JSON, error pages) are far smaller.
inline constexpr size_t kMaxCollectedBody = size_t{8} << 20;
inline constexpr const char* kBodyTooLargeText = "Máy chủ trả về phản hồi quá lớn (hơn 8 MiB); đã dừng nhận.";

// A request body of known length, read in pieces. `read` fills up to `len` bytes and returns how
// many it wrote (0 only at the end); `rewind` starts over (curl asks when it must resend).
struct BodySource {
  uint64_t length = 0;
  std::function<Result<size_t>(char* buf, size_t len)> read;
  std::function<bool()> rewind;

  static BodySource from_string(std::string data);
  // `length` bytes of the file from `offset` on; the file is opened on the first read, so a
  // source can be built cheaply ahead of time. A file that turns out shorter fails the request.
  // It is opened non-blocking and only as a regular file, so a FIFO or a device in its place
  // fails the request at once.
  static BodySource from_file(std::filesystem::path path, uint64_t offset, uint64_t length);
  // `length` bytes from `offset` on of the open file `fd`, read at their offsets (the file's
  // position is not used); `fd` stays the caller's and must stay open while the request runs.
  // `path` names the file in a message. A file that turns out shorter fails the request.
  static BodySource from_fd(int fd, std::filesystem::path path, uint64_t offset, uint64_t length);
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent with Content-Length `body->length`. POST, PUT and PATCH without a body send an empty one.
  std::optional<BodySource> body;
  // The whole exchange, connecting included; zero means none.
  std::chrono::milliseconds timeout{0};
  // Fails the transfer when not one byte moves either way for this long (a server that went
  // silent); zero means none. Unlike `timeout` it suits transfers of any size.
  std::chrono::seconds stall{0};
  std::optional<rt::CancelToken> cancel;
  bool follow_redirects = false;

  // Receives the body of a 2xx response piece by piece; false aborts the transfer. Bodies of
  // other statuses are still collected into Response::body so callers can read the error (up to
  // `kMaxCollectedBody`, like every collected body).
  std::function<bool(std::string_view)> on_body;
  // Called once, before the first body byte, with the final response's status and the body
  // length it announced (none when it did not); false aborts the transfer. Not called for an
  // empty body.
  std::function<bool(long status, std::optional<uint64_t> length)> on_head;
  // Total request-body bytes sent so far, called as the count grows.
  std::function<void(uint64_t sent)> on_sent;
  // Once the head of the final response has arrived, the exchange has an answer: a body that then
  // breaks off (time-out, dropped connection) is answered with the status and what came so far
  // (Response::complete false) instead of failing, so a request that did reach the server is never
  // mistaken for one that did not. Never for a 2xx body handed to `on_body`: that sink holds a
  // cut copy, and the caller must hear it as a failure.
  bool keep_cut_reply = false;
  // The request changes something that must not happen twice (a create, an invitation, a
  // delete): the transport never sends it a second time on its own. libcurl sends a request again
  // by itself when a reused connection dies before the first byte of the reply; a body then
  // refuses that rewind once any of it was read, and a request without a body goes out on a
  // fresh connection, where libcurl never does so. The caller decides whether to send it again.
  bool once = false;
  // Called when the exchange fails without a reply after some of the request was written to a
  // connection: the server may have carried it out, so a failure is no proof that it did not.
  std::function<void()> on_unanswered;
};

struct Response {
  long status = 0;
  Headers headers;  // names in lower case, in the order received (last response of a redirect)
  std::string body;
  bool complete = true;

  // The first value of a header, the name compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

struct ClientOptions {
  std::string user_agent = "Velantra/0.1.0";
  std::chrono::seconds connect_timeout{15};
  std::chrono::seconds keepalive{30};
  long max_idle_per_host = 64;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange. Transport failures (no connection, TLS, time-out, a bad URL) are errors whose
  // message is curl's own description; a cancelled transfer fails with "Đã huỷ"; a stalled one and
  // an over-long collected body fail with texts of their own; a refused header fails before
  // anything is sent. Any HTTP status is a success here: callers judge it.
  Result<Response> send(const Request& req) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether a header name and value may go on the wire: a token name, and a value without CR, LF
// or any other control character.
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

// Whether a secret (the session token, a bearer token) may travel to this URL: https, or http to
// a loopback address (the stand-in servers of the tests).
bool may_carry_secret(std::string_view url);

// The host of an absolute URL, lower case (IPv6 in brackets); none when the text is no URL.
std::optional<std::string> url_host(std::string_view url);

}  // namespace vel::http
