// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "mqtt/broker_url.h"
#include "mqtt/error.h"
#include "mqtt/topics.h"
#include "support/broker.h"

using namespace jovu_mqtt;
using testing::HasSubstr;

namespace {

/// @return the message and the hint with which @p call fails; empty when it does not.
template <class Call>
std::string failure(Call call) {
    try {
        call();
    } catch (const Error& error) {
        return std::string(error.what()) + " | " + error.hint();
    }
    return "";
}

TEST(BrokerUrl, IsReadWithItsDefaults) {
    const struct {
        const char* url;
        const char* written;
        const char* prefix;
        bool loopback;
    } cases[] = {
        {"mqtt://localhost", "mqtt://localhost:1883", "", true},
        {"mqtts://broker.lan", "mqtts://broker.lan:8883", "", false},
        {"mqtt://127.3.2.1:99/", "mqtt://127.3.2.1:99", "", true},
        {"mqtt://[::1]:1/works/hall%201", "mqtt://[::1]:1", "works/hall%201", true},
        {"mqtts://[fd00::5]", "mqtts://[fd00::5]:8883", "", false},
        {"mqtt://[::ffff:127.0.0.1]", "mqtt://[::ffff:127.0.0.1]:1883", "", true},
        {"mqtt://localhost.evil.org", "mqtt://localhost.evil.org:1883", "", false},
        {"mqtt://1270.0.0.1", "mqtt://1270.0.0.1:1883", "", false},
    };
    for (const auto& one : cases) {
        const BrokerUrl url = parse_broker_url(one.url);
        EXPECT_EQ(to_string(url), one.written);
        EXPECT_EQ(url.prefix, one.prefix) << one.url;
        EXPECT_EQ(is_loopback(url), one.loopback) << one.url;
    }
}

TEST(BrokerUrl, RefusesOthersWithTheReason) {
    const struct {
        const char* url;
        const char* reason;
    } cases[] = {
        {"", "mqtt:// or mqtts://"},
        {"http://host", "mqtt:// or mqtts://"},
        {"mqtt:host", "'//' is missing"},
        {"mqtt://", "host is missing"},
        {"mqtt://:1883", "host is missing"},
        {"mqtt://host:0", "from 1 to 65535"},
        {"mqtt://host:65536", "from 1 to 65535"},
        {"mqtt://host:", "from 1 to 65535"},
        {"mqtt://host:1x", "from 1 to 65535"},
        {"mqtt://fd00::5", "in brackets"},
        {"mqtt://[host]", "not an IPv6 address"},
        {"mqtt://[::1", "']' is missing"},
        {"mqtt://ho st", "blank"},
        {"mqtt://host?x", "neither a port nor a prefix"},
        {"mqtt://host/a//b", "invalid topic prefix"},
        {"mqtt://host/+/b", "invalid topic prefix"},
        {"mqtt://host/$SYS", "invalid topic prefix"},
    };
    for (const auto& one : cases) {
        EXPECT_THAT(failure([&] { parse_broker_url(one.url); }), HasSubstr(one.reason)) << one.url;
    }
    const std::string secret = failure([] { parse_broker_url("mqtt://me:s3cret@host"); });
    EXPECT_THAT(secret, HasSubstr("user name or a password"));
    EXPECT_EQ(secret.find("s3cret"), std::string::npos);
}

TEST(Protection, ForbidsPlainTextToOtherMachines) {
    const struct {
        const char* url;
        bool authenticated, plain_text, anonymous;
        const char* refusal;
    } cases[] = {
        {"mqtt://localhost", false, false, false, ""},
        {"mqtts://broker.lan", false, false, false, ""},
        {"mqtt://broker.lan", true, false, true,
         "not be encrypted | use an mqtts:// URL, or permit it by --plain"},
        {"mqtt://broker.lan", true, true, false, ""},
        {"mqtt://broker.lan", false, true, false,
         "neither encrypted nor authenticated | give a user and a password file, or permit it by "
         "--nobody"},
        {"mqtt://broker.lan", false, true, true, ""},
    };
    for (const auto& one : cases) {
        const std::string got = failure([&] {
            check_protection(parse_broker_url(one.url), {one.authenticated, one.plain_text,
                                                         one.anonymous, "--plain", "--nobody"});
        });
        EXPECT_EQ(got.empty(), *one.refusal == 0) << one.url << got;
        EXPECT_THAT(got, HasSubstr(one.refusal));
    }
}

TEST(PasswordFile, HoldsThePasswordInItsFirstLine) {
    const test::TemporaryFolder folder;
    EXPECT_EQ(read_password_file(folder.write("a", "se cret\r\nrest")), "se cret");
    EXPECT_EQ(read_password_file(folder.write("b", "x")), "x");
    const std::string open = folder.write("c", "x\n");
    chmod(open.c_str(), 0644);
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {folder.write("d", "\nx"), "first line is empty"},
        {folder.write("e", std::string(65536, 'x')), "too long"},
        {folder.path() + "/none", "No such file"},
        {folder.path(), "not a regular file"},
        {open, "every user"},
    };
    for (const auto& one : cases) {
        EXPECT_THAT(failure([&] { read_password_file(one.path); }), HasSubstr(one.reason));
    }
}

TEST(Topics, AreBuiltAndReadAlike) {
    const Topics topics("works/hall 1");
    const std::string serial = "A/1+#%\xc3\xa4-._";
    const std::string status = topics.device(serial, "status");
    EXPECT_EQ(status, "works/hall 1/devices/A%2F1%2B%23%25%C3%A4-._/status");
    EXPECT_EQ(topics.parse_device(status)->serial, serial);
    const auto request = topics.parse_device(topics.request(serial, "call/Get_version"));
    EXPECT_EQ(request->leaf, "request/call/Get_version");
    EXPECT_EQ(topics.parse_bridge(topics.bridge("a b")), "a b");
    EXPECT_EQ(Topics().bridge("b"), "jovu/bridges/b");

    for (const char* const other :
         {"jovu/devices/a/status", "works/hall 1/devices", "works/hall 1/devices/a",
          "works/hall 1/devices/a/", "works/hall 1/devices//status", "works/hall 1/devicesX/a/b",
          "works/hall 1/devices/%2f/status", "works/hall 1/devices/%41/status",
          "works/hall 1/devices/%4/status", "works/hall 1/devices/a b/status"}) {
        EXPECT_FALSE(topics.parse_device(other)) << other;
    }
    EXPECT_FALSE(topics.parse_bridge("works/hall 1/bridges/a/b"));
}

TEST(Topics, RefuseResponsesWhereOthersListen) {
    const Topics topics;
    for (const char* const allowed :
         {"jovu/responses/x", "a", "jovu", "jovu/devicesX", "jovu2/devices/a"}) {
        EXPECT_EQ(topics.refuse_response_topic(allowed), "") << allowed;
    }
    for (const char* const refused : {"", "a/+", "#", "$SYS/x", "jovu/devices",
                                      "jovu/devices/a/request/abort", "jovu/bridges/b", "\xff"}) {
        EXPECT_NE(topics.refuse_response_topic(refused), "") << refused;
    }
    EXPECT_NE(topics.refuse_response_topic(std::string(70000, 'a')), "");
    EXPECT_NE(topics.refuse_response_topic(std::string("a\0b", 3)), "");
}

TEST(Glob, MatchesWholeNames) {
    const struct {
        const char* pattern;
        const char* name;
        bool matches;
    } cases[] = {
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"A*", "A1", true},
        {"A*", "BA", false},
        {"*1", "A11", true},
        {"A?C", "ABC", true},
        {"A?C", "AC", false},
        {"*a*b*", "xxaxxbxx", true},
        {"*a*b*", "xxbxxa", false},
        {"a*a", "a", false},
        {"ab", "abc", false},
    };
    for (const auto& one : cases) {
        EXPECT_EQ(matches_glob(one.pattern, one.name), one.matches)
            << one.pattern << " " << one.name;
    }
}

}  // namespace
