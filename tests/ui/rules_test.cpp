// SPDX-License-Identifier: MIT
// The console's rules about who it answers, on requests made here: Host (a missing port is
// port 80), the token (header only; the query opens the page alone; never a cookie), origins
// and the upload limit.
#include <gtest/gtest.h>

#include <string>

#include "rules.h"

namespace {

using krt::cli::console::Gate;
using krt::cli::http::Request;
using krt::cli::http::Response;

// Table-driven checks of a Gate built from a token, a listen address, a port and an upload limit.
// Host names go straight to HostAllowed; the other tables build a request with Make and pass it to
// Admit. There a status of 0 stands for an admitted request, so one comparison checks both the
// verdict and the status of a refusal. Requests for Admit carry an acceptable host, so that a
// refusal comes from the rule under test.
const std::string kToken(32, 'a');

// Splits the target at the first question mark: "/?token=x" gives the path "/" and the query
// "token=x". Without one, the whole target is the path and the query stays empty.
Request Make(const std::string &method, const std::string &target, const std::string &host) {
    Request r;
    r.method = method;
    const std::size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.headers.emplace_back("host", host);
    return r;
}

TEST(ConsoleRules, HostNamesThisConsole) {
    struct Case {
        const char *listen;
        int port;
        const char *host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", 80, "127.0.0.1", true},  // no port: the default one
        {"127.0.0.1", 80, "localhost", true},
        {"127.0.0.1", 80, "127.0.0.1:80", true},
        {"127.0.0.1", 8089, "127.0.0.1", false},
        {"127.0.0.1", 8089, "127.0.0.1:8089", true},
        {"127.0.0.1", 8089, "localhost:8089", true},
        {"127.0.0.1", 8089, "127.0.0.1:8090", false},
        {"127.0.0.1", 8089, "attacker.example:8089", false},
        {"127.0.0.1", 8089, "127.0.0.1:", false},
        {"127.0.0.1", 8089, "127.0.0.1:80a", false},
        {"127.0.0.1", 8089, "", false},
        {"0.0.0.0", 8089, "192.168.1.9:8089", true},
        {"0.0.0.0", 8089, "evil.example:8089", false},
    };
    for (const Case &c : cases) {
        const Gate gate(kToken, c.listen, c.port, 1000);
        EXPECT_EQ(gate.HostAllowed(c.host), c.allowed)
            << c.listen << ":" << c.port << " " << c.host;
    }
}

TEST(ConsoleRules, TheTokenComesInTheHeaderOnly) {
    const Gate gate(kToken, "127.0.0.1", 80, 1000);
    // The query token counts only for a GET of "/": the same token on /api/status or in a POST
    // gives 403. The script needs no token, while the event stream does. The last case is one
    // character short of the 32.
    struct Case {
        const char *method;
        std::string target;
        std::string header;  // X-KRT-Token
        std::string cookie;
        int status;  // 0: admitted
    } cases[] = {
        {"GET", "/api/status", kToken, "", 0},
        {"GET", "/api/status", "", "krt_token=" + kToken, 403},
        {"GET", "/api/status?token=" + kToken, "", "", 403},
        {"GET", "/?token=" + kToken, "", "", 0},
        {"GET", "/?token=" + std::string(32, 'b'), "", "", 403},
        {"POST", "/?token=" + kToken, "", "", 403},
        {"GET", "/console.js", "", "", 0},
        {"GET", "/api/events", "", "", 403},
        {"POST", "/api/delete", std::string(31, 'a'), "", 403},
    };
    for (const Case &c : cases) {
        Request r = Make(c.method, c.target, "127.0.0.1");
        // An empty entry leaves the header out altogether; it is not sent with an empty value.
        if (!c.header.empty()) r.headers.emplace_back("x-krt-token", c.header);
        if (!c.cookie.empty()) r.headers.emplace_back("cookie", c.cookie);
        Response response;
        const bool admitted = gate.Admit(r, response);
        EXPECT_EQ(admitted ? 0 : response.status, c.status) << c.method << " " << c.target;
        // Checked for admitted and refused requests alike.
        for (const auto &[name, value] : response.headers) EXPECT_NE(name, "Set-Cookie");
    }
}

TEST(ConsoleRules, OriginsAndUploads) {
    const Gate gate(kToken, "127.0.0.1", 8089, 1000);
    // The limit is inclusive: with 1000 allowed, a declared length of 1000 passes and 1001 gives
    // 413. "12a" gives 413 as well, so it is not read as 12.
    struct Case {
        const char *header;
        const char *value;
        int status;
    } cases[] = {
        {"origin", "http://127.0.0.1:8089", 0}, {"origin", "http://attacker.example", 403},
        {"sec-fetch-site", "cross-site", 403},  {"sec-fetch-site", "same-origin", 0},
        {"content-length", "1000", 0},          {"content-length", "1001", 413},
        {"content-length", "12a", 413},
    };
    for (const Case &c : cases) {
        Request r = Make("POST", "/api/identify", "127.0.0.1:8089");
        // A valid token on each request leaves the added header as the only possible cause of a
        // refusal.
        r.headers.emplace_back("x-krt-token", kToken);
        r.headers.emplace_back(c.header, c.value);
        Response response;
        const bool admitted = gate.Admit(r, response);
        EXPECT_EQ(admitted ? 0 : response.status, c.status) << c.header << ": " << c.value;
        // The connection has to end after this refusal, because an unread body would otherwise be
        // taken for the start of the next request.
        if (c.status == 413) {
            EXPECT_TRUE(response.close);
        }
    }
}

}  // namespace
