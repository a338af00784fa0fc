#pragma once
// What the loopback test server does for one path (loopback_server.h), and what it saw of each
// request. Shared by the download tests of both systems (the Windows ones reach the server from
// Wine through murel_http_server).
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace murel::test {

// What the loopback server does for one path.
struct Behaviour {
    enum Kind { Honour, Ignore, Status, Cut, Truncated, Long, Redirect, Range } kind = Honour;
    std::string body;
    int status = 0;
    std::size_t cut = 0;         // Cut: bytes sent before the connection drops; Truncated: body length
    std::string location;        // Redirect
    std::uint64_t range_start = 0;  // Range: the start the server claims
    bool slow = false;           // send in small pieces with pauses
};

inline Behaviour honour(std::string body, bool slow = false) {
    Behaviour b;
    b.body = std::move(body);
    b.slow = slow;
    return b;
}
inline Behaviour with(Behaviour::Kind kind, std::string body, std::size_t cut = 0) {
    Behaviour b;
    b.kind = kind;
    b.body = std::move(body);
    b.cut = cut;
    return b;
}
inline Behaviour status(int code) {
    Behaviour b;
    b.kind = Behaviour::Status;
    b.status = code;
    return b;
}
inline Behaviour redirect(std::string location) {
    Behaviour b;
    b.kind = Behaviour::Redirect;
    b.location = std::move(location);
    return b;
}
inline Behaviour range_from(std::string body, std::uint64_t start) {
    Behaviour b;
    b.kind = Behaviour::Range;
    b.body = std::move(body);
    b.range_start = start;
    return b;
}

struct Seen {
    std::string path;
    std::string range;
    std::string agent;
};

}  // namespace murel::test
