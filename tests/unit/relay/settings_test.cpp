// The configuration file.
#include "relay/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace relay {

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

std::vector<std::uint32_t> mistakenLines(const std::string& text) {
    std::vector<std::uint32_t> lines;
    for (const Mistake& each : parseSettings(text).mistakes) {
        lines.push_back(each.line);
    }
    return lines;
}

TEST(ParseSettings, HasDefaultsForAll) {
    const LoadedSettings loaded = parseSettings("");
    EXPECT_THAT(loaded.mistakes, IsEmpty());
    EXPECT_EQ(loaded.settings.pipe.path, "/var/run/vantrel_orbelin_files");
    EXPECT_EQ(loaded.settings.log.keepSeconds, 7 * 86400);
}

TEST(ParseSettings, TakesWhatIsThere) {
    const LoadedSettings loaded = parseSettings(R"([pipe]
path = "/p"
mode = "0640"
size = "64K"
[log]
folder = "/l"
keep = "2h"
keep_size = 1000
[[subscriber]]
name = "a"
type = "command"
command = ["/bin/x", "-y"]
input = "json"
batch = 10
timeout = 5
start = 17
kinds = ["other"]
)");
    EXPECT_THAT(loaded.mistakes, IsEmpty());
    const Settings& settings = loaded.settings;
    EXPECT_EQ(settings.pipe.path, "/p");
    EXPECT_EQ(settings.pipe.mode, 0640U);
    EXPECT_EQ(settings.pipe.size, 65536);
    EXPECT_EQ(settings.log.keepSeconds, 7200);
    EXPECT_EQ(settings.log.keepBytes, 1000);
    ASSERT_EQ(settings.subscribers.size(), 1U);
    const SubscriberSettings& subscriber = settings.subscribers.front();
    EXPECT_THAT(subscriber.command.words, ElementsAre("/bin/x", "-y"));
    EXPECT_EQ(subscriber.command.input, CommandSettings::Input::json);
    EXPECT_EQ(subscriber.command.timeout, 5);
    EXPECT_EQ(subscriber.start.value, 17);
    EXPECT_THAT(subscriber.filter.kinds, ElementsAre(Kind::other));
}

TEST(ParseSettings, NamesEachMistakeByItsLine) {
    EXPECT_THAT(mistakenLines("[log]\nkeep = 0\nkeep_size = \"1T\"\n"), ElementsAre(2, 3));
    EXPECT_THAT(mistakenLines("pipe = 3\n[subscriber]\nname = \"a\"\n"), ElementsAre(1, 2));
    EXPECT_THAT(mistakenLines("[http]\nlisten = \"host\"\n"), ElementsAre(2));
    EXPECT_THAT(mistakenLines("[http]\nlisten = \"127.0.0.1:99999\"\n"), ElementsAre(2));
    EXPECT_THAT(mistakenLines("[http]\nlisten = \"127.0.0.1:1\"\n"), IsEmpty());
    EXPECT_THAT(mistakenLines("[http]\nlisten = \"[::]:1\"\n"), ElementsAre(2));
    EXPECT_THAT(mistakenLines("\n\n[pipe\n"), ElementsAre(3));
}

TEST(ParseSettings, AllowsNoKeyOfAnotherType) {
    EXPECT_THAT(mistakenLines("[[subscriber]]\nname = \"a\"\ntype = \"http\"\ncommand = []\n"),
                ElementsAre(4));
    EXPECT_THAT(mistakenLines("[[subscriber]]\nname = \"a\"\ntype = \"http\"\npath = \"/x\"\n"),
                ElementsAre(4));
}

#ifndef SKARN_RELAY_AMQP
TEST(ParseSettings, NamesAmqpAsAMistakeWhereItIsNotBuiltIn) {
    EXPECT_THAT(mistakenLines("[[subscriber]]\nname = \"a\"\ntype = \"amqp\"\n"
                              "broker = \"amqp://host/\"\nqueue = \"files\"\n"),
                ElementsAre(3));
}
#endif

#ifndef SKARN_RELAY_KAFKA
TEST(ParseSettings, NamesKafkaAsAMistakeWhereItIsNotBuiltIn) {
    EXPECT_THAT(mistakenLines("[[subscriber]]\nname = \"a\"\ntype = \"kafka\"\n"
                              "broker = \"host:9092\"\ntopic = \"files\"\n"),
                ElementsAre(3));
}
#endif

#ifdef SKARN_RELAY_AMQP
TEST(ParseSettings, TakesWhatAnAmqpBrokerGets) {
    const LoadedSettings loaded = parseSettings(R"([[subscriber]]
name = "a"
type = "amqp"
broker = "amqps://mq.example.org/beamline"
exchange = "skarn"
declare = false
key = "{detector}.{run}"
host = "collector1"
user = "skarn"
password_file = "/etc/skarn/password"
heartbeat = 30
back_off_limit = "5m"
)");
    EXPECT_THAT(loaded.mistakes, IsEmpty());
    const BrokerSettings& broker = loaded.settings.subscribers.at(0).broker;
    EXPECT_EQ(broker.broker, "amqps://mq.example.org/beamline");
    EXPECT_EQ(broker.exchange, "skarn");
    EXPECT_FALSE(broker.declare);
    EXPECT_EQ(broker.key, "{detector}.{run}");
    EXPECT_EQ(broker.host, "collector1");
    EXPECT_EQ(broker.user, "skarn");
    EXPECT_EQ(broker.heartbeat, 30);
    EXPECT_EQ(broker.backOffLimit, 300);
}

TEST(ParseSettings, NamesMistakesInWhatAnAmqpBrokerGets) {
    EXPECT_THAT(mistakenLines(R"([[subscriber]]
name = "a"
type = "amqp"
broker = "amqp://user:password@host/"
exchange = "skarn"
queue = "files"
key = "{detecter}"
host = "two words"
heartbeat = 0
declare = "no"
topic = "t"
)"),
                ElementsAre(1, 4, 7, 8, 9, 10, 11));
    EXPECT_THAT(mistakenLines("[[subscriber]]\nname = \"a\"\ntype = \"amqp\"\n"),
                ElementsAre(1, 1));
}
#endif

#ifdef SKARN_RELAY_KAFKA
TEST(ParseSettings, TakesWhatKafkaGets) {
    const LoadedSettings loaded = parseSettings(R"([[subscriber]]
name = "a"
type = "kafka"
broker = "k1:9092,k2:9092"
topic = "files"
key = ""
[subscriber.options]
"security.protocol" = "sasl_ssl"
"sasl.username" = "skarn"
)");
    EXPECT_THAT(loaded.mistakes, IsEmpty());
    const BrokerSettings& broker = loaded.settings.subscribers.at(0).broker;
    EXPECT_EQ(broker.topic, "files");
    EXPECT_EQ(broker.key, "");
    ASSERT_EQ(broker.options.size(), 2U);
    EXPECT_EQ(broker.options.at("security.protocol"), "sasl_ssl");
}

TEST(ParseSettings, NamesMistakesInWhatKafkaGets) {
    EXPECT_THAT(mistakenLines(R"([[subscriber]]
name = "a"
type = "kafka"
broker = ""
options = { "no.such" = "1" }
)"),
                ElementsAre(1, 4, 5));
    EXPECT_THAT(mistakenLines(R"([[subscriber]]
name = "a"
type = "kafka"
broker = "k1"
topic = "t"
options = { "linger.ms" = 5 }
)"),
                ElementsAre(6));
}
#endif

} // namespace

} // namespace relay
