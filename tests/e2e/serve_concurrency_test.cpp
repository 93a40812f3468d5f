// tse-check serve over HTTP on a free loopback port, where its threads
// meet: what it refuses and to whom, slow and stalled clients, cancelling,
// keep time and stopping, a bomb beside other jobs and fifty uploads at
// once. Every request goes to 127.0.0.0/8 only, every loop is bounded in
// count and time; ThreadSanitizer runs these against its own build of the
// server (a race stops it, and the test sees the server gone).
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "serve_client.h"

namespace {

using fixtures::commandJson;
using fixtures::fileItem;
using fixtures::madeExport;
using fixtures::parsed;
using fixtures::runJob;
using fixtures::Served;
using fixtures::ServeProcess;
using fixtures::waitFor;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string REAL = fixtures::realExportsFolder();

TEST(ServeSecurity, AnswersOnlyWhatItMay)
{
    Served served;
    ASSERT_TRUE(served.server.started()) << served.server.log();
    const std::string port = std::to_string(served.server.port());
    struct Case {
        const char* what;
        std::string method, path;
        httplib::Headers headers;
        int status;
    };
    const std::vector<Case> cases{
        {"the start page", "GET", "/", {}, 200},
        {"health", "GET", "/api/health", {}, 200},
        {"localhost names it too", "GET", "/", {{"Host", "localhost:" + port}}, 200},
        {"a rebound name", "GET", "/", {{"Host", "attacker.example:" + port}}, 403},
        {"another port", "GET", "/", {{"Host", "127.0.0.1:1"}}, 403},
        {"a job without token", "POST", "/api/audit", {}, 403},
        {"a job with a wrong token",
         "POST",
         "/api/audit",
         {{"Authorization", "Bearer 00000000000000000000000000000000"}},
         401},
        {"a cookie alone", "POST", "/api/receipt", {{"Cookie", "tse_check_token=" + served.server.token()}}, 403},
        {"a wrong form token", "POST", "/jobs/receipt?form=0123", {}, 403},
        {"cancel without token", "DELETE", "/api/jobs/0123456789abcdef0123456789abcdef", {}, 403},
        {"traversal", "GET", "/jobs/../../../../etc/passwd", {}, 404},
        {"encoded traversal", "GET", "/static/%2e%2e/%2e%2e/%2e%2e/etc/passwd", {}, 404},
        {"a document of no job", "GET", "/jobs/0123456789abcdef0123456789abcdef/audit.json", {}, 404},
        {"a document name of its own", "GET", "/jobs/0123456789abcdef0123456789abcdef/..%2f..%2fetc%2fpasswd", {}, 404},
    };
    httplib::Client client = served.client();
    for (const Case& c : cases) {
        httplib::Request request;
        request.method = c.method;
        request.path = c.path;
        request.headers = c.headers;
        if (c.method == "POST") request.set_header("Content-Type", "multipart/form-data; boundary=x");
        const httplib::Result result = client.send(request);
        ASSERT_TRUE(result) << c.what;
        EXPECT_EQ(result->status, c.status) << c.what << ": " << result->body;
        EXPECT_EQ(result->body.find("root:"), std::string::npos) << c.what;
        EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff") << c.what;
        EXPECT_EQ(result->get_header_value("Referrer-Policy"), "no-referrer") << c.what;
        EXPECT_NE(result->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos)
            << c.what;
    }
    // The pages' form token and the API token start jobs; the log names no token.
    const httplib::MultipartFormDataItems text{{"text", "V0;x", "", ""}};
    EXPECT_EQ(client.Post("/api/receipt", served.bearer(), text)->status, 202);
    const std::string page = client.Get("/")->body;
    const size_t at = page.find("data-form-token=\"");
    ASSERT_NE(at, std::string::npos);
    const std::string form = page.substr(at + 17, 32);
    EXPECT_EQ(client.Post(("/jobs/receipt?form=" + form).c_str(), text)->status, 303);
    EXPECT_EQ(served.server.log().find(served.server.token()), std::string::npos);
    EXPECT_EQ(served.server.log().find(form), std::string::npos);
    EXPECT_EQ(served.server.stop(), 0) << served.server.log();
}

TEST(ServeSecurity, AnyOtherAddressNeedsTheToken)
{
    fixtures::TempDir dir;
    fs::create_directories(dir.path("tmp"));
    ServeProcess server(dir.path("tmp"), {"--listen", "127.0.0.2:0"});
    ASSERT_TRUE(server.started()) << server.log();
    // The printed address holds the token and is drawn as a QR code.
    const std::string out = server.output();
    EXPECT_NE(out.find("http://127.0.0.2:" + std::to_string(server.port()) + "/?token=" + server.token()),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\xE2\x96\x88"), std::string::npos) << out;

    httplib::Client client("127.0.0.2", server.port());
    client.set_connection_timeout(10);
    EXPECT_EQ(client.Get("/")->status, 401);
    EXPECT_EQ(client.Get("/api/health")->status, 401);
    EXPECT_EQ(client.Get("/?token=wrong-token-of-some-length")->status, 401);
    const httplib::Result welcome = client.Get("/?token=" + server.token());
    ASSERT_EQ(welcome->status, 303);
    const std::string cookie = welcome->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    const httplib::Headers withCookie{{"Cookie", cookie.substr(0, cookie.find(';'))}};
    EXPECT_EQ(client.Get("/", withCookie)->status, 200);
    const httplib::MultipartFormDataItems text{{"text", "V0;x", "", ""}};
    EXPECT_EQ(client.Post("/api/receipt", withCookie, text)->status, 403);
    EXPECT_EQ(client.Post("/api/receipt", {{"Authorization", "Bearer " + server.token()}}, text)->status, 202);
    EXPECT_EQ(client.Get("/api/health", {{"Authorization", "Bearer " + server.token()}})->status, 200);
}

TEST(ServeSecurity, RefusesWhatItCannotServe)
{
    Served running;
    ASSERT_TRUE(running.server.started());
    const std::string taken = "127.0.0.1:" + std::to_string(running.server.port());
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--listen", "example.com:8146"}, "takes an address"},
        {{"--listen", "127.0.0.1:70000"}, "no port number"},
        {{"--listen", taken}, "Cannot listen on " + taken},
        {{"--token", "short"}, "at least 16 characters"},
        {{"--max-upload", "4X"}, "--max-upload"},
        {{"--keep", "-1"}, "--keep"},
        {{"--idle-timeout", "0"}, "--idle-timeout"},
    };
    for (const auto& [options, words] : cases) {
        std::vector<std::string> arguments{"serve"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        const fixtures::RunResult run = fixtures::run(fixtures::tseCheckPath(), arguments, {}, {20, 0});
        EXPECT_EQ(run.status, 2) << options.back();
        EXPECT_NE(run.err.find(words), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "") << options.back();
    }
}

// Reads until the server closes the connection; how long that took.
double secondsUntilClosed(int port, const std::string& start, const std::string& trickle, double limit)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    timeval wait{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const auto begun = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    };
    if (!start.empty() && send(fd, start.data(), start.size(), MSG_NOSIGNAL) < 0) return close(fd), elapsed();
    size_t sent = 0;
    char buffer[256];
    // A short text trickles in byte by byte; a long one floods.
    const size_t step = trickle.size() > 1000 ? trickle.size() : 1;
    while (elapsed() < limit) {
        if (!trickle.empty() && send(fd, trickle.data() + (sent++ * step) % trickle.size(), step, MSG_NOSIGNAL) < 0)
            break;
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    }
    close(fd);
    return elapsed();
}

TEST(ServeSecurity, SlowAndStalledClientsAreCut)
{
    Served served({"--idle-timeout", "2"});
    ASSERT_TRUE(served.server.started()) << served.server.log();
    const int port = served.server.port();
    // Silent; a header that never ends; a body announced and never sent.
    EXPECT_LT(secondsUntilClosed(port, "", "", 20), 8);
    EXPECT_LT(secondsUntilClosed(port, "GET / HTTP/1.1\r\n", "X-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 20), 8);
    const std::string post = "POST /api/receipt HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nAuthorization: Bearer " + served.server.token() +
                             "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 100000000\r\n\r\n";
    EXPECT_LT(secondsUntilClosed(port, post, "", 30), 12);
    EXPECT_LT(secondsUntilClosed(port, post, "--b\r\nContent-Disposition: form-data; name=\"text\"\r\n\r\nV0;", 30),
              12);
    // Headers without end, as fast as the socket takes them: cut at 64 KiB.
    const std::string header = "X-Flood: " + std::string(8000, 'a') + "\r\n";
    EXPECT_LT(secondsUntilClosed(port, "GET / HTTP/1.1\r\n", header + header + header + header, 20), 2);
    httplib::Client client = served.client();
    EXPECT_EQ(client.Get("/api/health")->status, 200);
    EXPECT_EQ(served.server.stop(), 0) << served.server.log();
}

TEST(ServeJobs, CancelKeepTimeAndStopLeaveNoFile)
{
    Served served({"--keep", "0.03", "--jobs", "1"});
    ASSERT_TRUE(served.server.started()) << served.server.log();
    const std::string big = madeExport("serve-6k.tar", {"-n", "2000"});
    ASSERT_FALSE(big.empty());
    httplib::Client client = served.client();
    const json started = parsed(client.Post("/api/audit", served.bearer(), {fileItem("export", big)}));
    ASSERT_TRUE(started.contains("id")) << started.dump();
    const std::string id = started["id"];
    // It shows progress before it is cancelled.
    json status;
    const auto done = [&] { return status.is_object() ? status.value("/progress/done"_json_pointer, 0) : 0; };
    for (int i = 0; i < 600 && done() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        status = parsed(client.Get("/api/jobs/" + id + "?result=none"));
    }
    EXPECT_GT(done(), 0) << status.dump();
    EXPECT_EQ(status["state"], "running");
    EXPECT_EQ(client.Delete("/api/jobs/" + id, served.bearer())->status, 202);
    const auto asked = std::chrono::steady_clock::now();
    status = waitFor(client, id);
    EXPECT_EQ(status["state"], "cancelled") << status.dump();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(), 10);

    // A finished job is there for its keep time (1.8 s), then gone with its files.
    const json small = runJob(served, "/api/audit", {fileItem("export", REAL + "logMessages1.tar")});
    ASSERT_EQ(small.value("state", ""), "done");
    EXPECT_EQ(client.Get("/jobs/" + small["id"].get<std::string>() + "/audit.csv")->status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_EQ(client.Get("/api/jobs/" + small["id"].get<std::string>())->status, 404);

    // Stopped while a job runs and another waits: no file is left.
    client.Post("/api/audit", served.bearer(), {fileItem("export", big)});
    client.Post("/api/audit", served.bearer(), {fileItem("export", REAL + "logMessages1.tar")});
    EXPECT_EQ(served.server.stop(), 0);
    EXPECT_TRUE(fs::is_empty(served.tmp)) << served.tmp;
}

std::string writeBomb(const fixtures::TempDir& dir)
{
    const std::string script =
        "set -e; cd '" + dir.path("") +
        "'; head -c 1073741824 /dev/zero > Unixt_1_Sig-1_Log-Tra_No-1_Finish_Client-K.log; " +
        "tar -cf - Unixt_1_Sig-1_Log-Tra_No-1_Finish_Client-K.log | gzip -1 > bomb.tar.gz; rm Unixt_1_*";
    EXPECT_EQ(fixtures::run("/bin/sh", {"-c", script}, {}, {120, 0}).status, 0);
    return dir.path("bomb.tar.gz");
}

TEST(ServeHostile, BombAndOversizeAreRefusedWhileOtherJobsGoOn)
{
    Served served({"--max-upload", "8M", "--jobs", "2"});
    ASSERT_TRUE(served.server.started()) << served.server.log();
    const std::string bomb = writeBomb(served.dir);
    ASSERT_LT(fs::file_size(bomb), 8u << 20);
    httplib::Client client = served.client();
    const json bombJob = parsed(client.Post("/api/audit", served.bearer(), {fileItem("export", bomb)}));
    const json other = runJob(served, "/api/audit", {fileItem("export", REAL + "logMessages1.tar")});
    EXPECT_EQ(other["state"], "done");
    // The member of 1 GiB is not unpacked, as on the command line.
    const json refused = waitFor(client, bombJob["id"]);
    EXPECT_EQ(refused["state"], "done") << refused.dump();
    EXPECT_EQ(refused["exitStatus"], 1);
    EXPECT_EQ(refused["result"], commandJson({"audit", "--json", "-", "--no-progress", bomb}, {served.dir.path("")}));

    // What the command line refuses is refused with its words.
    const std::string junk = served.dir.write("junk.tar", std::string(70000, '\x07'));
    const json junkJob = runJob(served, "/api/audit", {fileItem("export", junk)});
    const fixtures::RunResult cli = fixtures::run(fixtures::tseCheckPath(), {"audit", "--no-progress", junk});
    EXPECT_EQ(junkJob["state"], "failed");
    EXPECT_EQ(junkJob["exitStatus"], cli.status);
    std::string words = cli.err.substr(0, cli.err.find('\n'));
    words.erase(words.find(served.dir.path("")), served.dir.path("").size());
    EXPECT_EQ(junkJob["error"], words);

    // Over --max-upload, declared or not: 413, and the server goes on.
    const std::string large = served.dir.write("large.tar", std::string(9u << 20, 'x'));
    EXPECT_EQ(client.Post("/api/audit", served.bearer(), {fileItem("export", large)})->status, 413);
    httplib::Client chunked = served.client();
    const std::string payload = "--b\r\nContent-Disposition: form-data; name=\"export\"; filename=\"a.tar\"\r\n\r\n" +
                                std::string(9u << 20, 'x') + "\r\n--b--\r\n";
    size_t offset = 0;
    const httplib::Result streamed = chunked.Post(
        "/api/audit", served.bearer(),
        [&](size_t, httplib::DataSink& sink) {
            const size_t n = std::min<size_t>(65536, payload.size() - offset);
            if (n == 0 || !sink.write(payload.data() + offset, n)) return sink.done(), true;
            offset += n;
            return true;
        },
        "multipart/form-data; boundary=b");
    if (streamed) {
        EXPECT_EQ(streamed->status, 413);
    }
    EXPECT_EQ(client.Get("/api/health")->status, 200);
    EXPECT_EQ(fs::is_empty(served.tmp), false);
    EXPECT_EQ(served.server.stop(), 0) << served.server.log();
    EXPECT_TRUE(fs::is_empty(served.tmp));
}

TEST(ServeHostile, FiftyParallelUploadsAreAllAnswered)
{
    Served served({"--jobs", "2"});
    ASSERT_TRUE(served.server.started()) << served.server.log();
    const std::string tar = REAL + "logMessages1.tar";
    // The HTTP library makes its parsing tables on first use, behind a guard
    // that ThreadSanitizer cannot see in Debian's uninstrumented build of it:
    // one request before the clients start makes them here, where starting
    // the threads orders it before their use.
    ASSERT_TRUE(served.client().Get("/api/health"));
    std::vector<int> statuses(50, 0);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < statuses.size(); ++i) {
        clients.emplace_back([&, i] {
            httplib::Client client = served.client();
            const httplib::Result result = client.Post("/api/audit", served.bearer(), {fileItem("export", tar)});
            statuses[i] = result ? result->status : -1;
        });
    }
    for (std::thread& t : clients) t.join();
    // Two run, eight wait: the rest are told to come back.
    const auto count = [&](int status) { return std::count(statuses.begin(), statuses.end(), status); };
    EXPECT_EQ(count(202) + count(503), 50) << testing::PrintToString(statuses) << "\n" << served.server.log();
    EXPECT_GE(count(202), 10);
    // Its peak memory meanwhile: resource_bounds_test.
    httplib::Client client = served.client();
    const httplib::Result health = client.Get("/api/health");
    ASSERT_TRUE(health) << served.server.log();
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(served.server.stop(), 0) << served.server.log();
}

}  // namespace
