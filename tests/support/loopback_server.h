#pragma once
// A loopback HTTP server for the download tests: each path behaves as its Behaviour says
// (http_behaviour.h) and every request is recorded (path, range, user agent).
#include "http_behaviour.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace murel::test {

class LoopbackServer {
public:
    // `extra` may add routes of its own before the catch-all one (every GET).
    explicit LoopbackServer(const std::function<void(httplib::Server&)>& extra = {}) {
        if (extra) extra(server_);
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits at most 2000 × 5 ms = 10 s for the listener, so requests made right after
        // construction find it running. Past that, it returns anyway.
        for (int i = 0; i < 2000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~LoopbackServer() {
        // stop() makes listen_after_bind return; without it the join below would block for ever.
        server_.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void on(const std::string& path, Behaviour b) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(b);
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    void handle(const httplib::Request& req, httplib::Response& res) {
        std::string range = req.get_header_value("Range");
        // The server library would answer ranges by itself; every behaviour here decides alone.
        const_cast<httplib::Request&>(req).ranges.clear();
        Behaviour b;
        {
            std::lock_guard lock(mutex_);
            // Logged before the lookup, so requests for unknown paths (answered 404) appear in
            // seen() too.
            seen_.push_back({req.path, range, req.get_header_value("User-Agent")});
            auto it = routes_.find(req.path);
            if (it == routes_.end()) {
                res.status = 404;
                return;
            }
            // Copied so that the body is sent without holding the mutex while a slow client reads.
            b = it->second;
        }
        std::uint64_t start = 0;
        // stoull stops at the dash, so "bytes=4-" gives 4; any end bound is ignored.
        if (range.starts_with("bytes=")) start = std::stoull(range.substr(6));
        // Declares the full length up front. The provider then writes 64 KiB pieces with a 2 ms
        // pause when slow, else 1 MiB, never past stop_at; a stop_at below the length leaves the
        // response short of its declared size.
        auto send = [&res](int status, std::string body, bool slow, std::size_t stop_at) {
            res.status = status;
            auto shared = std::make_shared<std::string>(std::move(body));
            std::size_t length = shared->size();
            res.set_content_provider(length, "application/octet-stream",
                                     [shared, slow, stop_at](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset >= stop_at || offset >= shared->size())
                                             return false;  // drop the connection
                                         std::size_t piece = std::min<std::size_t>(
                                             {slow ? std::size_t(65536) : std::size_t(1) << 20, stop_at - offset,
                                              shared->size() - offset});
                                         if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                         sink.write(shared->data() + offset, piece);
                                         return true;
                                     });
        };
        const std::size_t all = std::string::npos;
        switch (b.kind) {
            case Behaviour::Honour:
                // Example: a 10-byte body and "bytes=4-" give 206, "bytes 4-9/10" and 6 bytes. A
                // start of 10 or more gets 200 with the whole body.
                if (!range.empty() && start < b.body.size()) {
                    res.set_header("Content-Range",
                                   fmt::format("bytes {}-{}/{}", start, b.body.size() - 1, b.body.size()));
                    send(206, b.body.substr(start), b.slow, all);
                } else {
                    send(200, b.body, b.slow, all);
                }
                break;
            case Behaviour::Ignore: send(200, b.body, b.slow, all); break;
            case Behaviour::Status: res.status = b.status; break;
            // Announces the whole body but drops the connection after cut bytes.
            case Behaviour::Cut: send(200, b.body, b.slow, b.cut); break;
            // The declared length matches the shortened body, so the response is complete but
            // short.
            case Behaviour::Truncated: send(200, b.body.substr(0, b.cut), b.slow, all); break;
            // cut bytes of 'x' follow the real body.
            case Behaviour::Long: send(200, b.body + std::string(b.cut, 'x'), b.slow, all); break;
            case Behaviour::Redirect:
                res.status = 302;
                res.set_header("Location", b.location);
                break;
            // Answers 206 from range_start, whatever Range the request sent, or none.
            case Behaviour::Range:
                res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", b.range_start, b.body.size() - 1,
                                                            b.body.size()));
                send(206, b.body.substr(b.range_start), b.slow, all);
                break;
        }
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, Behaviour> routes_;
    std::vector<Seen> seen_;
};

}  // namespace murel::test
