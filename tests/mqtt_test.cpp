// The MQTT face's pure parts: the URL and section checks, device names as topic levels
// and Home Assistant ids, the state document, and the discovery configurations against
// what Home Assistant's MQTT discovery requires.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "monitor/measures.h"
#include "mqtt/discovery.h"
#include "mqtt/settings.h"
#include "mqtt/state_json.h"
#include "mqtt/topics.h"

namespace {

using namespace vimo::mqtt;

Json::Value Parse(const std::string& text) {
    Json::Value out;
    std::string error;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &out, &error)) << text;
    return out;
}

TEST(Mqtt, Urls) {
    struct Row {
        const char* url;
        bool ok;
        const char* host;
        int port;
        const char* user;
        bool tls;
    };
    const Row rows[] = {
        {"mqtt://broker.lan", true, "broker.lan", 1883, "", false},
        {"mqtts://ha@broker.lan", true, "broker.lan", 8883, "ha", true},
        {"mqtt://u@10.0.0.1:1884/", true, "10.0.0.1", 1884, "u", false},
        {"mqtt://[::1]:1999", true, "::1", 1999, "", false},
        {"mqtt://u:secret@host", false, "", 0, "", false},  // the password belongs in a file
        {"http://host", false, "", 0, "", false},
        {"mqtt://", false, "", 0, "", false},
        {"mqtt://host:0", false, "", 0, "", false},
        {"mqtt://host:70000", false, "", 0, "", false},
        {"mqtt://host:", false, "", 0, "", false},
        {"mqtt://host/topic", false, "", 0, "", false},
        {"mqtt://::1", false, "", 0, "", false},
    };
    for (const Row& r : rows) {
        MqttSettings s;
        std::string error;
        EXPECT_EQ(r.ok, ParseMqttUrl(r.url, s, error)) << r.url << ": " << error;
        if (!r.ok) {
            EXPECT_NE(std::string::npos, error.find(r.url)) << error;
            continue;
        }
        EXPECT_EQ(r.host, s.host) << r.url;
        EXPECT_EQ(r.port, s.port) << r.url;
        EXPECT_EQ(r.user, s.user) << r.url;
        EXPECT_EQ(r.tls, s.tls) << r.url;
    }
}

TEST(Mqtt, Sections) {
    const std::pair<const char*, const char*> rows[] = {
        {R"({"url": "mqtt://h", "prefix": "site-a/vimohost", "keepalive_s": 30, "protocol": "5"})", ""},
        {R"({"prefix": "x"})", "needs \"url\""},
        {R"({"url": "mqtt://h", "prefix": "a/+/b"})", "\"prefix\" in \"mqtt\""},
        {R"({"url": "mqtt://h", "prefix": "a//b"})", "\"prefix\" in \"mqtt\""},
        {R"({"url": "mqtt://h", "prefix": "$SYS"})", "\"prefix\" in \"mqtt\""},
        {R"({"url": "mqtt://h", "protocol": "4"})", "\"protocol\""},
        {R"({"url": "mqtt://h", "keepalive_s": 1})", "from 5 to 3600"},
        {R"({"url": "mqtt://h", "discovery": "yes"})", "true or false"},
        {R"({"url": "mqtt://h", "passwd_file": "f"})", "unknown key \"passwd_file\""},
        {R"({"url": "mqtt://h", "password_file": "f"})", "needs a user"},
        {R"({"url": "mqtt://h", "ca_file": "ca.pem"})", "mqtts://"},
        {R"({"url": "mqtts://h", "cert_file": "c.pem"})", "go together"},
        {R"("mqtt://h")", "JSON object"},
    };
    for (const auto& [text, expected] : rows) {
        MqttSettings s;
        std::string error;
        const bool ok = ParseMqttSection(Parse(text), s, error);
        EXPECT_EQ(*expected == 0, ok) << text << ": " << error;
        if (*expected) {
            EXPECT_NE(std::string::npos, error.find(expected)) << text << ": " << error;
        }
    }
}

TEST(Mqtt, PasswordFileMustBeOwnerOnly) {
    char path[] = "/tmp/mqtt-password-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(7, write(fd, "s3cret\n", 7));
    close(fd);
    std::string password, error;
    chmod(path, 0600);
    EXPECT_TRUE(ReadPasswordFile(path, password, error)) << error;
    EXPECT_EQ("s3cret", password);
    chmod(path, 0644);
    EXPECT_FALSE(ReadPasswordFile(path, password, error));
    EXPECT_NE(std::string::npos, error.find("group or others")) << error;
    EXPECT_EQ(std::string::npos, error.find("s3cret")) << error;
    unlink(path);
}

// Names MQTT cannot carry as a level get safe, distinct ids; names it can stay as they are.
TEST(Mqtt, DeviceNamesAsTopicLevels) {
    const std::string nul("a\0b", 3);
    const std::string names[] = {"ups1", "UPS-1", "ups+1", "ups#1", "ups/1", nul, "", "$ups", "機房1"};
    std::set<std::string> levels, ids;
    for (const std::string& name : names) {
        const std::string level = TopicLevel(name);
        EXPECT_FALSE(level.empty());
        EXPECT_EQ(std::string::npos, level.find_first_of(std::string("+#/\0", 4))) << level;
        EXPECT_NE('$', level[0]);
        levels.insert(level);
        const std::string id = DiscoveryId(name);
        for (char c : id) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') << id;
        ids.insert(id);
    }
    EXPECT_EQ(std::size(names), levels.size());
    EXPECT_EQ(std::size(names), ids.size());
    EXPECT_EQ("ups1", TopicLevel("ups1"));
    EXPECT_EQ("機房1", TopicLevel("機房1"));
    EXPECT_EQ("ups_1-", TopicLevel("ups+1").substr(0, 6));
    EXPECT_EQ("ups-1", DiscoveryId("ups-1"));
    Topics topics{"site-a/vimohost"};
    EXPECT_EQ("site-a/vimohost/ups1/state", topics.State("ups1"));
    EXPECT_EQ("site-a/vimohost/status", topics.Bridge());
}

// Home Assistant's discovery: every configuration has what its component requires, ids
// are unique over devices and instances, and availability ties to both topics.
TEST(Mqtt, DiscoveryConfigs) {
    std::set<std::string> unique_ids, topics;
    size_t energy_like = 0;
    for (const char* prefix : {"site-a/vimohost", "site-b/vimohost"})
        for (const char* device : {"ups1", "ups2"}) {
            MqttSettings settings;
            settings.prefix = prefix;
            settings.page_url = "https://ups.example.net/";
            const DeviceIdentity identity{device, "Maker", "NX"};
            const std::vector<DiscoveryMessage> configs = DiscoveryConfigs(settings, identity);
            ASSERT_GT(configs.size(), 40u);
            for (const DiscoveryMessage& m : configs) {
                const Json::Value c = Parse(m.payload);
                EXPECT_TRUE(topics.insert(m.topic).second) << m.topic;
                EXPECT_TRUE(unique_ids.insert(c["unique_id"].asString()).second) << m.payload;
                // <discovery_prefix>/<component>/<node_id>/<object_id>/config
                EXPECT_EQ(0u, m.topic.rfind("homeassistant/", 0)) << m.topic;
                EXPECT_EQ("/config", m.topic.substr(m.topic.size() - 7));
                const std::string component = m.topic.substr(14, m.topic.find('/', 14) - 14);
                EXPECT_TRUE(component == "sensor" || component == "binary_sensor") << m.topic;
                EXPECT_EQ(component + "." + DiscoveryId(device) + "_",
                          c["default_entity_id"].asString().substr(0, component.size() + 6))
                    << m.payload;
                for (const char* key : {"name", "unique_id", "state_topic", "value_template", "device",
                                        "availability", "availability_mode"})
                    EXPECT_TRUE(c.isMember(key)) << key << " in " << m.payload;
                EXPECT_EQ(std::string(prefix) + "/" + device + "/state", c["state_topic"].asString());
                EXPECT_EQ("all", c["availability_mode"].asString());
                EXPECT_EQ(std::string(prefix) + "/status", c["availability"][0]["topic"].asString());
                const bool communication = c["device_class"].asString() == "connectivity";
                EXPECT_EQ(communication ? 1u : 2u, c["availability"].size()) << m.payload;
                const Json::Value& d = c["device"];
                EXPECT_EQ(device, d["name"].asString());
                EXPECT_EQ("Maker", d["manufacturer"].asString());
                EXPECT_EQ("NX", d["model"].asString());
                EXPECT_EQ(std::string("https://ups.example.net/#") + device, d["configuration_url"].asString());
                EXPECT_FALSE(d["identifiers"][0].asString().empty());
                EXPECT_FALSE(d["sw_version"].asString().empty());
                if (c["device_class"].asString() == "enum") {
                    EXPECT_GT(c["options"].size(), 10u);
                }
                // A figure with a unit goes on a graph: measurement, or a counter that
                // the Energy dashboard takes (kWh, total_increasing).
                if (c["device_class"].asString() == "energy") {
                    ++energy_like;
                    EXPECT_EQ("total_increasing", c["state_class"].asString());
                    EXPECT_EQ("kWh", c["unit_of_measurement"].asString());
                } else if (c.isMember("unit_of_measurement")) {
                    EXPECT_EQ("measurement", c["state_class"].asString());
                }
            }
        }
    EXPECT_EQ(4u * 4, energy_like);  // a, b, c and the total, for each of 4 devices
}

// The state document writes figures as every face does (monitor's FormatValue).
TEST(Mqtt, StateNumbersAsTheMonitorFormatsThem) {
    namespace monitor = novex::monitor;
    const size_t voltage = monitor::FindMeasure("input_voltage{phase=\"a\"}");
    const size_t temperature = monitor::FindMeasure("battery_temperature");
    ASSERT_LT(temperature, monitor::Measures().size());
    for (const double value : {-0.04, 220.35, 12.5, -3.2, 0.0, 6553.5}) {
        monitor::DeviceSnapshot s;
        s.measures.resize(monitor::Measures().size());
        s.measures[voltage] = {value, true};
        s.measures[temperature] = {value, true};
        const std::string body = StateBody(s, {});
        for (const size_t i : {voltage, temperature}) {
            const monitor::Measure& m = monitor::Measures()[i];
            EXPECT_NE(std::string::npos, body.find("\"" + MeasureKey(m) + "\":{\"value\":" +
                                                   monitor::FormatValue(m, s.measures[i]) + ","))
                << value << " " << body;
        }
    }
}

// The discovery's value templates name measure keys that the state document carries.
TEST(Mqtt, StateDocumentCarriesWhatDiscoveryReads) {
    namespace monitor = novex::monitor;
    monitor::DeviceSnapshot s;
    s.device_name = "ups1";
    s.measures.resize(monitor::Measures().size());
    for (size_t i = 0; i < s.measures.size(); ++i)
        s.measures[i] = {monitor::Measures()[i].unit == monitor::Unit::kState ? 5.0 : 12.5, true};
    s.active_alarms = {static_cast<monitor::AlarmIndex>(monitor::FindAlarm("run_state.on_battery"))};
    s.energy.phase_joules = {3.6e6, 7.2e6, 3600};
    s.energy.total_joules = 3.6e6 + 7.2e6 + 3600;
    s.energy.counted = true;
    const Json::Value state = Parse(WithTime(StateBody(s, {}), 1765000000));
    EXPECT_EQ("on_battery", state["run_state"].asString());
    EXPECT_TRUE(state["on_battery"].asBool());
    EXPECT_TRUE(state["battery_low"].asBool());  // 12.5 % at or below the default 20
    EXPECT_FALSE(state["problem"].asBool());      // on battery is a warning
    EXPECT_EQ("ok", state["communication"].asString());
    EXPECT_EQ("V", state["measures"]["input_voltage_a"]["unit"].asString());
    EXPECT_DOUBLE_EQ(12.5, state["measures"]["input_voltage_a"]["value"].asDouble());
    EXPECT_EQ("run_state.on_battery", state["alarms"][0]["id"].asString());
    EXPECT_TRUE(state["time"].isString());
    EXPECT_DOUBLE_EQ(2.0, state["measures"]["output_energy_b"]["value"].asDouble());
    EXPECT_DOUBLE_EQ(0.001, state["measures"]["output_energy_c"]["value"].asDouble());  // 1 Wh
    EXPECT_DOUBLE_EQ(3.001, state["measures"]["output_energy"]["value"].asDouble());
    EXPECT_EQ("kWh", state["measures"]["output_energy"]["unit"].asString());
    MqttSettings settings;
    for (const DiscoveryMessage& m : DiscoveryConfigs(settings, {"ups1", "", ""})) {
        const std::string t = Parse(m.payload)["value_template"].asString();
        const size_t at = t.find("value_json.measures.");
        if (at == std::string::npos) continue;
        const std::string key = t.substr(at + 20, t.find('.', at + 20) - at - 20);
        EXPECT_TRUE(state["measures"].isMember(key)) << key;
    }
}

}  // namespace
