// Real clients of vimohost's web face while it polls the simulator: Prometheus scrapes
// /metrics with a token and its query API returns what vimohost's own API shows;
// headless Chromium runs the status page and its DOM shows the figures, the alarms and
// a drawn plot (screenshots are kept in the build folder); promtool checks and
// unit-tests the alerting rules. Every peer is
// started here on loopback and stopped by its process id; a missing one skips.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "peer_skip.h"
#include <json/reader.h>

#include "common/child_process.h"
#include "tests/runner_processes.h"
#include "tests/sim_process.h"
#include "tests/web_support.h"

namespace {

using namespace web_test;
using runner_test::FreePort;
using runner_test::OutputIn;
using runner_test::ReadFile;
using runner_test::TempDir;
using runner_test::WriteFile;

// The program's path from PATH, "" when it is not installed.
std::string Which(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return dir + "/" + program;
    return "";
}

#define SKIP_WITHOUT(program)                                                              \
    do {                                                                                   \
        if (std::getenv("NOVEX_TEST_EMULATOR"))                                            \
            GTEST_SKIP() << "peers run in the native build, not under the emulator";       \
        NOVEX_NEED_PEER(!Which(program).empty(),                                           \
                        program << " is not installed (scripts/install-deps.sh adds it)"); \
    } while (0)

// Headless Chromium's tests (a minute of a browser's run) go in the default build only:
// under the sanitizers the page's server is checked by web_test, and the browser,
// not built with them, only takes the time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NOVEX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NOVEX_SANITIZED 1
#endif
#endif
#ifdef NOVEX_SANITIZED
#define SKIP_BROWSER_WHEN_SANITIZED() \
    GTEST_SKIP() << "the browser's tests run in the default build, not under the sanitizers"
#else
#define SKIP_BROWSER_WHEN_SANITIZED() \
    do {                              \
    } while (0)
#endif

Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    std::string error;
    std::istringstream in(text);
    Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &error);
    return value;
}

// vimohost polling one simulated UPS with the web face on, started on loopback and
// stopped by its process id.
class SimulatedHost {
public:
    // Starts vimohost on `scenario` with `extra` arguments and waits for the address it
    // prints.
    bool Start(const std::string& scenario = "on-battery", const std::vector<std::string>& extra = {},
               const std::string& interval_ms = "1000") {
        std::vector<std::string> argv = novex_test::ProgramCommand(runner_test::BuildDir() + "/vimohost");
        for (const std::string& a : {std::string("--simulate"), std::string("--scenario"), scenario,
                                     std::string("--interval-ms"), interval_ms,
                                     std::string("--listen"), std::string("127.0.0.1:0")})
            argv.push_back(a);
        argv.push_back("--history=" + (dir_ / "history.db"));
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::string error;
        if (!host_.Start(argv, OutputIn("/dev/null", dir_ / "vimohost.err"), error)) return false;
        const std::regex printed("status page on http://127\\.0\\.0\\.1:(\\d+)/");
        for (int i = 0; i < 200 && port_ == 0 && host_.running(); ++i) {
            std::smatch m;
            const std::string err = ReadFile(dir_ / "vimohost.err");
            if (std::regex_search(err, m, printed)) port_ = std::stoi(m[1]);
            else std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return port_ != 0;
    }
    // The device as vimohost's API shows it, once `ready` holds for it (at most 40 s).
    Json::Value WaitForDevice(const std::function<bool(const Json::Value&)>& ready,
                              const std::string& headers = "") {
        Json::Value device;
        for (int i = 0; i < 160; ++i) {
            const auto [status, body] = Get(port_, "/api/v1/devices/ups1", headers);
            if (status == 200 && ready(device = ParseJson(body))) return device;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        ADD_FAILURE() << "vimohost's API never showed the device ready: " << device.toStyledString();
        return device;
    }
    // The simulator's process id, as vimohost printed it; 0 when not found.
    pid_t SimulatorPid() const {
        std::smatch m;
        const std::string err = ReadFile(dir_ / "vimohost.err");
        return std::regex_search(err, m, std::regex("simulator \\(pid (\\d+)\\)")) ? std::stoi(m[1]) : 0;
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    void Stop() {
        if (host_.running()) {
            EXPECT_EQ(host_.Stop(5000), 0) << ReadFile(dir_ / "vimohost.err");
        }
    }
    ~SimulatedHost() { Stop(); }

    TempDir dir_;
    vimo::ChildProcess host_;
    int port_ = 0;
};

// The on-battery scenario once a second; each test starts its own.
class WebPeers : public ::testing::Test {
protected:
    bool StartHost(const std::vector<std::string>& extra = {}) { return host_.Start("on-battery", extra); }
    Json::Value WaitForDevice(const std::function<bool(const Json::Value&)>& ready,
                              const std::string& headers = "") {
        return host_.WaitForDevice(ready, headers);
    }
    void TearDown() override { host_.Stop(); }
    SimulatedHost host_;
    TempDir& dir_ = host_.dir_;
    int& port_ = host_.port_;
};

bool AlarmActive(const Json::Value& device, const std::string& id) {
    for (const Json::Value& a : device["alarms"])
        if (a["id"].asString() == id) return true;
    return false;
}

// A measure's value from the API's device (the unit's, a module's or a cell's), as the
// page prints numbers ("220", "37.2").
std::string MeasureText(const Json::Value& device, const std::string& name) {
    std::vector<const Json::Value*> lists = {&device["measures"]};
    for (const char* part : {"modules", "cells"})
        for (const Json::Value& each : device[part]) lists.push_back(&each["measures"]);
    for (const Json::Value* list : lists) {
        for (const Json::Value& m : *list) {
            if (m["name"].asString() != name) continue;
            if (m["value"].isString()) return m["value"].asString();
            char text[32];
            std::snprintf(text, sizeof text, "%.10g", m["value"].asDouble());
            return text;
        }
    }
    return "(absent)";
}

TEST_F(WebPeers, PrometheusScrapesWhatTheApiShows) {
    SKIP_WITHOUT("prometheus");
    WriteFile(dir_ / "token", "peer-token\n");
    chmod((dir_ / "token").c_str(), 0600);
    ASSERT_TRUE(StartHost({"--http-token-file", dir_ / "token"})) << ReadFile(dir_ / "vimohost.err");
    const std::string auth = "Authorization: Bearer peer-token\r\n";
    WaitForDevice([](const Json::Value& d) { return d["rounds"]["completed"].asUInt64() > 0; }, auth);
    const int prometheus_port = FreePort();
    WriteFile(dir_ / "prometheus.yml",
              "global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
              "scrape_configs:\n"
              "  - job_name: vimohost\n"
              "    authorization: {credentials_file: " + (dir_ / "token") + "}\n"
              "    static_configs: [{targets: ['127.0.0.1:" + std::to_string(port_) + "']}]\n");
    vimo::ChildProcess prometheus;
    std::string error;
    ASSERT_TRUE(prometheus.Start({Which("prometheus"), "--config.file=" + (dir_ / "prometheus.yml"),
                                  "--storage.tsdb.path=" + (dir_ / "data"),
                                  "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)},
                                 OutputIn(dir_ / "prometheus.out", dir_ / "prometheus.err"), error))
        << error;

    // Columns: PromQL query, the measure of vimohost's API it must equal, or the value
    // itself. The battery runs down a step a second and Prometheus answers with its last
    // scrape, up to a second old: a query is repeated until it meets a figure the API
    // showed within the last three seconds.
    const std::pair<std::string, std::string> queries[] = {
        {"ups_battery_charge_percent{device=\"ups1\"}", "battery_charge"},
        {"ups_output_voltage_volts{device=\"ups1\",phase=\"b\"}", "output_voltage{phase=\"b\"}"},
        {"ups_cell_voltage_volts{device=\"ups1\",cell=\"7\"}", "cell_voltage{cell=\"7\"}"},
        {"ups_alarm_active{device=\"ups1\",alarm=\"mains_voltage_abnormal\",module=\"\"}", "=1"},
        {"ups_alarm_active{device=\"ups1\",alarm=\"battery_voltage_low\",module=\"\"}", "=1"},
        {"ups_alarm_active{device=\"ups1\",alarm=\"fan_fault\",module=\"\"}", "=0"},
        {"ups_communication_ok{device=\"ups1\"}", "=1"},
        {"up{job=\"vimohost\"}", "=1"},
    };
    using Clock = std::chrono::steady_clock;
    for (const auto& [query, figure] : queries) {
        std::string value;
        std::deque<std::pair<Clock::time_point, std::string>> shown;  // the API's recent figures
        const auto met = [&] {
            for (const auto& seen : shown)
                if (!value.empty() && seen.second == value) return true;
            return false;
        };
        const auto until = Clock::now() + std::chrono::seconds(40);
        while (!met() && Clock::now() < until) {
            std::string encoded;
            for (const char c : query) {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
                encoded += std::isalnum(static_cast<unsigned char>(c)) || c == '_' ? std::string(1, c) : hex;
            }
            const auto now = Clock::now();
            shown.emplace_back(now, figure[0] == '=' ? figure.substr(1)
                                                     : MeasureText(ParseJson(Get(port_, "/api/v1/devices/ups1", auth).second), figure));
            while (now - shown.front().first > std::chrono::seconds(3)) shown.pop_front();
            const auto answer = Get(prometheus_port, "/api/v1/query?query=" + encoded);
            const Json::Value result = ParseJson(answer.second)["data"]["result"];
            value = answer.first == 200 && result.size() == 1 ? result[0]["value"][1].asString() : "";
            if (!met()) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        EXPECT_TRUE(met()) << query << ": Prometheus " << value << ", the API last "
                           << shown.back().second;
    }
    const int prometheus_exit = prometheus.Stop();  // 143: SIGTERM before its handler was set
    EXPECT_TRUE(prometheus_exit == 0 || prometheus_exit == 143) << ReadFile(dir_ / "prometheus.err");
}

// Runs headless Chromium on `url` with `flags`; its standard output.
std::string Chromium(const TempDir& dir, const std::vector<std::string>& flags, const std::string& url) {
    static int runs = 0;  // a fresh profile for every run
    std::vector<std::string> argv = {Which("chromium"), "--headless", "--no-sandbox", "--disable-gpu",
                                     "--disable-quic", "--no-first-run", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync",
                                     "--user-data-dir=" + (dir / ("profile" + std::to_string(++runs)))};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(url);
    vimo::ChildProcess chromium;
    std::string error;
    EXPECT_TRUE(chromium.Start(argv, OutputIn(dir / "chromium.out", dir / "chromium.err"), error))
        << error;
    if (chromium.Wait(90000) == -1) {
        chromium.Stop(2000);
        ADD_FAILURE() << "chromium did not finish";
    }
    return ReadFile(dir / "chromium.out");
}

TEST_F(WebPeers, BrowserShowsFiguresAlarmsAndAPlot) {
    SKIP_WITHOUT("chromium");
    SKIP_BROWSER_WHEN_SANITIZED();
    ASSERT_TRUE(StartHost()) << ReadFile(dir_ / "vimohost.err");
    // The simulated battery runs down to 0 in about 13 rounds and stays there: from
    // then on the page and the API show the same figures.
    const Json::Value device = WaitForDevice([](const Json::Value& d) {
        return MeasureText(d, "battery_runtime") == "0" && MeasureText(d, "battery_charge") == "0" &&
               AlarmActive(d, "battery_voltage_low");
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/";
    // 35 s of the page's time: the plot is redrawn once after its first drawing.
    const std::string dom = Chromium(dir_, {"--virtual-time-budget=35000", "--dump-dom"}, url);
    // Measures the page must show as the API does (those that no longer change once the
    // battery is flat; its voltages keep falling). Columns: measure name.
    const char* const measures[] = {
        "battery_charge", "battery_runtime", "output_voltage{phase=\"a\"}", "output_voltage{phase=\"c\"}",
        "output_load{phase=\"b\"}", "input_voltage{phase=\"a\"}", "battery_temperature",
        "cell_temperature{cell=\"7\"}", "module_inverter_voltage{module=\"2\",phase=\"b\"}",
    };
    for (const char* name : measures) {
        const std::string shown = std::regex_replace(std::string(name), std::regex("\""), "&quot;");
        const std::string value = MeasureText(device, name);
        EXPECT_NE(dom.find("data-name=\"" + shown + "\">" + value + "<"), std::string::npos)
            << name << " = " << value << "\n" << dom.substr(0, 3000);
    }
    // Every alarm the API lists is on the page, its severity in words.
    for (const Json::Value& alarm : device["alarms"]) {
        const std::string severity = alarm["severity"].asString();
        std::string upper = severity;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_NE(dom.find("<li class=\"alarm " + severity + "\" data-alarm=\"" + alarm["id"].asString() +
                           "\"><strong>" + upper + "</strong>"),
                  std::string::npos)
            << alarm["id"].asString();
    }
    EXPECT_GE(device["alarms"].size(), 2u);
    // Columns: what else the page must show, as a pattern over its DOM.
    const char* const shown[] = {
        R"(data-name="run_state">on battery<)",
        R"(<svg [^>]*class="plot"[^>]*data-points="[1-9]\d*")",
        R"(<polyline class="mean" points="\d+(\.\d)?,\d+(\.\d)?)",
        R"(4 of 10 modules fitted)",
        R"(1 of 1 need attention, updated )",
    };
    for (const char* pattern : shown)
        EXPECT_TRUE(std::regex_search(dom, std::regex(pattern))) << pattern << "\n" << dom.substr(0, 3000);

    // For a person to look at: the page at desktop and at phone width.
    const std::string build = runner_test::BuildDir();
    Chromium(dir_, {"--virtual-time-budget=5000", "--hide-scrollbars", "--window-size=1200,2600",
                    "--screenshot=" + build + "/web-status.png"}, url);
    Chromium(dir_, {"--virtual-time-budget=5000", "--hide-scrollbars", "--window-size=400,3000",
                    "--screenshot=" + build + "/web-status-phone.png"}, url);
    struct stat st{};
    EXPECT_EQ(stat((build + "/web-status.png").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 10000);
}

// Three UPSes, the worst not first: server-room on mains, rack-a on battery and running
// down, rack-c at an address where nothing answers. The page lists them worst first,
// counts those that need attention, opens on the worst with its last error, says for
// rack-a since when it runs on battery, when the battery will be low and what to do; and
// a page opened through a URL with credentials refreshes as any other.
TEST(WebPage, ThreeUpsesWorstFirst) {
    SKIP_WITHOUT("chromium");
    SKIP_BROWSER_WHEN_SANITIZED();
    TempDir dir;
    runner_test::Simulator normal, battery;
    ASSERT_TRUE(normal.Start({"--tcp", "0", "--scenario", "normal"}));
    ASSERT_TRUE(battery.Start({"--tcp", "0", "--scenario", "on-battery"}));
    const int silent = FreePort();
    const auto device = [](const std::string& name, const std::string& port) {
        return R"({"name": ")" + name + R"(", "transport": "tcp", "port": ")" + port +
               R"(", "interval_ms": 500, "timeout_ms": 200})";
    };
    WriteFile(dir / "ups.json", "{\"devices\": [" + device("server-room", normal.address()) + ", " +
                                    device("rack-a", battery.address()) + ", " +
                                    device("rack-c", "127.0.0.1:" + std::to_string(silent)) +
                                    "], \"listen\": \"127.0.0.1:0\"}");
    vimo::ChildProcess host;
    std::string error;
    std::vector<std::string> argv = novex_test::ProgramCommand(runner_test::BuildDir() + "/vimohost");
    for (const std::string& a : {std::string("--config"), dir / "ups.json", std::string("--no-history")})
        argv.push_back(a);
    ASSERT_TRUE(host.Start(argv, OutputIn("/dev/null", dir / "vimohost.err"), error)) << error;
    int port = 0;
    for (int i = 0; i < 200 && port == 0; ++i) {
        std::smatch m;
        const std::string err = ReadFile(dir / "vimohost.err");
        if (std::regex_search(err, m, std::regex("status page on http://127\\.0\\.0\\.1:(\\d+)/"))) port = std::stoi(m[1]);
        else std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(0, port) << ReadFile(dir / "vimohost.err");
    // rack-c lost, rack-a on battery with a few rounds behind it.
    for (int i = 0; i < 80; ++i) {
        const Json::Value list = ParseJson(Get(port, "/api/v1/devices").second)["devices"];
        if (list.size() == 3 && list[2]["communication"].asString() == "lost" &&
            list[1]["on_battery_since"].isString() && list[1]["rounds"]["completed"].asInt() >= 3)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    const std::string dom = Chromium(dir, {"--virtual-time-budget=6000", "--dump-dom"}, url);
    // Columns: what the page must show, as a pattern over its DOM.
    const char* const first[] = {
        R"(2 of 3 need attention, updated )",
        R"(<tr data-device="rack-c"[\s\S]*<tr data-device="rack-a"[\s\S]*<tr data-device="server-room")",
        R"(class="banner level-lost"[\s\S]*NOT ANSWERING · rack-c)",
        R"(class="last-error">Last error: [^<]*check)",
        R"(<li data-alarm="communication_lost">vimohost does not hear the UPS)",
    };
    for (const char* pattern : first)
        EXPECT_TRUE(std::regex_search(dom, std::regex(pattern))) << pattern << "\n" << dom.substr(0, 4000);
    // rack-a chosen, through a URL with credentials.
    const std::string with_user = "http://someone:secret@127.0.0.1:" + std::to_string(port) + "/#rack-a";
    const std::string rack_a = Chromium(dir, {"--virtual-time-budget=6000", "--dump-dom"}, with_user);
    const char* const second[] = {
        R"(2 of 3 need attention, updated )",
        R"(CRITICAL · rack-a|WARNING · rack-a)",
        R"(data-fact="on-battery">\d\d:\d\d:\d\d \([^)]+\))",
        R"(data-fact="to-low">(about \d+ min|now)<)",
        R"(<li data-alarm="run_state.on_battery">Mains has failed)",
    };
    for (const char* pattern : second)
        EXPECT_TRUE(std::regex_search(rack_a, std::regex(pattern))) << pattern << "\n" << rack_a.substr(0, 4000);
    // For a person to look at: both widths.
    const std::string build = runner_test::BuildDir();
    for (const auto& [size, name] : {std::make_pair("1400,1800", "/web-three.png"), std::make_pair("390,2600", "/web-three-phone.png")})
        Chromium(dir, {"--virtual-time-budget=5000", "--hide-scrollbars", std::string("--window-size=") + size,
                       "--screenshot=" + build + name}, url);
    EXPECT_EQ(0, host.Stop(5000)) << ReadFile(dir / "vimohost.err");
}

// A loopback HTTP server that answers /probe.html with a page of the test's own and
// hands every other request to vimohost, so that page and vimohost's share an origin
// and the first may read the second's DOM from a frame. Each connection has a thread of
// its own: a browser opens connections before it has anything to send.
class SameOriginProxy {
public:
    SameOriginProxy(int target, std::string probe) : target_(target), probe_(std::move(probe)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 16);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] {
            while (!stop_) {
                pollfd p{listener_, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) connections_.emplace_back([this, fd] { Serve(fd); });
            }
        });
    }
    ~SameOriginProxy() {
        stop_ = true;
        acceptor_.join();
        for (std::thread& t : connections_) t.join();
        close(listener_);
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    void Serve(int fd) {
        std::string request;
        char buffer[4096];
        for (int waited = 0; request.find("\r\n\r\n") == std::string::npos && waited < 50 && !stop_;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                ++waited;
                continue;
            }
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<size_t>(n));
        }
        std::istringstream line(request);
        std::string method, target;
        line >> method >> target;
        std::string reply;
        if (target == "/probe.html")
            reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(probe_.size()) +
                    "\r\nConnection: close\r\n\r\n" + probe_;
        else if (!method.empty())
            reply = RawExchange(target_, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        // vimohost's pages refuse to be framed; the probe page is the one frame allowed.
        const std::string refusal = "frame-ancestors 'none'; ";
        const size_t at = reply.find(refusal);
        if (at != std::string::npos && at < reply.find("\r\n\r\n")) reply.erase(at, refusal.size());
        for (size_t sent = 0; sent < reply.size();) {
            const ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        close(fd);
    }
    int target_;
    std::string probe_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

// What a person sees of `host`'s page at `width` CSS pixels: headless Chromium lays
// out no window narrower than 500, so the page runs in a frame of that width inside a
// probe page, which copies the frame's DOM and its scroll width out once the page has
// settled; the screenshot is kept as `png`. The DOM as text, "" on failure.
std::string PageAt(const SimulatedHost& host, int width, int height, const std::string& png,
                   int& scroll_width) {
    const SameOriginProxy proxy(
        host.port_,
        "<!DOCTYPE html><html><head><style>body{margin:0}iframe{border:0;display:block}</style>"
        "</head><body><iframe id=\"f\" src=\"/\" style=\"width:" + std::to_string(width) + "px;height:" +
            std::to_string(height) + "px\"></iframe><pre id=\"probe\" hidden></pre><script>"
        "setTimeout(function () { var d = document.getElementById('f').contentDocument;"
        " var p = document.getElementById('probe');"
        " p.setAttribute('data-scroll-width', d.documentElement.scrollWidth);"
        " p.textContent = d.documentElement.outerHTML; }, 4000);</script></body></html>");
    const std::string dom = Chromium(host.dir_,
                                     {"--virtual-time-budget=6000", "--hide-scrollbars",
                                      "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                                      "--dump-dom", "--screenshot=" + png},
                                     proxy.Url("/probe.html"));
    std::smatch m;
    scroll_width = std::regex_search(dom, m, std::regex("data-scroll-width=\"(\\d+)\"")) ? std::stoi(m[1]) : -1;
    const size_t from = dom.find("<pre id=\"probe\"");
    if (from == std::string::npos) return "";
    std::string text = dom.substr(from, dom.find("</pre>", from) - from);
    // Back from the text the probe page's DOM escaped.
    for (const auto& [escaped, plain] : {std::pair<std::string, std::string>{"&lt;", "<"}, {"&gt;", ">"},
                                         {"&quot;", "\""}, {"&nbsp;", "\xC2\xA0"}, {"&amp;", "&"}})
        for (size_t at; (at = text.find(escaped)) != std::string::npos;) text.replace(at, escaped.size(), plain);
    return text;
}

// The page answers what an operator asks first (is the UPS fine, what is wrong, how
// long will it last, what happened) for each built-in scenario and for an outage that
// ends, then for the same UPS falling silent: checked in its DOM at desktop width, and
// at a phone's width nothing scrolls sideways. Screenshots of both widths are kept as
// web-page-<case>-<width>.png in the build folder.
TEST(WebPage, AnswersForEveryScenario) {
    SKIP_WITHOUT("chromium");
    SKIP_BROWSER_WHEN_SANITIZED();
    // Columns: case, scenario, what the API must show first, patterns over the page's DOM.
    // An alarm's English words ([ -;=-~]+: printable ASCII but '<') come before the
    // UPS's own text, whatever the words are.
    struct Case {
        const char* name;
        const char* scenario;
        std::function<bool(const Json::Value&)> ready;
        std::vector<const char*> shown;
    };
    const auto rounds = [](const Json::Value& d) { return d["rounds"]["completed"].asInt(); };
    const Case cases[] = {
        {"normal", "normal", [&](const Json::Value& d) { return rounds(d) >= 2; },
         {R"(<div class="banner level-ok" data-level="ok"><p class="level">OK · ups1</p>)",
          R"(<dt>State</dt><dd><span>On mains</span></dd>)", R"(<dt>Charge</dt><dd><span>100 %</span>)",
          R"(<dt>Runtime</dt><dd><span>45 min</span>)", R"(<p class="worst">No active alarms.</p>)",
          R"(<tr data-device="ups1" class="level-ok selected"><td data-label="UPS"><a href="#ups1">ups1</a></td><td data-label="Status">OK · On mains</td><td data-label="Charge">100 %</td><td data-label="Runtime">45 min</td><td data-label="Worst alarm">none</td>)",
          R"(No alarm raised or cleared in the last day.)", R"(4 of 10 modules fitted)"}},
        {"on-battery", "on-battery", [](const Json::Value& d) { return AlarmActive(d, "battery_voltage_low"); },
         {R"(<div class="banner level-critical" data-level="critical"><p class="level">CRITICAL · ups1</p>)",
          R"(<dt>State</dt><dd><span>On battery</span>)",
          R"(<p class="worst"><strong>CRITICAL</strong> <span class="alarm-words">[ -;=-~]+<span class="original" lang="zh"> 电池电压低</span></span> and \d+ more</p>)",
          R"(<tr data-device="ups1" class="level-critical selected">)",
          R"(<td data-label="Runtime">\d+ min</td><td data-label="Worst alarm">[ -;=-~]+ · 电池电压低 \(\+\d+ more\)</td>)",
          R"(<li class="event warning active" data-alarm="mains_voltage_abnormal"><time datetime="[^"]+">\d\d:\d\d:\d\d</time> <strong>WARNING</strong> <span class="alarm-words">[ -;=-~]+<span class="original" lang="zh"> 市电电压异常</span></span> — <span class="ongoing">still active, \d+ s</span>)",
          R"(<li class="event critical active" data-alarm="battery_voltage_low">)",
          R"(<g class="event raise critical">)"}},
        // The module-fault scenario and cell 11 at 12.00 V among cells near 13.5 V.
        {"module-fault", "module-fault+weak-cell", [&](const Json::Value& d) { return rounds(d) >= 2; },
         {R"(<div class="banner level-critical" data-level="critical">)",
          R"(<tr class="module level-critical" data-module="3"><th scope="row">#3</th><td data-label="Condition" class="condition"><span>⚠ [ -;=-~]+</span>)",
          R"(<tr class="module" data-module="2"><th scope="row">#2</th><td data-label="Condition" class="condition">ok</td>)",
          R"(<div class="cell level-warning" data-cell="11"><b>#11</b><span class="mark">⚠ voltage low</span>)",
          R"(<div class="cell" data-cell="12"><b>#12</b><span>)",
          R"(<li class="alarm critical" data-alarm="module3.fan_fault"><strong>CRITICAL</strong> <span class="alarm-words">[ -;=-~]+<span class="original" lang="zh"> 模块3-)"}},
        // Mains fails in round 11 and is back in round 54, four rounds a second.
        {"outage-then-back", "outage", [&](const Json::Value& d) {
             return rounds(d) >= 70 && d["run_state"].asString() == "on_mains"; },
         {R"(<div class="banner level-ok" data-level="ok">)",
          R"(<li class="event warning" data-alarm="mains_voltage_abnormal"><time datetime="[^"]+">\d\d:\d\d:\d\d</time> <strong>WARNING</strong> <span class="alarm-words">[ -;=-~]+<span class="original" lang="zh"> 市电电压异常</span></span> — <span class="cleared">cleared \d\d:\d\d:\d\d after \d+ s</span>)",
          R"(<li class="event critical" data-alarm="battery_voltage_low"><time datetime="[^"]+">[^<]+</time> <strong>CRITICAL</strong> <span class="alarm-words">[ -;=-~]+<span class="original" lang="zh"> 电池电压低</span></span> — <span class="cleared">cleared )",
          R"(<svg [^>]*class="plot"[^>]*data-points="[1-9]\d*" data-events="[1-9]\d*")",
          R"(<g class="event raise critical">)", R"(<g class="event clear )"}},
    };
    std::vector<std::unique_ptr<SimulatedHost>> hosts;
    for (const Case& c : cases) {
        hosts.push_back(std::make_unique<SimulatedHost>());
        std::string scenario = c.scenario;
        if (scenario == "module-fault+weak-cell") {
            scenario = hosts.back()->dir_ / "weak-cell.json";
            WriteFile(scenario, R"({"base": "module-fault", "input_registers": {"2040": 1200}})");
        }
        ASSERT_TRUE(hosts.back()->Start(scenario, {"--timeout-ms", "300", "--comm-loss-rounds", "2"}, "250"))
            << ReadFile(hosts.back()->dir_ / "vimohost.err");
    }
    const std::string build = runner_test::BuildDir();
    const auto look = [&](SimulatedHost& host, const std::string& name, const std::vector<const char*>& shown) {
        int wide = 0, narrow = 0;
        const std::string dom = PageAt(host, 1400, 2400, build + "/web-page-" + name + "-1400.png", wide);
        for (const char* pattern : shown)
            EXPECT_TRUE(std::regex_search(dom, std::regex(pattern))) << name << ": " << pattern << "\n" << dom;
        PageAt(host, 390, 3400, build + "/web-page-" + name + "-390.png", narrow);
        EXPECT_LE(wide, 1400) << name;
        EXPECT_TRUE(narrow > 0 && narrow <= 390) << name << ": the page is " << narrow << " px wide on a phone";
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        hosts[i]->WaitForDevice(cases[i].ready);
        look(*hosts[i], cases[i].name, cases[i].shown);
        // The plug-in's document, made from the round's record when asked.
        const auto [status, body] = Get(hosts[i]->port_, "/api/v1/devices/ups1/document");
        EXPECT_EQ(200, status) << body;
        EXPECT_TRUE(ParseJson(body).isMember("更新时间")) << cases[i].name << ": " << body.substr(0, 200);
    }
    // The UPS of the outage falls silent: its last figures stay, greyed, with their age.
    SimulatedHost& silent = *hosts.back();
    const pid_t simulator = silent.SimulatorPid();
    ASSERT_GT(simulator, 0);
    kill(simulator, SIGSTOP);
    silent.WaitForDevice([](const Json::Value& d) { return d["communication"].asString() == "lost"; });
    look(silent, "communication-lost",
         {R"(<div class="banner level-lost" data-level="lost"><p class="level">NOT ANSWERING · ups1</p>)",
          R"(<p class="aged">The UPS does not answer: figures from \d\d:\d\d:\d\d, \d+ s old.</p>)",
          R"(<section id="details" class="stale">)", R"(<tr data-device="ups1" class="level-lost stale selected">)",
          R"(<li class="event critical active" data-alarm="communication_lost">)"});
    kill(simulator, SIGCONT);
}

// The rules pass promtool's check and unit test, and the docs' scrape configuration
// loads as printed with the rules and a token file beside it.
TEST(WebAlertRules, RulesAndTheReadmeConfiguration) {
    SKIP_WITHOUT("promtool");
    const char* source = std::getenv("NOVEX_SOURCE_DIR");
    ASSERT_TRUE(source);
    const std::string dir = std::string(source) + "/web/prometheus";
    EXPECT_EQ(system(("promtool check rules " + dir + "/ups-alerts.yml >/dev/null").c_str()), 0);
    EXPECT_EQ(system(("cd " + dir + " && promtool test rules ups-alerts.test.yml >/dev/null").c_str()), 0);

    const std::string readme = ReadFile(std::string(source) + "/docs/web-and-metrics.md");
    const std::string begin = "<!-- scrape config: begin -->\n```yaml\n";
    const size_t from = readme.find(begin);
    const size_t to = readme.find("```\n<!-- scrape config: end -->");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos);
    TempDir temp;
    WriteFile(temp / "prometheus.yml", readme.substr(from + begin.size(), to - from - begin.size()));
    WriteFile(temp / "ups-alerts.yml", ReadFile(dir + "/ups-alerts.yml"));
    WriteFile(temp / "vimohost.token", "token\n");
    EXPECT_EQ(system(("promtool check config " + (temp / "prometheus.yml") + " >/dev/null").c_str()), 0);
    if (novex_test::OptionalPeer(!Which("amtool").empty(), "amtool (package prometheus-alertmanager)")) {
        EXPECT_EQ(system(("amtool check-config " + dir + "/alertmanager.yml >/dev/null").c_str()), 0);
    }
}

// A request in HTTP/1.0, so that the answer comes whole rather than chunked; the body.
std::string Http10(int port, const std::string& method, const std::string& target,
                   const std::string& body = "") {
    const std::string reply = RawExchange(
        port, method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    const size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
}

// The shipped Alertmanager configuration in a real Alertmanager: a dead controller
// inhibits its UPSes' alerts, a silent UPS the alerts read from its figures, and
// nothing else is inhibited.
TEST(WebAlertRules, AlertmanagerInhibitsWhatTheRulesSay) {
    SKIP_WITHOUT("prometheus-alertmanager");
    const char* source = std::getenv("NOVEX_SOURCE_DIR");
    ASSERT_TRUE(source);
    TempDir temp;
    const int port = FreePort();
    vimo::ChildProcess alertmanager;
    std::string error;
    ASSERT_TRUE(alertmanager.Start(
        {Which("prometheus-alertmanager"),
         "--config.file=" + std::string(source) + "/web/prometheus/alertmanager.yml",
         "--storage.path=" + (temp / "data"), "--cluster.listen-address=",
         "--web.listen-address=127.0.0.1:" + std::to_string(port)},
        OutputIn(temp / "alertmanager.out", temp / "alertmanager.err"), error)) << error;
    // Columns: alert name, instance, device ("" for none), inhibited.
    struct Row {
        const char* alert;
        const char* instance;
        const char* device;
        bool inhibited;
    };
    const Row rows[] = {
        {"VimohostDown", "ctl2:8080", "", false},
        {"UpsOnBattery", "ctl2:8080", "ups1", true},
        {"UpsCriticalAlarm", "ctl2:8080", "ups2", true},
        {"UpsCommunicationLost", "ctl1:8080", "ups1", false},
        {"UpsOnBattery", "ctl1:8080", "ups1", false},
        {"UpsBatteryLow", "ctl1:8080", "ups1", true},
        {"UpsCriticalAlarm", "ctl1:8080", "ups1", true},
        {"UpsCriticalAlarm", "ctl1:8080", "ups2", false},
        {"UpsBatteryLow", "ctl1:8080", "ups2", false},
    };
    std::string alerts;
    for (const Row& r : rows)
        alerts += std::string(alerts.empty() ? "[" : ",") + "{\"labels\":{\"alertname\":\"" + r.alert +
                  "\",\"job\":\"vimohost\",\"instance\":\"" + r.instance + "\"" +
                  (*r.device ? std::string(",\"device\":\"") + r.device + "\"" : "") + "}}";
    alerts += "]";
    Json::Value shown;
    for (int i = 0; i < 100; ++i) {
        Http10(port, "POST", "/api/v2/alerts", alerts);
        shown = ParseJson(Http10(port, "GET", "/api/v2/alerts"));
        size_t inhibited = 0;
        for (const Json::Value& a : shown) inhibited += !a["status"]["inhibitedBy"].empty();
        if (shown.size() == std::size(rows) && inhibited == 4) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(shown.size(), std::size(rows)) << ReadFile(temp / "alertmanager.err");
    for (const Row& r : rows) {
        bool found = false;
        for (const Json::Value& a : shown) {
            const Json::Value& l = a["labels"];
            if (l["alertname"].asString() != r.alert || l["instance"].asString() != r.instance ||
                l["device"].asString() != r.device)
                continue;
            found = true;
            EXPECT_EQ(!a["status"]["inhibitedBy"].empty(), r.inhibited)
                << r.alert << " " << r.instance << " " << r.device;
        }
        EXPECT_TRUE(found) << r.alert << " " << r.instance << " " << r.device;
    }
    // A SIGTERM that comes while the peer still starts ends it by the signal (143);
    // either way it has stopped, which is all that is asked of it here.
    const int alertmanager_exit = alertmanager.Stop();
    EXPECT_TRUE(alertmanager_exit == 0 || alertmanager_exit == 143) << ReadFile(temp / "alertmanager.err");
}

}  // namespace
