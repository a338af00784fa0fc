// murel_http_server: the download tests' loopback server (loopback_server.h) for a program that
// cannot run it itself: the Windows test programs under Wine reach it over 127.0.0.1.
//
//   murel_http_server <program> [arguments...]
//
// Starts the server, runs the program with MUREL_TEST_HTTP (the server's base address) and
// MUREL_TEST_CLOSED_PORT (a loopback port nothing listens on) in its environment, and exits with the
// program's exit code once it ends. The program steers the server with two requests:
//   POST /_route?path=P&kind=K[&status=N][&cut=N][&location=L][&start=N][&slow=1], the body being
//        the path's content: path P behaves as kind K (honour, ignore, status, cut, truncated, long,
//        redirect, range; see http_behaviour.h);
//   POST /_seen: the requests seen so far, one a line: path, range and user agent, tab-separated.
#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

using murel::test::Behaviour;

const std::map<std::string, Behaviour::Kind> kKinds = {
    {"honour", Behaviour::Honour}, {"ignore", Behaviour::Ignore},     {"status", Behaviour::Status},
    {"cut", Behaviour::Cut},       {"truncated", Behaviour::Truncated}, {"long", Behaviour::Long},
    {"redirect", Behaviour::Redirect}, {"range", Behaviour::Range}};

std::uint64_t number(const httplib::Request& req, const char* name) {
    return req.has_param(name) ? std::stoull(req.get_param_value(name)) : 0;
}

// A loopback port that was free a moment ago: nothing listens there.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 9;
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: murel_http_server <program> [arguments...]\n");
        return 2;
    }
    murel::test::LoopbackServer* self = nullptr;
    murel::test::LoopbackServer server([&self](httplib::Server& http) {
        http.Post("/_route", [&self](const httplib::Request& req, httplib::Response& res) {
            auto kind = kKinds.find(req.get_param_value("kind"));
            if (!req.has_param("path") || kind == kKinds.end()) {
                res.status = 400;
                return;
            }
            Behaviour b;
            b.kind = kind->second;
            b.body = req.body;
            b.status = static_cast<int>(number(req, "status"));
            b.cut = static_cast<std::size_t>(number(req, "cut"));
            b.location = req.get_param_value("location");
            b.range_start = number(req, "start");
            b.slow = req.get_param_value("slow") == "1";
            self->on(req.get_param_value("path"), std::move(b));
            res.set_content("ok", "text/plain");
        });
        http.Post("/_seen", [&self](const httplib::Request&, httplib::Response& res) {
            std::string lines;
            for (const auto& seen : self->seen()) lines += seen.path + '\t' + seen.range + '\t' + seen.agent + '\n';
            res.set_content(lines, "text/plain");
        });
    });
    self = &server;
    ::setenv("MUREL_TEST_HTTP", server.base().c_str(), 1);
    ::setenv("MUREL_TEST_CLOSED_PORT", std::to_string(closed_port()).c_str(), 1);
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child < 0) {
        std::perror("murel_http_server: fork");
        return 1;
    }
    if (child == 0) {
        ::execvp(argv[1], argv + 1);
        std::perror("murel_http_server: exec");
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
