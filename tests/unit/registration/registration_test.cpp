#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "core/failure.hpp"
#include "http_client/errors.hpp"
#include "registration/my_ip.hpp"
#include "registration/outbound_proxy.hpp"
#include "registration/register_client.hpp"
#include "registration/schedule.hpp"
#include "text/json.hpp"

namespace userserver::registration {
namespace {

struct ProxyCase {
    std::map<std::string, std::string> env;
    std::string scheme;
    std::string host;
    std::string expected;  // "[user-info@]host:port", or empty for none
};

TEST(OutboundProxy, FollowsTheVariablesOfTheUrlsScheme) {
    const ProxyCase cases[] = {
        {{}, "http", "proxy.example", ""},
        {{{"http_proxy", "http://relay:3128/some/path"}}, "http", "proxy.example", "relay:3128"},
        {{{"http_proxy", "relay"}}, "http", "proxy.example", "relay:1080"},
        {{{"http_proxy", " socks://relay/x "}}, "http", "proxy.example", "relay:1080"},
        {{{"http_proxy", "http://user:pw@relay"}}, "http", "proxy.example", "user:pw@relay:1080"},
        {{{"http_proxy", "[::1]"}}, "http", "proxy.example", "[::1]:1080"},
        {{{"http_proxy", "[::1]:8080"}}, "http", "proxy.example", "[::1]:8080"},
        {{{"HTTP_PROXY", "relay:1"}}, "http", "proxy.example", "relay:1"},
        {{{"http_proxy", "low:1"}, {"HTTP_PROXY", "up:2"}}, "http", "proxy.example", "low:1"},
        // A set but blank lower-case variable is the one that counts.
        {{{"http_proxy", "  "}, {"HTTP_PROXY", "up:2"}}, "http", "proxy.example", ""},
        {{{"http_proxy", "relay:1"}}, "https", "proxy.example", ""},
        {{{"https_proxy", "secure:2"}, {"http_proxy", "relay:1"}}, "https", "proxy.example", "secure:2"},
        {{{"HTTPS_PROXY", "secure:2"}}, "https", "proxy.example", "secure:2"},
        // no_proxy: trimmed, non-empty entries that end the host.
        {{{"http_proxy", "relay:1"}, {"no_proxy", "other.org, example"}}, "http", "proxy.example", ""},
        {{{"http_proxy", "relay:1"}, {"no_proxy", "xample"}}, "http", "proxy.example", ""},
        {{{"http_proxy", "relay:1"}, {"no_proxy", ",, ,"}}, "http", "proxy.example", "relay:1"},
        {{{"http_proxy", "relay:1"}, {"no_proxy", "example.org"}}, "http", "proxy.example", "relay:1"},
        {{{"http_proxy", "relay:1"}, {"no_proxy", "*"}}, "http", "proxy.example", "relay:1"},
        {{{"http_proxy", "relay:1"}, {"NO_PROXY", "PROXY.EXAMPLE"}}, "http", "proxy.example", ""},
        {{{"http_proxy", "relay:1"}, {"no_proxy", ""}, {"NO_PROXY", "proxy.example"}},
         "http",
         "proxy.example",
         "relay:1"},
        {{{"http_proxy", "relay:1"}, {"no_proxy", "[::1]"}}, "http", "::1", ""},
        {{{"http_proxy", "relay:1"}, {"no_proxy", "[::1]"}}, "http", "0::1", "relay:1"},
        {{{"http_proxy", "relay:1"}, {"no_proxy", "::1"}}, "http", "::1", ""},
    };
    for (const auto& c : cases) {
        EnvLookup env = [&](const char* name) -> std::optional<std::string> {
            auto found = c.env.find(name);
            if (found == c.env.end()) return std::nullopt;
            return found->second;
        };
        std::string described;
        for (const auto& [k, v] : c.env) described += k + "=" + v + " ";
        auto proxy = outboundProxySetting(c.scheme, c.host, env);
        std::string chosen = !proxy ? "" : proxy->userInfo ? *proxy->userInfo + "@" + proxy->address : proxy->address;
        EXPECT_EQ(chosen, c.expected) << described << c.scheme << "://" << c.host;
    }
}

TEST(OutboundProxy, TlsAndCredentialsFromTheVariable) {
    struct Case {
        const char* value;
        const char* address;
        std::optional<std::string> userInfo;
        bool tls;
    };
    const Case cases[] = {
        {"https://relay:3128", "relay:3128", std::nullopt, true},
        {"HTTPS://relay", "relay:1080", std::nullopt, true},
        {"http://relay:3128", "relay:3128", std::nullopt, false},
        {"relay:3128", "relay:3128", std::nullopt, false},
        {"socks://relay", "relay:1080", std::nullopt, false},
        {"https://us%40er:p%3Ass@relay:3128/", "relay:3128", "us%40er:p%3Ass", true},
        // Raw delimiters in the password: the user-info still ends at its "@".
        {"http://alice:p/ss@relay:3128/x", "relay:3128", "alice:p/ss", false},
        {"https://alice:p@s?s#@relay", "relay:1080", "alice:p@s?s#", true},
        {"alice:p/ss@[::1]:8080", "[::1]:8080", "alice:p/ss", false},
        {"http://relay:3128/a@b", "relay:3128", std::nullopt, false},
    };
    for (const auto& c : cases) {
        EnvLookup env = [&](const char* name) -> std::optional<std::string> {
            if (std::string(name) == "http_proxy") return c.value;
            return std::nullopt;
        };
        auto proxy = outboundProxySetting("http", "proxy.example", env);
        ASSERT_TRUE(proxy) << c.value;
        EXPECT_EQ(proxy->address, c.address) << c.value;
        EXPECT_EQ(proxy->userInfo, c.userInfo) << c.value;
        EXPECT_EQ(proxy->tls, c.tls) << c.value;
    }
}

TEST(PercentDecoded, DecodesEscapesAndKeepsStrayPercents) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},   {"plain", "plain"}, {"us%40er", "us@er"}, {"p%3ass%2F", "p:ss/"}, {"%C3%B6", "\xc3\xb6"},
        {"%", "%"}, {"50%", "50%"},     {"%4", "%4"},         {"%zz%41", "%zzA"},     {"%%41", "%A"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(percentDecoded(in), std::string(out)) << in;
}

std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

TEST(ChooseAddress, SkipsLoopbackAndLinkLocalInListingOrder) {
    EXPECT_EQ(chooseAddress({}), "127.0.0.1");
    EXPECT_EQ(chooseAddress({{"lo", ip(127, 0, 0, 1)}, {"eth0", ip(169, 254, 3, 4)}}), "127.0.0.1");
    EXPECT_EQ(chooseAddress({{"lo", ip(127, 0, 0, 1)}, {"eth0", ip(10, 0, 0, 5)}, {"wlan0", ip(192, 168, 1, 7)}}),
              "10.0.0.5");
    EXPECT_EQ(chooseAddress({{"lo", ip(127, 1, 2, 3)},
                             {"wlan0", ip(192, 168, 1, 7)},
                             {"eth0", ip(10, 0, 0, 5)},
                             {"wlan0", ip(172, 16, 0, 1)}}),
              "192.168.1.7");
    // Just outside the two excluded blocks.
    EXPECT_EQ(chooseAddress({{"a", ip(169, 253, 255, 255)}}), "169.253.255.255");
    EXPECT_EQ(chooseAddress({{"a", ip(128, 0, 0, 0)}}), "128.0.0.0");
    EXPECT_EQ(chooseAddress({{"a", ip(126, 255, 255, 255)}}), "126.255.255.255");
}

TEST(ChooseAddress, ListsThisHostsAddresses) {
    // Every host has at least its loopback address.
    bool loopback = false;
    for (const auto& entry : listIpv4Addresses()) loopback = loopback || entry.ipv4 == ip(127, 0, 0, 1);
    EXPECT_TRUE(loopback);
}

TEST(RegistrationUrl, JoinsAsTextThenParses) {
    struct Case {
        const char* proxyAt;
        const char* path;
        const char* query;
        const char* fragment;
    };
    const Case cases[] = {
        {"http://proxy:9990", "/addClient", "", ""},
        {"http://proxy:9990/", "//addClient", "", ""},
        {"https://proxy/base", "/base/addClient", "", ""},
        {"http://proxy/base?x=1", "/base", "x=1/addClient", ""},
        {"http://proxy/base#top", "/base", "", "top/addClient"},
    };
    for (const auto& c : cases) {
        boost::urls::url url = registrationUrl(c.proxyAt);
        EXPECT_EQ(url.encoded_path(), c.path) << c.proxyAt;
        EXPECT_EQ(url.encoded_query(), c.query) << c.proxyAt;
        EXPECT_EQ(url.encoded_fragment(), c.fragment) << c.proxyAt;
        EXPECT_EQ(url.buffer(), std::string(c.proxyAt) + "/addClient");
    }
}

TEST(RegistrationUrl, FailureTextKeepsCredentialsOut) {
    for (const char* bad : {"http://pro%xy", "http://us:secret@pro xy", "http://[::1", "http://us:secret@proxy:99x"}) {
        try {
            registrationUrl(bad);
            ADD_FAILURE() << bad << " parsed";
        } catch (const UrlError& e) {
            EXPECT_TRUE(e.text().starts_with("Invalid URL ")) << e.text();
            EXPECT_EQ(e.text().find("secret"), std::string::npos) << e.text();
        }
    }
}

TEST(RegistrationPayload, PortIsAStringAndOrderIsFixed) {
    text::Json payload(registrationPayload("10.0.0.5", 9980));
    EXPECT_EQ(text::toJsonText(payload), R"({"ip":"10.0.0.5","port":"9980","method":"http","endpoint":"/notify"})");
    EXPECT_EQ(text::toMapText(payload), "{ip: 10.0.0.5, port: 9980, method: http, endpoint: /notify}");
    EXPECT_EQ(text::toJsonText(text::Json(registrationPayload("127.0.0.1", -1))),
              R"({"ip":"127.0.0.1","port":"-1","method":"http","endpoint":"/notify"})");
}

TEST(BasicAuthorization, EncodesTheDecodedUserInfo) {
    // RFC 4648 test vectors, then the user-info with its escapes decoded.
    const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                           {"f", "Zg=="},
                                                           {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},
                                                           {"foob", "Zm9vYg=="},
                                                           {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"},
                                                           {"\xff\xfe", "//4="}};
    for (const auto& [in, out] : vectors) EXPECT_EQ(base64(in), out) << in;
    EXPECT_EQ(basicAuthorization(registrationUrl("http://Aladdin:open%20sesame@proxy")),
              "Basic " + base64("Aladdin:open sesame"));
    EXPECT_EQ(basicAuthorization(registrationUrl("http://us%40er:p%3Ass@proxy")), "Basic " + base64("us@er:p:ss"));
    EXPECT_EQ(basicAuthorization(registrationUrl("http://w%C3%B6rd:%25@proxy")), "Basic " + base64("w\xc3\xb6rd:%"));
    EXPECT_EQ(basicAuthorization(registrationUrl("http://user@proxy")), "Basic dXNlcg==");
    EXPECT_EQ(basicAuthorization(registrationUrl("http://proxy")), std::nullopt);
}

TEST(ReplyText, CharsetFromContentType) {
    struct Case {
        std::optional<std::string> contentType;
        std::string body;
        std::string text;
    };
    const Case cases[] = {
        {std::nullopt, "caf\xe9", "caf\xc3\xa9"},
        {"APPLICATION/JSON", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"application/problem+json", "caf\xc3\xa9", "caf\xc3\x83\xc2\xa9"},
        {"text/plain; charset=\"utf-8\"", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"text/plain; CHARSET=Latin1", "caf\xe9", "caf\xc3\xa9"},
        {"text/plain; charset=ascii", "cafe", "cafe"},
        {"application/json; charset=utf8", "caf\xc3\xa9", "caf\xc3\x83\xc2\xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(replyText(c.contentType, c.body), c.text) << c.contentType.value_or("-");
    EXPECT_THROW(replyText(std::string("text/plain; charset=ascii"), "caf\xe9"), core::FormatError);
    EXPECT_THROW(replyText(std::string("application/json"), "caf\xe9"), core::FormatError);
    EXPECT_THROW(replyText(std::string("no slash"), ""), core::FormatError);
}

TEST(Failures, TextForms) {
    EXPECT_EQ(httpclient::TimeLimitError(registrationTimeLimit).text(),
              "TimeoutException after 0:00:10.000000: Future not completed");
    EXPECT_EQ(HttpError("Register failed 500: ").text(), "HttpException: Register failed 500: ");
}

TEST(IntervalWait, NeverLessThanASecond) {
    using std::chrono::seconds;
    EXPECT_EQ(intervalWait(150), seconds(150));
    EXPECT_EQ(intervalWait(1), seconds(1));
    EXPECT_EQ(intervalWait(0), seconds(1));
    EXPECT_EQ(intervalWait(-7), seconds(1));
    EXPECT_EQ(intervalWait(std::numeric_limits<std::int64_t>::min()), seconds(1));
    // The largest interval still fits in microseconds.
    EXPECT_GT(intervalWait(std::numeric_limits<std::int64_t>::max()).count(), 0);
}

TEST(IntervalWait, HugeIntervalsStopAtAHundredYearsThatTheClockCanReach) {
    using std::chrono::seconds;
    constexpr std::int64_t hundredYears = 100LL * 365 * 24 * 3600;
    const std::pair<std::int64_t, seconds> cases[] = {
        {hundredYears - 1, seconds(hundredYears - 1)},
        {hundredYears, seconds(hundredYears)},
        {hundredYears + 1, seconds(hundredYears)},
        {std::numeric_limits<std::int64_t>::max() / 1'000'000, seconds(hundredYears)},
        {std::numeric_limits<std::int64_t>::max(), seconds(hundredYears)},
    };
    for (const auto& [configured, wait] : cases) {
        EXPECT_EQ(intervalWait(configured), wait) << configured;
        // What the timer computes: an expiry after now, not one wrapped
        // round into the past (which the sanitized build reports as well).
        auto now = std::chrono::steady_clock::now();
        EXPECT_GT(now + intervalWait(configured), now) << configured;
    }
}

}  // namespace
}  // namespace userserver::registration
