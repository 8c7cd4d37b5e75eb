#pragma once

// A tiny HTTP server on 127.0.0.1 for the tests that fetch over HTTP. It answers every request
// with the same reply (or with the reply a handler picks for it), records what it received, and
// stops by itself: in its destructor, after `maxConnections` connections, or after `lifetime`,
// whichever comes first. It serves one connection at a time, one request per connection.
//
//   LoopbackHttpServer server(LoopbackHttpServer::Reply::http(200, "application/json", "{}"));
//   fetchStringFromUrl(server.url("/x").c_str(), ...);
//   EXPECT_EQ(server.requests().size(), 1u);

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorrelcut::test {

class LoopbackHttpServer {
public:
  struct Reply {
    // Bytes sent after the request has been read; then the connection is closed, unless
    // `stallAfterSending` holds it open without sending more until the server stops.
    std::string raw;
    bool stallAfterSending = false;
    // Sent after `raw`, one piece every `pause`: a slow body.
    std::vector<std::string> slowPieces;
    std::chrono::milliseconds pause{0};
    // Called on the server's thread after `raw` and before the first piece: a test holds the
    // rest of the body back in it until it lets it go.
    std::function<void()> beforePieces;

    // A complete answer with Content-Length and "Connection: close".
    static Reply http(int status, const std::string &contentType, const std::string &body,
                      const std::string &extraHeaders = "");
    // Accepts, reads the request and never answers.
    static Reply stall();
  };

  struct Request {
    std::string requestLine; // e.g. "GET /path HTTP/1.1"
    std::string userAgent;   // value of the User-Agent header, empty when absent
    std::string host;        // value of the Host header
    // The request's target, e.g. "/path" (or the whole URL of a request to a proxy)
    std::string target() const;
  };
  using Handler = std::function<Reply(const Request &)>;

  // Listens on `port` (0: an ephemeral port). A fixed port that is busy is retried for up to
  // `bindPatience`, so that two test runs sharing it take turns instead of failing.
  explicit LoopbackHttpServer(Reply reply, uint16_t port = 0,
                              std::chrono::seconds bindPatience = std::chrono::seconds(60));
  explicit LoopbackHttpServer(Handler handler, uint16_t port = 0,
                              std::chrono::seconds bindPatience = std::chrono::seconds(60));
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer &) = delete;
  LoopbackHttpServer &operator=(const LoopbackHttpServer &) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string &path) const;

  // Connections accepted and requests read so far.
  int connectionCount() const;
  std::vector<Request> requests() const;

  static constexpr int maxConnections = 8;
  static constexpr std::chrono::seconds lifetime{60};

private:
  void serve();
  void answer(int client);

  Handler handler_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  int connections_ = 0;
  std::vector<Request> requests_;
};

// A loopback port on which nothing listens (bound once, then closed again).
uint16_t unusedLoopbackPort();

} // namespace sorrelcut::test
