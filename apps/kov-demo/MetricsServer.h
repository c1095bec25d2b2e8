#pragma once
// MetricsServer: serves the system's metrics as Prometheus text on
// 127.0.0.1:<port> at /metrics, on a thread of its own, while the demo's load
// runs. The text is made on each request by the provider given to Start, so
// that every scrape sees the figures of that moment.
//
// Threads: Start and Stop are called by the host thread (one owner);
// the provider runs on the server's worker threads, possibly several at once,
// and must be safe to call from them until Stop has returned.

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace KovDemo {

class MetricsServer {
 public:
  // Fills the text and returns true, or returns false when the figures cannot
  // be read (the request is answered 503).
  using Provider = std::function<bool(std::string& text)>;

  MetricsServer();
  ~MetricsServer();  // stops the server when it still runs
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Binds 127.0.0.1:port and starts serving; returns when the server accepts
  // connections. False (with `error` set) when the port cannot be bound or
  // the server does not come up.
  bool Start(int port, Provider provider, std::string& error);
  // Stops accepting, finishes the requests in flight and joins the thread.
  // No-op when not started.
  void Stop();

  // Requests answered with the metrics text so far.
  uint64_t Scrapes() const;

 private:
  std::unique_ptr<httplib::Server> mpServer;
  std::thread mThread;
  Provider mProvider;
  struct Counters;
  std::unique_ptr<Counters> mpCounters;
};

}  // namespace KovDemo
