/*
 * Sets routes on the loopback test server and reads back the requests it saw, at the base address
 * taken from MUREL_TEST_HTTP. `on` packs a Behaviour into the query of a POST to /_route and
 * asserts the answer "ok". `seen` posts to /_seen and splits the answer into one record per line.
 * Every control request opens and closes its own WinHTTP session.
 */
#pragma once
// The loopback test server of the build machine (tests/support/http_server.cpp) as the Windows test
// programs reach it: murel_http_server runs the program under Wine with the server's address in
// MUREL_TEST_HTTP. Routes are set and the requests seen are read over its two control requests,
// which go through WinHTTP directly (never through the code under test).
#include "common/utf.h"
#include "http_behaviour.h"
#include "windows_test.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <winhttp.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

namespace murel::testing {

class RemoteServer {
public:
    RemoteServer() {
        auto base = environment(L"MUREL_TEST_HTTP");
        if (base) base_ = from_wide(*base);
    }
    bool present() const { return !base_.empty(); }
    const std::string& base() const { return base_; }

    void on(const std::string& path, const murel::test::Behaviour& b) {
        // Indexed by `b.kind`, so this order must follow the order of the kinds' values.
        static constexpr const char* kinds[] = {"honour", "ignore", "status", "cut", "truncated", "long", "redirect", "range"};
        std::string query = "/_route?path=" + encode(path) + "&kind=" + kinds[b.kind] +
                            "&status=" + std::to_string(b.status) + "&cut=" + std::to_string(b.cut) +
                            "&location=" + encode(b.location) + "&start=" + std::to_string(b.range_start) +
                            "&slow=" + (b.slow ? "1" : "0");
        // On any other answer the assertion returns from `on` and reports the query that was sent.
        ASSERT_EQ(post(query, b.body), "ok") << query;
    }

    struct Seen {
        std::string path, range, agent;
    };
    std::vector<Seen> seen() {
        std::vector<Seen> out;
        std::istringstream lines(post("/_seen", ""));
        std::string line;
        while (std::getline(lines, line)) {
            Seen s;
            std::istringstream fields(line);
            // Each line holds path, tab, range, tab, agent; a field that is missing stays empty.
            std::getline(fields, s.path, '\t');
            std::getline(fields, s.range, '\t');
            std::getline(fields, s.agent);
            out.push_back(s);
        }
        return out;
    }

private:
    // Keeps letters, digits and `-._~`, and writes every other byte as %XX, so "/a b" becomes
    // "%2Fa%20b".
    static std::string encode(std::string_view text) {
        static constexpr char digits[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : text) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
                out.push_back(static_cast<char>(c));
            } else {
                out += '%';
                out.push_back(digits[c >> 4]);
                out.push_back(digits[c & 15]);
            }
        }
        return out;
    }

    std::string post(const std::string& path, const std::string& body) {
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        // A nonzero length with a null pointer makes WinHttpCrackUrl point the host name into
        // `url`, hence the copy of exactly that many characters below.
        parts.dwHostNameLength = DWORD(-1);
        std::wstring url = to_wide(base_);
        if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return "bad base";
        std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
        HINTERNET session = WinHttpOpen(L"murel-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
        HINTERNET connection = session ? WinHttpConnect(session, host.c_str(), parts.nPort, 0) : nullptr;
        HINTERNET request = connection ? WinHttpOpenRequest(connection, L"POST", to_wide(path).c_str(), nullptr,
                                                            nullptr, nullptr, 0)
                                       : nullptr;
        std::string answer;
        if (request &&
            WinHttpSendRequest(request, nullptr, 0, const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
                               static_cast<DWORD>(body.size()), 0) &&
            WinHttpReceiveResponse(request, nullptr)) {
            // Reads 64 KiB at a time until a read fails or returns no bytes.
            std::string block(65536, '\0');
            DWORD got = 0;
            while (WinHttpReadData(request, block.data(), static_cast<DWORD>(block.size()), &got) && got)
                answer.append(block.data(), got);
        } else {
            // Any failure in the chain gives this text, which never equals "ok", so `on` fails
            // with the error code.
            answer = "control request failed: " + std::to_string(GetLastError());
        }
        // Closes in the reverse of the order of opening, skipping handles that were never made.
        for (HINTERNET h : {request, connection, session})
            if (h) WinHttpCloseHandle(h);
        return answer;
    }

    std::string base_;
};

}  // namespace murel::testing
