#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "client.h"
#include "fake_host.h"

using namespace vel;
using namespace std::chrono_literals;

namespace {

// A gate that a handler waits on until the test opens it (always opened before the server stops).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, entered = false;
  void wait_in_handler() {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  void wait_entered() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

struct Seen {
  std::string method, body, content_length, user_agent, custom;
  int remote_port = 0;
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto record = [this](const httplib::Request& rq) {
      std::lock_guard lk(mu);
      seen.push_back({rq.method, rq.body, rq.get_header_value("Content-Length"), rq.get_header_value("User-Agent"),
                      rq.get_header_value("X-Custom"), rq.remote_port});
    };
    auto& s = host.server();
    s.Get("/hello", [record](const httplib::Request& rq, httplib::Response& rs) {
      record(rq);
      rs.set_header("X-Answer", "42");
      rs.set_content("hi there", "text/plain");
    });
    auto echo = [record](const httplib::Request& rq, httplib::Response& rs) {
      record(rq);
      rs.set_content(rq.body, "application/octet-stream");
    };
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    s.Patch("/echo", echo);
    s.Get("/missing", [](const httplib::Request&, httplib::Response& rs) {
      rs.status = 404;
      rs.set_content("{\"error\":\"nope\"}", "application/json");
    });
    s.Get("/moved", [](const httplib::Request&, httplib::Response& rs) { rs.set_redirect("/hello"); });
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& rs) {
      gate.wait_in_handler();
      rs.set_content("late", "text/plain");
    });
    s.Get("/cut", [](const httplib::Request&, httplib::Response& rs) {
      rs.status = 201;
      rs.set_content_provider(10, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("part", 4);
        return false;  // the connection drops six bytes short
      });
    });
    s.Get("/half", [this](const httplib::Request&, httplib::Response& rs) {
      rs.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("part", 4);
        gate.wait_in_handler();
        sink.done();
        return true;
      });
    });
    // Endless bodies, as a broken or hostile server may send: 1 MiB pieces up to 100 MiB.
    auto endless = [](int status) {
      return [status](const httplib::Request&, httplib::Response& rs) {
        rs.status = status;
        vel::fakes::send_huge_body(rs);
      };
    };
    s.Get("/huge", endless(200));
    s.Get("/huge-error", endless(500));
    // A byte every 200 ms: slow, but moving.
    s.Get("/trickle", [](const httplib::Request&, httplib::Response& rs) {
      rs.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 6) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(200ms);
        return sink.write("x", 1);
      });
    });
    host.start();
  }
  // The client is destroyed before the host (members go in reverse order), closing its kept-alive
  // connections so the server stops at once.
  void TearDown() override { gate.release(); }
  std::string url(const char* path) { return host.base_url() + path; }
  size_t requests() {
    std::lock_guard lk(mu);
    return seen.size();
  }

  fakes::FakeHost host;
  Gate gate;
  std::mutex mu;
  std::vector<Seen> seen;
  http::Client client;
};

TEST_F(HttpClientTest, GetCarriesUserAgentHeadersAndReusesTheConnection) {
  http::Request rq;
  rq.url = url("/hello");
  rq.headers = {{"X-Custom", "v1"}};
  auto r1 = client.send(rq);
  auto r2 = client.send(rq);
  ASSERT_TRUE(r1 && r2) << (r1 ? r2.error().message() : r1.error().message());
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "hi there");
  EXPECT_EQ(r1->header("x-answer"), "42");
  EXPECT_EQ(r1->header("X-ANSWER"), "42");
  EXPECT_FALSE(r1->header("x-none"));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].user_agent, "Velantra/0.1.0");
  EXPECT_EQ(seen[0].custom, "v1");
  // The second request came over the same connection: the handle was reused with its cache.
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
}

TEST_F(HttpClientTest, StreamsRequestBodiesOfKnownLength) {
  auto dir = std::filesystem::temp_directory_path() / ("vel_http_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string content(3 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  {
    std::ofstream(dir / "f.bin", std::ios::binary) << content;
  }
  struct Case {
    std::string method;
    http::BodySource src;
    std::string want;
  } cases[] = {
      {"POST", http::BodySource::from_string("{\"a\":1}"), "{\"a\":1}"},
      {"PUT", http::BodySource::from_file(dir / "f.bin", 0, content.size()), content},
      {"PATCH", http::BodySource::from_file(dir / "f.bin", 1000, 70000), content.substr(1000, 70000)},
      {"POST", http::BodySource::from_string(""), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.want.size()));
    seen.clear();
    uint64_t last_sent = 0;
    http::Request rq;
    rq.method = c.method;
    rq.url = url("/echo");
    rq.body = c.src;
    rq.on_sent = [&](uint64_t n) { last_sent = n; };
    auto r = client.send(rq);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].content_length, std::to_string(c.want.size()));
    EXPECT_TRUE(seen[0].body == c.want);
    EXPECT_TRUE(r->body == c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(last_sent, c.want.size());
    }
  }
  // A file shorter than announced fails the request instead of sending a short body.
  http::Request rq;
  rq.method = "PUT";
  rq.url = url("/echo");
  rq.body = http::BodySource::from_file(dir / "f.bin", content.size() - 10, 100);
  EXPECT_FALSE(client.send(rq));
  rq.body = http::BodySource::from_file(dir / "gone.bin", 0, 5);
  EXPECT_FALSE(client.send(rq));
  std::filesystem::remove_all(dir);
}

TEST_F(HttpClientTest, StreamsSuccessBodiesAndCollectsErrorBodies) {
  std::string got;
  http::Request rq;
  rq.url = url("/hello");
  rq.on_body = [&](std::string_view piece) {
    got.append(piece);
    return true;
  };
  auto r = client.send(rq);
  ASSERT_TRUE(r);
  EXPECT_EQ(got, "hi there");
  EXPECT_EQ(r->body, "");

  got.clear();
  rq.url = url("/missing");
  r = client.send(rq);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(got, "");
  EXPECT_EQ(r->body, "{\"error\":\"nope\"}");

  rq.url = url("/hello");
  rq.on_body = [](std::string_view) { return false; };
  EXPECT_FALSE(client.send(rq));
}

TEST_F(HttpClientTest, RefusesHeadersThatCouldSplitARequest) {
  const http::Headers bad[] = {
      {{"X-MB-Velt", "tok\r\nX-Evil: 1"}}, {{"X-MB-Velt", "tok\nmore"}}, {{"X-MB-Velt", "a\rb"}},
      {{"X-MB-Velt", std::string("a\0b", 3)}}, {{"X-MB-Velt", "a\x01"}}, {{"X-MB-Velt", "a\x7f"}},
      {{"X-MB-Velt", "a\tb"}}, {{"Bad Name", "v"}}, {{"", "v"}}, {{"X-A:b", "v"}},
  };
  for (const auto& headers : bad) {
    http::Request rq;
    rq.url = url("/hello");
    rq.headers = headers;
    auto r = client.send(rq);
    EXPECT_FALSE(r) << headers[0].first;
  }
  EXPECT_EQ(requests(), 0u);
}

TEST_F(HttpClientTest, CancelAbortsATransferInFlight) {
  rt::CancelToken tok;
  std::thread canceller([&] {
    gate.wait_entered();
    tok.cancel();
  });
  http::Request rq;
  rq.url = url("/stall");
  rq.cancel = tok;
  auto r = client.send(rq);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kCancelledText);

  // A token cancelled beforehand sends nothing.
  rq.url = url("/hello");
  EXPECT_FALSE(client.send(rq));
  EXPECT_EQ(requests(), 0u);
}

TEST_F(HttpClientTest, ABodyCutAfterTheHeadKeepsItsStatusWhenAsked) {
  http::Request rq;
  rq.url = url("/stall");
  rq.timeout = 200ms;
  auto r = client.send(rq);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
  // No head, no reply: still a transport failure when cut replies are kept.
  rq.keep_cut_reply = true;
  EXPECT_FALSE(client.send(rq));

  struct Case {
    const char* path;
    bool keep, sink, reply;
    long status;
  } cases[] = {
      {"/half", true, false, true, 200},   // time-out after the head
      {"/cut", true, false, true, 201},    // connection dropped after the head
      {"/cut", false, false, false, 0},    // not asked: a transport failure as before
      {"/cut", true, true, false, 0},      // a sink holding a cut copy must hear a failure
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.keep ? " keep" : "") + (c.sink ? " sink" : ""));
    http::Request q;
    q.url = url(c.path);
    q.timeout = 300ms;
    q.keep_cut_reply = c.keep;
    std::string sunk;
    if (c.sink) q.on_body = [&](std::string_view piece) { return sunk.append(piece), true; };
    auto res = client.send(q);
    ASSERT_EQ(res.has_value(), c.reply);
    if (c.reply) {
      EXPECT_EQ(res->status, c.status);
      EXPECT_FALSE(res->complete);
      EXPECT_EQ(res->body, "part");
    }
  }
}

TEST_F(HttpClientTest, CollectedBodiesAreCappedStreamedOnesAreNot) {
  // Without a sink, and for an error status even with one, the reply stops at the cap.
  for (const char* path : {"/huge", "/huge-error"}) {
    http::Request rq;
    rq.url = url(path);
    rq.on_body = [](std::string_view) { return true; };
    if (std::string_view(path) == "/huge") rq.on_body = nullptr;
    auto r = client.send(rq);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), http::kBodyTooLargeText);
  }
  // A sink takes the whole 100 MiB.
  uint64_t got = 0;
  http::Request rq;
  rq.url = url("/huge");
  rq.on_body = [&](std::string_view piece) {
    got += piece.size();
    return true;
  };
  auto r = client.send(rq);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(got, uint64_t{100} << 20);
}

TEST_F(HttpClientTest, StallLimitEndsASilentTransferButNotASlowOne) {
  http::Request rq;
  rq.url = url("/stall");
  rq.stall = 1s;
  auto r = client.send(rq);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("1 giây"), std::string::npos) << r.error().message();

  // Silent after the head and a first piece: still a stall, not a partial reply.
  rq.url = url("/half");
  rq.keep_cut_reply = true;
  EXPECT_FALSE(client.send(rq));
  gate.release();

  rq.url = url("/trickle");
  rq.stall = 2s;
  r = client.send(rq);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "xxxxxx");
}

TEST_F(HttpClientTest, TransportFailuresCarryCurlsText) {
  fakes::FakeHost closed;
  closed.start();
  auto dead = closed.base_url() + "/x";
  closed.stop();
  const std::string urls[] = {dead, "file:///etc/passwd", "gopher://127.0.0.1/", "not a url"};
  for (const auto& u : urls) {
    http::Request rq;
    rq.url = u;
    auto r = client.send(rq);
    ASSERT_FALSE(r) << u;
    EXPECT_FALSE(r.error().message().empty());
  }
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  http::Request rq;
  rq.url = url("/moved");
  auto r = client.send(rq);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  rq.follow_redirects = true;
  r = client.send(rq);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi there");
}

TEST(HttpSecretTransport, OnlyHttpsOrLoopback) {
  const std::pair<const char*, bool> cases[] = {
      {"https://marbeck.vn/api.php", true},       {"HTTPS://Marbeck.vn/api.php", true},
      {"http://127.0.0.1:8080/api.php", true},    {"http://127.5.6.7/api.php", true},
      {"http://localhost:99/api.php", true},      {"http://[::1]:99/api.php", true},
      {"http://marbeck.vn/api.php", false},       {"http://128.0.0.1/api.php", false},
      {"http://127.0.0.1.evil.com/api.php", false}, {"ftp://127.0.0.1/x", false},
      {"file:///tmp/x", false},                   {"", false},
      {"/api.php", false},                        {"http://10.0.0.1/api.php", false},
      // Right after an allowed origin: a text that merely starts like it is another host.
      {"http://127.0.0.1:8080/a", true},          {"http://127.0.0.1:8080@evil.com/a", false},
      {"http://127.0.0.1:8080\\@evil.com/a", false}, {"http://127.0.0.1:8080.evil.com/a", false},
      {"http://127.0.0.1:8080?@evil.com/a", true},
  };
  for (const auto& [u, want] : cases) EXPECT_EQ(http::may_carry_secret(u), want) << u;
}

}  // namespace

namespace {

// Many workers share the one client: handles are handed out one per transfer and DNS answers are
// shared under locks.
TEST(HttpClientShared, ConcurrentRequestsFromManyThreads) {
  fakes::FakeHost host;
  host.server().Get(R"(/n/(\d+))", [](const httplib::Request& rq, httplib::Response& rs) {
    rs.set_content(rq.matches[1].str(), "text/plain");
  });
  host.start();
  auto client = std::make_unique<http::Client>();
  std::atomic<int> good{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) {
        std::string n = std::to_string(w * 100 + i);
        http::Request rq;
        rq.url = "http://localhost:" + std::to_string(host.port()) + "/n/" + n;
        auto r = client->send(rq);
        if (r && r->status == 200 && r->body == n) ++good;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(good.load(), 160);
  client.reset();
}

}  // namespace
