/*
 * Answers HTTP requests on the loopback interface from one background thread, with bytes prepared
 * by the test. The constructor binds and listens before it starts that thread, so a client can
 * connect as soon as the object exists. The thread accepts one client at a time, reads and records
 * the request head, asks the handler for a reply and sends it. One mutex guards the stop flag, the
 * connection count and the recorded requests, which the test reads from its own thread.
 * Destruction raises the flag, wakes a waiting reply and joins the thread before closing the
 * listener.
 */
#include "loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sorrelcut::test {

namespace {

constexpr size_t MAX_REQUEST_BYTES = 64 * 1024;
// Bounds each wait in poll, so an idle serve() looks at stop_ about every 50 ms.
constexpr int POLL_INTERVAL_MS = 50;
constexpr auto REQUEST_READ_TIMEOUT = std::chrono::seconds(5);

const char *reason(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 302:
    return "Found";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 500:
    return "Internal Server Error";
  default:
    return "Status";
  }
}

// Port and address go in network byte order. Port 0 leaves the choice to the kernel.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The value of header `name` (case-insensitive) in a request head, or "".
std::string headerValue(const std::string &head, const std::string &name) {
  // The first line break ends the request line, so the search starts at the first header.
  size_t start = head.find("\r\n");
  while (start != std::string::npos && start + 2 < head.size()) {
    const size_t lineStart = start + 2;
    const size_t lineEnd = head.find("\r\n", lineStart);
    const std::string line = head.substr(lineStart, lineEnd - lineStart);
    const size_t colon = line.find(':');
    // The colon's position must equal the name's length, so "Host" matches "host: a" (colon at 4)
    // but not "X-Host: a" (colon at 6).
    if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      size_t value = colon + 1;
      while (value < line.size() && line[value] == ' ')
        ++value;
      return line.substr(value);
    }
    start = lineEnd;
  }
  return "";
}

void sendAll(int socket, const std::string &bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error return; without it SIGPIPE could end the test process.
    const ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      return; // the client went away (for instance after refusing an oversized body)
    sent += static_cast<size_t>(n);
  }
}

} // namespace

LoopbackHttpServer::Reply LoopbackHttpServer::Reply::http(int status,
                                                          const std::string &contentType,
                                                          const std::string &body,
                                                          const std::string &extraHeaders) {
  Reply reply;
  // `extraHeaders` is inserted as it stands, so each header in it must end with its own "\r\n".
  reply.raw = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" +
              "Content-Type: " + contentType + "\r\n" +
              "Content-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders +
              "Connection: close\r\n\r\n" + body;
  return reply;
}

LoopbackHttpServer::Reply LoopbackHttpServer::Reply::stall() {
  Reply reply;
  reply.stallAfterSending = true;
  return reply;
}

std::string LoopbackHttpServer::Request::target() const {
  // For "GET /path HTTP/1.1" the spaces are at 3 and 9, giving 5 characters from 4: "/path". With
  // one space or none the result is empty.
  const size_t start = requestLine.find(' ');
  const size_t end = requestLine.rfind(' ');
  return start == std::string::npos || end <= start
             ? ""
             : requestLine.substr(start + 1, end - start - 1);
}

LoopbackHttpServer::LoopbackHttpServer(Reply reply, uint16_t port,
                                       std::chrono::seconds bindPatience)
    : LoopbackHttpServer([reply](const Request &) { return reply; }, port, bindPatience) {}

LoopbackHttpServer::LoopbackHttpServer(Handler handler, uint16_t port,
                                       std::chrono::seconds bindPatience)
    : handler_(std::move(handler)) {
  const auto deadline = std::chrono::steady_clock::now() + bindPatience;
  for (;;) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
      throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address = loopback(port);
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0)
      break;
    // Saved at once, because close may overwrite errno.
    const int error = errno;
    ::close(listener_);
    listener_ = -1;
    // Only a busy fixed port is worth another try; other errors, or a passed deadline, throw.
    if (error != EADDRINUSE || port == 0 || std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port) + ": " +
                               std::strerror(error));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (::listen(listener_, maxConnections) != 0) {
    const int error = errno;
    ::close(listener_);
    throw std::runtime_error("listen: " + std::string(std::strerror(error)));
  }
  // With port 0 the real number is known only after the bind, so it is read back from the socket.
  sockaddr_in bound = {};
  socklen_t length = sizeof(bound);
  ::getsockname(listener_, reinterpret_cast<sockaddr *>(&bound), &length);
  port_ = ntohs(bound.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so a reply about to wait cannot miss the notification.
    stop_ = true;
  }
  stopped_.notify_all();
  thread_.join();
  ::close(listener_);
}

std::string LoopbackHttpServer::url(const std::string &path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int LoopbackHttpServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void LoopbackHttpServer::serve() {
  const auto end = std::chrono::steady_clock::now() + lifetime;
  for (int served = 0; served < maxConnections && std::chrono::steady_clock::now() < end;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_)
        return;
    }
    pollfd waiting = {listener_, POLLIN, 0};
    if (::poll(&waiting, 1, POLL_INTERVAL_MS) <= 0)
      continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
      continue;
    ++served;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Counted before the request is read, so a client that sends nothing still counts.
      ++connections_;
    }
    answer(client);
    ::close(client);
  }
}

void LoopbackHttpServer::answer(int client) {
  // Read the request head (a GET has no body).
  std::string head;
  const auto readDeadline = std::chrono::steady_clock::now() + REQUEST_READ_TIMEOUT;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < MAX_REQUEST_BYTES &&
         std::chrono::steady_clock::now() < readDeadline) {
    pollfd readable = {client, POLLIN, 0};
    if (::poll(&readable, 1, POLL_INTERVAL_MS) <= 0)
      continue;
    char buffer[4096];
    const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
    if (n <= 0)
      break;
    head.append(buffer, static_cast<size_t>(n));
  }
  // An incomplete head leaves this empty and unrecorded, yet the handler is still called with it.
  Request request;
  if (head.find("\r\n\r\n") != std::string::npos) {
    request = {head.substr(0, head.find("\r\n")), headerValue(head, "User-Agent"),
               headerValue(head, "Host")};
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before replying, so a client that has its answer finds its request in requests().
    requests_.push_back(request);
  }

  // Runs without the mutex, so a handler may call requests() or connectionCount() without
  // deadlock.
  const Reply reply = handler_(request);
  sendAll(client, reply.raw);
  if (reply.beforePieces)
    reply.beforePieces();
  for (const std::string &piece : reply.slowPieces) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The pause is also the stop check: with a pause of 100 ms, pieces leave at about 100, 200 and
    // 300 ms, unless stopping ends the wait early.
    if (stopped_.wait_for(lock, reply.pause, [this] { return stop_; }))
      return;
    // Released before sending, which can block while other threads need the mutex.
    lock.unlock();
    sendAll(client, piece);
  }
  if (reply.stallAfterSending) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returning lets serve() close the client, so this wait is what holds the connection open.
    stopped_.wait_for(lock, lifetime, [this] { return stop_; });
  }
}

// The probe is bound to port 0 but never listens; the kernel's choice is read back before it
// closes.
uint16_t unusedLoopbackPort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  ::bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

} // namespace sorrelcut::test
