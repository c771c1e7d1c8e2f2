// Notifications without a network: channel URLs and their errors, the message text and
// its grouping, injection through names and texts, the bodies each channel sends, the
// outbox across a reopen, and the notifier's retries, ids, digest and its indifference
// to a hung channel (a sender of the test's own).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "notify/channel.h"
#include "notify/notifier.h"
#include "notify/outbox.h"
#include "tests/runner_processes.h"

namespace vimo {
namespace notify {
namespace {

using runner_test::TempDir;

TEST(NotifyUrl, ParsesEachKindAndRefusesWhatCannotWork) {
    struct Case {
        const char* url;
        const char* error;  // "" when accepted
        const char* target;
    };
    const Case cases[] = {
        {"smtp://alice@mail.example:2525?to=a@x.org,b@y.org&from=ups@x.org&password_file=/p", "",
         "smtp://mail.example:2525"},
        {"smtps://mail.example?to=a@x.org&from=u@x.org", "", "smtps://mail.example:465"},
        {"smtp://[::1]?to=a@x.org&from=u@x.org&tls=none", "", "smtp://[::1]:587"},
        {"https://ntfy.example/alerts?format=ntfy&severity=warning", "", "https://ntfy.example/alerts"},
        {"https://chat.example/hooks/x?format=slack&key=abc&devices=ups1", "",
         "https://chat.example/hooks/x?key=abc"},
        {"http://127.0.0.1:8080/in", "", "http://127.0.0.1:8080/in"},
        {"syslog:", "", ""},
        {"syslog+tls://logs.example?facility=local3&app=ups", "", "syslog+tls://logs.example"},
        {"smtp://mail.example?from=u@x.org", "to=", ""},
        {"smtp://mail.example?to=a@x.org", "from=", ""},
        {"smtp://bob:secret@mail.example?to=a@x.org&from=u@x.org", "no password in the URL", ""},
        {"smtp://bob@mail.example?to=a@x.org&from=u@x.org", "password_file", ""},
        {"smtp://mail.example?to=a@x.org%0d%0aBcc:%20e@v.il&from=u@x.org", "mail addresses", ""},
        {"smtp://mail.example?to=a@x.org&from=u@x.org&tls=maybe", "starttls, implicit or none", ""},
        {"http://example.com/in", "use https://", ""},
        {"https://gotify.example/message?token=abc&format=gotify", "token_file", ""},
        {"https://x.example/?header=X-A:%20b%0d%0aX-Evil:%201", "\"Name: value\" on one line", ""},
        {"https://x.example/?format=teams", "json, ntfy, slack or gotify", ""},
        {"syslog+tcp:", "needs a host", ""},
        {"syslog://h:99999", "port", ""},
        {"syslog://h?to=a@b.c", "not a setting of a syslog channel", ""},
        {"ftp://x", "begins with", ""},
        {"https://x.example/?severity=loud", "info, warning or critical", ""},
        {"https://x.example/?retry_for=1y", "duration", ""},
    };
    for (const Case& c : cases) {
        ChannelSettings settings;
        std::string error;
        const bool ok = ParseChannelUrl(c.url, settings, error);
        if (*c.error == '\0') {
            EXPECT_TRUE(ok) << c.url << ": " << error;
            EXPECT_EQ(c.target, settings.target) << c.url;
        } else {
            EXPECT_FALSE(ok) << c.url;
            EXPECT_NE(std::string::npos, error.find(c.error)) << c.url << ": " << error;
        }
    }
    ChannelSettings mail;
    std::string error;
    ASSERT_TRUE(ParseChannelUrl("smtp://alice@m.example?to=a@x.org,b@y.org&from=u@x.org&password_file=/p"
                                "&kinds=alarm,service&rate=10",
                                mail, error));
    EXPECT_EQ("alice", mail.user);
    EXPECT_EQ((std::vector<std::string>{"a@x.org", "b@y.org"}), mail.to);
    EXPECT_EQ(unsigned(kAlarmEvents | kServiceEvents), mail.kinds);
    EXPECT_EQ(10, mail.rate_per_hour);
}

TEST(NotifyUrl, ListOfUrlsAndObjectsWithUniqueNames) {
    Json::Value list;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream text(R"([
        "syslog:",
        {"name": "mail", "url": "smtp://m.example", "to": ["a@x.org", "b@x.org"], "from": "u@x.org",
         "severity": "critical"},
        {"name": "chat", "url": "https://chat.example/h", "format": "slack", "verify": false}])");
    ASSERT_TRUE(Json::parseFromStream(builder, text, &list, &errors)) << errors;
    std::vector<ChannelSettings> channels;
    std::string error;
    ASSERT_TRUE(ParseChannels(list, {"syslog://10.0.0.1"}, channels, error)) << error;
    ASSERT_EQ(4u, channels.size());
    EXPECT_EQ("syslog", channels[0].name);
    EXPECT_EQ(2u, channels[1].to.size());
    EXPECT_EQ(2, channels[1].severity_floor);
    EXPECT_FALSE(channels[2].verify);
    EXPECT_EQ("syslog://10.0.0.1", channels[3].name);
    EXPECT_FALSE(ParseChannels(list, {"syslog:"}, channels, error));
    EXPECT_NE(std::string::npos, error.find("two channels are named \"syslog\"")) << error;
    Json::Value bad(Json::arrayValue);
    bad.append(Json::Value(Json::objectValue));
    EXPECT_FALSE(ParseChannels(bad, {}, channels, error));
    EXPECT_NE(std::string::npos, error.find("entry 1")) << error;
}

AlarmEvent Event(const std::string& alarm, const std::string& severity, bool raised = true,
                 const std::string& device = "ups1") {
    AlarmEvent e;
    e.device = device;
    e.data_id = 1;
    e.kind = raised ? AlarmEvent::Kind::kRaised : AlarmEvent::Kind::kCleared;
    e.alarm = alarm;
    e.text = "市电异常";
    e.severity = severity;
    e.time = 1765275600;
    e.description = "Description of " + alarm;
    return e;
}

TEST(NotifyMessage, OneMessageListsTheRoundAndFiltersPerChannel) {
    const std::vector<AlarmEvent> round = {
        Event("run_state.on_battery", "warning"), Event("mains_voltage_abnormal", "warning"),
        Event("module1.fan_fault", "critical"), Event("module2.fan_fault", "critical"),
        Event("communication_lost", "critical", false)};
    DeviceFacts facts{"ups1", 1765275600, "on_battery", "97", "44", 1765275590, ""};
    const Message m = RoundMessage(facts, round);
    EXPECT_EQ("[CRITICAL] ups1: Description of run_state.on_battery (+4 more)", m.subject);
    EXPECT_EQ(5u, runner_test::CountLines(m.text, "市电异常"));
    EXPECT_EQ(1u, runner_test::CountLines(m.text, "cleared critical  Description of communication_lost"));
    for (const char* part : {"State: on_battery", "Charge: 97 %", "Runtime: 44 min", "On battery since"})
        EXPECT_NE(std::string::npos, m.text.find(part)) << part;
    EXPECT_EQ(5u, m.document["events"].size());
    EXPECT_EQ(32u, m.id.size());
    EXPECT_NE(m.id, RoundMessage(facts, round).id);

    // Kinds, floor and devices: columns url, how many of the round's events it wants.
    const std::pair<const char*, size_t> wants[] = {
        {"syslog:", 5},
        {"syslog:?severity=critical", 3},
        {"syslog:?kinds=state", 1},
        {"syslog:?kinds=communication,alarm&severity=critical", 3},
        {"syslog:?devices=ups2", 0},
        {"syslog:?devices=ups2,1", 5},
    };
    for (const auto& [url, count] : wants) {
        ChannelSettings settings;
        std::string error;
        ASSERT_TRUE(ParseChannelUrl(url, settings, error)) << error;
        size_t n = 0;
        for (const AlarmEvent& e : round) n += Wanted(settings, e) ? 1 : 0;
        EXPECT_EQ(count, n) << url;
    }
}

TEST(NotifyMessage, NoTextCanAddAHeaderOrALine) {
    AlarmEvent e = Event("fan_fault", "warning");
    e.description = "Lüfter\r\nBcc: evil@x.org";
    e.text = "风扇\n故障\x1b[31m";
    DeviceFacts facts{"ups\r\nX-Injected: 1", 1765275600, "on_mains\n", "", "", 0, ""};
    const Message m = RoundMessage(facts, {e}, "{device} {summary}\r\nBcc: x@y.z");
    EXPECT_EQ(std::string::npos, m.subject.find_first_of("\r\n"));
    ChannelSettings mail;
    std::string error;
    ASSERT_TRUE(ParseChannelUrl("smtp://m.example?to=a@x.org&from=u@x.org", mail, error));
    const std::string text = MailText(mail, m, "host\r\nX-Host: 1");
    const std::string headers = text.substr(0, text.find("\r\n\r\n") + 2);
    // Every header line is one of ours: a name we write, or a folded encoded word.
    for (const std::string& line : runner_test::Lines(headers)) {
        if (line.empty() || line == "\r") continue;
        const std::string name = line.substr(0, line.find(':'));
        EXPECT_TRUE(name == "Date" || name == "From" || name == "To" || name == "Subject" || name == "Message-ID" ||
                    name == "X-Priority" || name == "Auto-Submitted" || name == "MIME-Version" ||
                    name == "Content-Type" || name == "Content-Transfer-Encoding" || line[0] == ' ')
            << line;
    }
    EXPECT_NE(std::string::npos, headers.find("Subject: =?UTF-8?B?")) << headers;
    EXPECT_NE(std::string::npos, headers.find("@hostX-Host1>")) << headers;
    ChannelSettings sys;
    ASSERT_TRUE(ParseChannelUrl("syslog://h", sys, error));
    const std::string line = SyslogLine(sys, m, "host name");
    EXPECT_EQ(std::string::npos, line.find_first_of("\r\n\x1b")) << line;
    EXPECT_EQ(0u, line.find("<28>1 2025-12-09T10:20:00Z hostname vimohost ")) << line;
    EXPECT_NE(std::string::npos, line.find(" " + m.id + " [vimo@32473 device=\"ups  X-Injected: 1\"")) << line;
}

TEST(NotifyMessage, WebhookBodiesInEachShape) {
    const Message m = RoundMessage({"ups1", 1765275600, "on_battery", "", "", 0, ""},
                                   {Event("run_state.on_battery", "warning")});
    struct Case {
        const char* url;
        const char* posted_to;
        const char* member;
        const char* value;
    };
    const Case cases[] = {
        {"https://n.example/ups-alerts?format=ntfy", "https://n.example/", "topic", "ups-alerts"},
        {"https://c.example/hooks/abc?format=slack", "https://c.example/hooks/abc", "text", nullptr},
        {"https://g.example/message?format=gotify", "https://g.example/message", "title", nullptr},
        {"https://j.example/in?x=1", "https://j.example/in?x=1", "id", nullptr},
    };
    for (const Case& c : cases) {
        ChannelSettings settings;
        std::string error;
        ASSERT_TRUE(ParseChannelUrl(c.url, settings, error)) << error;
        EXPECT_EQ(c.posted_to, WebhookUrl(settings));
        Json::Value body;
        std::istringstream in(WebhookBody(settings, m));
        Json::CharReaderBuilder builder;
        ASSERT_TRUE(Json::parseFromStream(builder, in, &body, &error)) << c.url;
        ASSERT_TRUE(body[c.member].isString()) << c.url;
        if (c.value) {
            EXPECT_EQ(c.value, body[c.member].asString());
        }
    }
    // ntfy's priority 4 (high) for a warning, and its tag.
    ChannelSettings ntfy;
    std::string error;
    ParseChannelUrl("https://n.example/t?format=ntfy", ntfy, error);
    std::istringstream in(WebhookBody(ntfy, m));
    Json::Value body;
    Json::CharReaderBuilder builder;
    ASSERT_TRUE(Json::parseFromStream(builder, in, &body, &error));
    EXPECT_EQ(4, body["priority"].asInt());
    EXPECT_EQ("warning", body["tags"][0].asString());
}

TEST(NotifySecret, RefusedWhenOthersMayReadIt) {
    TempDir dir;
    const std::string path = dir / "token";
    runner_test::WriteFile(path, "s3cret\nignored\n");
    std::string secret, error;
    chmod(path.c_str(), 0644);
    EXPECT_FALSE(ReadSecret(path, secret, error));
    EXPECT_NE(std::string::npos, error.find("chmod 600")) << error;
    chmod(path.c_str(), 0600);
    ASSERT_TRUE(ReadSecret(path, secret, error)) << error;
    EXPECT_EQ("s3cret", secret);
    EXPECT_FALSE(ReadSecret(dir / "missing", secret, error));
}

TEST(NotifyOutbox, KeepsWhatWaitsAcrossAReopen) {
    TempDir dir;
    const std::string path = dir / "h.db";
    runner_test::WriteFile(path, "");
    std::string error;
    Message a = ServiceMessage("started", 100), b = ServiceMessage("stopped", 200);
    {
        auto box = Outbox::Open(path, error);
        ASSERT_TRUE(box) << error;
        ASSERT_TRUE(box->Add("mail", a, error)) << error;
        ASSERT_TRUE(box->Add("mail", b, error)) << error;
        box->Later("mail", a.id, 5000, "connection refused");
        box->Sent("mail", b.id);
    }
    auto box = Outbox::Open(path, error);
    ASSERT_TRUE(box) << error;
    const auto all = box->All();
    ASSERT_EQ(1u, all.at("mail").size());
    const Pending& p = all.at("mail")[0];
    EXPECT_EQ(a.id, p.message.id);
    EXPECT_EQ(a.subject, p.message.subject);
    EXPECT_EQ(1, p.attempts);
    EXPECT_EQ("connection refused", p.last_error);
    EXPECT_TRUE(box->Due("mail", 4999).empty());
    EXPECT_EQ(1u, box->DropOlder("mail", 101));
    EXPECT_EQ(0u, box->Count("mail"));
}

// A sender of the test's: fails the first `failures` tries, or hangs until cancelled.
class FakeSender : public Sender {
public:
    std::atomic<int> failures{0};
    std::atomic<bool> hang{false};
    std::atomic<int> entered{0};  // tries begun
    novex::Mutex mutex;
    std::vector<std::string> ids GUARDED_BY(mutex);  // of every try
    std::vector<std::string> subjects GUARDED_BY(mutex);  // of every message sent

    SendResult Send(const Message& m) override {
        ++entered;
        while (hang && !cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (cancelled) return {false, true, "cancelled"};
        novex::MutexLock lock(mutex);
        ids.push_back(m.id);
        if (failures > 0) {
            --failures;
            return {false, true, "connection refused"};
        }
        subjects.push_back(m.subject);
        return {true, false, ""};
    }
};

BoardUpdate Round(std::vector<AlarmEvent> events) {
    novex::monitor::DeviceSnapshot s;
    s.device_name = "ups1";
    s.data_id = 1;
    BoardUpdate u;
    u.now = std::make_shared<novex::monitor::DeviceSnapshot>(s);
    u.before = u.now;
    u.events = std::move(events);
    return u;
}

template <typename F>
bool Within(int ms, F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Hands out the test's senders in channel order.
struct Senders {
    std::vector<FakeSender*> made;
    std::function<std::unique_ptr<Sender>(const ChannelSettings&, std::string&)> Factory() {
        return [this](const ChannelSettings&, std::string&) {
            auto sender = std::make_unique<FakeSender>();
            made.push_back(sender.get());
            return std::unique_ptr<Sender>(std::move(sender));
        };
    }
};

TEST(Notifier, RetriesWithTheSameIdAndAHungChannelDelaysNoOther) {
    std::string error;
    auto outbox = Outbox::Open("", error);
    ChannelSettings a, b;
    ParseChannelUrl("syslog://a.example", a, error);
    ParseChannelUrl("syslog://b.example", b, error);
    Senders senders;
    Notifier::Options options;
    options.retry_first_s = 1;
    options.make_sender = senders.Factory();
    Notifier notifier({a, b}, *outbox, options);
    ASSERT_TRUE(notifier.Start(error)) << error;
    FakeSender& flaky = *senders.made[0];
    FakeSender& hung = *senders.made[1];
    flaky.failures = 2;
    hung.hang = true;

    const auto start = std::chrono::steady_clock::now();
    notifier.Take(Round({Event("fan_fault", "warning"), Event("module1.fan_fault", "critical")}));
    EXPECT_TRUE(notifier.Drain(std::chrono::milliseconds(2000)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    ASSERT_TRUE(Within(8000, [&] {
        novex::MutexLock lock(flaky.mutex);
        return flaky.subjects.size() == 1;
    }));
    {
        novex::MutexLock lock(flaky.mutex);
        ASSERT_EQ(3u, flaky.ids.size());
        EXPECT_EQ(flaky.ids[0], flaky.ids[2]);  // one message, tried three times
    }
    const std::vector<ChannelStatus> status = notifier.Status();
    EXPECT_EQ(1u, status[0].sent);
    EXPECT_EQ(2u, status[0].failed);
    EXPECT_EQ(0u, status[0].queued);
    EXPECT_EQ(1u, status[1].queued);  // the hung one still holds its message
    notifier.Stop(0);  // ends the hung try
    EXPECT_EQ(1u, outbox->Count(b.name));  // kept for the next start
}

TEST(Notifier, BeyondTheRateTheWaitingMessagesGoAsOneDigest) {
    std::string error;
    auto outbox = Outbox::Open("", error);
    ChannelSettings settings;
    ParseChannelUrl("syslog://a.example?rate=4", settings, error);  // a bucket of 1
    Senders senders;
    Notifier::Options options;
    options.rate_period_s = 4;  // a token a second
    options.make_sender = senders.Factory();
    Notifier notifier({settings}, *outbox, options);
    ASSERT_TRUE(notifier.Start(error)) << error;
    FakeSender& sent = *senders.made[0];
    sent.hang = true;  // holds the first message while the rest pile up
    notifier.Take(Round({Event("fan_fault", "warning")}));
    ASSERT_TRUE(Within(2000, [&] { return sent.entered == 1; }));
    for (int i = 0; i < 5; ++i) notifier.Take(Round({Event("fan_fault", "warning", i % 2 == 1)}));
    sent.hang = false;
    // The first goes; the bucket is then empty and the other five wait for the next
    // token, then go as one digest.
    ASSERT_TRUE(Within(5000, [&] { return notifier.Status()[0].sent == 2; }))
        << notifier.Status()[0].sent << " sent, " << notifier.Status()[0].queued << " queued";
    novex::MutexLock lock(sent.mutex);
    ASSERT_EQ(2u, sent.subjects.size());
    EXPECT_NE(std::string::npos, sent.subjects[1].find("5 messages held back")) << sent.subjects[1];
    EXPECT_EQ(5u, notifier.Status()[0].digests);
}

// 580 raises in one round (every alarm of a unit with ten modules): one message per
// channel, every event in it.
TEST(Notifier, ABurstIsOneMessagePerChannel) {
    std::string error;
    auto outbox = Outbox::Open("", error);
    ChannelSettings mail, hook;
    ParseChannelUrl("smtp://m.example?to=a@x.org&from=u@x.org", mail, error);
    ParseChannelUrl("https://h.example/in", hook, error);
    Senders senders;
    Notifier::Options options;
    options.make_sender = senders.Factory();
    Notifier notifier({mail, hook}, *outbox, options);
    ASSERT_TRUE(notifier.Start(error)) << error;
    std::vector<AlarmEvent> burst;
    for (int i = 0; i < 580; ++i) burst.push_back(Event("alarm" + std::to_string(i), "warning"));
    notifier.Take(Round(burst));
    ASSERT_TRUE(Within(3000, [&] { return notifier.Status()[0].sent == 1 && notifier.Status()[1].sent == 1; }));
    for (FakeSender* sender : senders.made) {
        novex::MutexLock lock(sender->mutex);
        ASSERT_EQ(1u, sender->subjects.size());
        EXPECT_NE(std::string::npos, sender->subjects[0].find("(+579 more)")) << sender->subjects[0];
    }
    notifier.Stop(1000);
}

// The page's test button: a sender of its own per channel tried, the outcome in the
// channel's status, one test at a time, and a hung test ended by Stop.
TEST(Notifier, TheTestButtonSendsOnItsOwnAndSaysHowItWent) {
    std::string error;
    auto outbox = Outbox::Open("", error);
    ChannelSettings a, b;
    ParseChannelUrl("syslog://a.example", a, error);
    ParseChannelUrl("syslog://b.example", b, error);
    std::atomic<int> made{0};
    std::atomic<bool> b_refuses{false}, hang{false};
    Notifier::Options options;
    options.make_sender = [&](const ChannelSettings& settings, std::string&) {
        ++made;
        auto sender = std::make_unique<FakeSender>();
        sender->failures = settings.name == b.name && b_refuses ? 1 : 0;
        sender->hang = hang.load();
        return std::unique_ptr<Sender>(std::move(sender));
    };
    Notifier notifier({a, b}, *outbox, options);
    ASSERT_TRUE(notifier.Start(error)) << error;
    EXPECT_EQ(TestStart::kNoChannel, notifier.StartTest("nope"));
    const auto tests = [&] {
        const std::vector<ChannelStatus> s = notifier.Status();
        return s[0].test + " | " + s[1].test;
    };
    EXPECT_EQ(TestStart::kStarted, notifier.StartTest(a.name));
    EXPECT_TRUE(Within(3000, [&] { return tests() == "sent | "; })) << tests();
    b_refuses = true;
    EXPECT_EQ(TestStart::kStarted, notifier.StartTest(""));
    EXPECT_TRUE(Within(3000, [&] { return tests() == "sent | failed: connection refused"; })) << tests();
    EXPECT_EQ(2 + 3, made.load());  // the channels' own, then one per channel tried
    EXPECT_EQ(0u, notifier.Status()[0].sent);  // a test is not a message of the channel's
    hang = true;
    EXPECT_EQ(TestStart::kStarted, notifier.StartTest(""));
    EXPECT_EQ(TestStart::kBusy, notifier.StartTest(a.name));
    EXPECT_EQ("sending | sending", tests());
    const auto start = std::chrono::steady_clock::now();
    notifier.Stop(0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace notify
}  // namespace vimo
