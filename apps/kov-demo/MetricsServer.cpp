#include "MetricsServer.h"

#include <httplib.h>

#include <atomic>
#include <chrono>

namespace KovDemo {

namespace {
// How long Start waits for the listening thread to be up.
constexpr auto kStartLimit = std::chrono::seconds(5);
constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";
}  // namespace

struct MetricsServer::Counters {
  std::atomic<uint64_t> scrapes{0};
};

MetricsServer::MetricsServer() : mpCounters(std::make_unique<Counters>()) {}

MetricsServer::~MetricsServer() { Stop(); }

bool MetricsServer::Start(int port, Provider provider, std::string& error) {
  if (mpServer) {
    error = "the metrics server already runs";
    return false;
  }
  mProvider = std::move(provider);
  auto server = std::make_unique<httplib::Server>();
  server->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    std::string text;
    bool ok = false;
    try {
      ok = mProvider(text);
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok) {
      res.status = 503;
      res.set_content("metrics unavailable\n", "text/plain");
      return;
    }
    res.set_content(text, kContentType);
    mpCounters->scrapes.fetch_add(1, std::memory_order_relaxed);
  });
  if (!server->bind_to_port("127.0.0.1", port)) {
    error = "cannot listen on 127.0.0.1:" + std::to_string(port);
    return false;
  }
  httplib::Server* raw = server.get();
  mThread = std::thread([raw] { raw->listen_after_bind(); });
  mpServer = std::move(server);
  // Stop only takes effect once the server runs: wait for it (bounded), so
  // that a Stop right after Start cannot miss it and leave the thread
  // listening for ever.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (!mpServer->is_running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      error = "the metrics server did not start";
      mpServer->stop();
      mThread.detach();  // it may yet start; the server object is leaked with it rather than freed under it
      (void)mpServer.release();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // bounded poll of the server's own state
  }
  return true;
}

void MetricsServer::Stop() {
  if (!mpServer) return;
  mpServer->stop();
  if (mThread.joinable()) mThread.join();
  mpServer.reset();
}

uint64_t MetricsServer::Scrapes() const { return mpCounters->scrapes.load(std::memory_order_relaxed); }

}  // namespace KovDemo
