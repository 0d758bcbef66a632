// The readers of option values that need more than a number: rates, checksums and .netrc files.
#include "DownloadManager/ExpectedDigest.h"
#include "tools/options/CommandLine.h"
#include "tools/options/NetrcFile.h"
#include "tools/options/ProxySettings.h"
#include "tools/options/RateLimit.h"

#include <gtest/gtest.h>

namespace Brenvik::Fetch {
namespace {

TEST(RateLimitTest, ReadsCurlAndWgetUnits)
{
    struct Case {
        const char* text;
        std::optional<qint64> bytes;
    };
    const Case cases[] = {
        {"500", 500},
        {"500k", 500 * 1024},
        {"500K", 500 * 1024},
        {"1M", 1024 * 1024},
        {"2.5m", 2621440},
        {"1g", qint64(1) << 30},
        {"2T", qint64(2) << 40},
        {"100kB", 100 * 1024},
        {"100k/s", 100 * 1024},
        {".5k", 512},
        {"0", 0},
        {"0.1", 1}, // a limit, however small, is not "no limit"
        {" 8k ", 8 * 1024},
        {"", std::nullopt},
        {"k", std::nullopt},
        {"-5k", std::nullopt},
        {"5x", std::nullopt},
        {"5 k", std::nullopt},
        {"1e3", std::nullopt},
        {"5kk", std::nullopt},
        {"99999999999999T", std::nullopt},
        {"nan", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RateLimit::BytesPerSecond(QString::fromLatin1(c.text)), c.bytes) << c.text;
}

// --checksum reads its value with the library's parser, in the program's words.
TEST(ExpectedChecksumTest, ValidatesAlgorithmAndLength)
{
    const QString sha256 = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    struct Case {
        QString text;
        bool valid;
        QCryptographicHash::Algorithm algorithm;
        const char* errorPart;
    };
    const Case cases[] = {
        {"sha256=" + sha256, true, QCryptographicHash::Sha256, ""},
        {"SHA-256=" + sha256.toUpper(), true, QCryptographicHash::Sha256, ""},
        {"sha512=" + QString(128, QLatin1Char('a')), true, QCryptographicHash::Sha512, ""},
        {"sha1=" + QString(40, QLatin1Char('0')), true, QCryptographicHash::Sha1, ""},
        {"md5=d41d8cd98f00b204e9800998ecf8427e", true, QCryptographicHash::Md5, ""},
        {"sha256=" + sha256.left(63), false, {}, "64 hex digits, not 63"},
        {"sha1=" + sha256, false, {}, "40 hex digits, not 64"},
        {"sha256=" + sha256.left(63) + "g", false, {}, "not a hex digit"},
        {"crc32=00000000", false, {}, "unknown checksum algorithm 'crc32'"},
        {sha256, false, {}, "ALGORITHM=HEX"},
        {"=abc", false, {}, "ALGORITHM=HEX"},
    };
    for (const Case& c : cases) {
        QString error;
        const auto expected = Util::ExpectedDigest::Parse(c.text, &error, QStringLiteral("checksum"));
        ASSERT_EQ(expected.has_value(), c.valid) << c.text.toStdString();
        if (c.valid) {
            EXPECT_EQ(expected->algorithm, c.algorithm) << c.text.toStdString();
            const QString hex = c.text.mid(c.text.indexOf(QLatin1Char('=')) + 1).toLower();
            EXPECT_EQ(expected->digest.toHex(), hex.toLatin1()) << c.text.toStdString();
        } else {
            EXPECT_TRUE(error.contains(QLatin1String(c.errorPart))) << error.toStdString();
        }
    }
}

TEST(NetrcFileTest, FindsTheLoginOfAHost)
{
    const NetrcFile file = NetrcFile::Parse(R"(# a comment line
machine a.example login alice password s3cret
machine b.example
    login bob
    password "with space \"and quote\""
machine A.example login second password not-taken
macdef init
machine hidden.example login mallory password x

machine c.example login carol   # no password given
machine d.example account acct login dave password d
machine e.example login eve password one
machine e.example login frank password two
default login anonymous password guest@
)");
    struct Case {
        const char* host;
        const char* user;
        bool found;
        const char* login;
        const char* password;
    };
    const Case cases[] = {
        {"a.example", "", true, "alice", "s3cret"},
        {"A.EXAMPLE", "", true, "alice", "s3cret"}, // hosts compare without case; the first entry wins
        {"b.example", "", true, "bob", "with space \"and quote\""},
        {"c.example", "", true, "carol", ""},
        {"d.example", "", true, "dave", "d"},       // account is skipped with its value
        {"e.example", "frank", true, "frank", "two"}, // a user given on the command line picks the entry
        {"hidden.example", "", true, "anonymous", "guest@"}, // inside a macro: not an entry
        {"other.example", "", true, "anonymous", "guest@"},
        {"a.example", "nobody", false, "", ""},
    };
    for (const Case& c : cases) {
        const auto login = file.For(QString::fromLatin1(c.host), QString::fromLatin1(c.user));
        ASSERT_EQ(login.has_value(), c.found) << c.host << " " << c.user;
        if (c.found) {
            EXPECT_EQ(login->user.toStdString(), c.login) << c.host;
            EXPECT_EQ(login->password.toStdString(), c.password) << c.host;
        }
    }
    EXPECT_FALSE(NetrcFile::Parse("machine only.example login x password y").For("else.example").has_value());
    EXPECT_FALSE(NetrcFile::Parse("").For("a.example").has_value());
    // A file cut short ends the reading without inventing an entry.
    EXPECT_FALSE(NetrcFile::Parse("machine").For("").has_value());
    EXPECT_EQ(NetrcFile::Parse("machine x.example login u password").For("x.example")->password, QString());
}

// URLs typed by hand, completed as curl and wget complete them; an unusable one is one line that
// names it without its password.
// What the download settings of the command line become, as the run hands them to the library.
TEST(CommandLineSettingsTest, TurnsLimitsIntoTheLibrarysUnits)
{
    const QString sha1 = QStringLiteral("sha1=") + QString(40, QLatin1Char('A'));
    struct Case {
        QStringList arguments;
        int connectTimeoutMs;
        int maxTimeMs;
        qint64 rateLimit;
        QString checksum; // of the one URL; empty: none
        bool serverFileNames;
    };
    const Case cases[] = {
        {{}, 0, 0, 0, {}, false},
        {{"--connect-timeout", "2.5", "-m", "60"}, 2500, 60000, 0, {}, false},
        {{"--connect-timeout", "0.0001", "--max-time", "0"}, 1, 0, 0, {}, false},
        {{"--max-time", "0.0015"}, 0, 2, 0, {}, false},
        {{"--limit-rate", "500k"}, 0, 0, 500 * 1024, {}, false},
        {{"--limit-rate", "0"}, 0, 0, 0, {}, false},
        {{"--checksum", "SHA-1=" + QString(40, QLatin1Char('A'))}, 0, 0, 0, sha1.toLower(), false},
        {{"-J"}, 0, 0, 0, {}, true},
        {{"--content-disposition"}, 0, 0, 0, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const CommandLine::Result result = CommandLine::Parse(
            QStringList({"brenvik-fetch", "--no-cache"}) + c.arguments + QStringList({"http://example.org/a"}), "1");
        ASSERT_EQ(result.outcome, CommandLine::Outcome::Run) << result.text.toStdString();
        EXPECT_EQ(result.options.connectTimeoutMs, c.connectTimeoutMs);
        EXPECT_EQ(result.options.maxTimeMs, c.maxTimeMs);
        EXPECT_EQ(result.options.rateLimit, c.rateLimit);
        EXPECT_EQ(result.options.checksums.empty() ? QString() : result.options.checksums.front(), c.checksum);
        EXPECT_EQ(result.options.serverFileNames, c.serverFileNames);
    }
}

TEST(CommandLineUrlTest, CompletesWhatCurlAndWgetAccept)
{
    struct Case {
        const char* typed;
        const char* url; // empty: refused
        const char* says;
    };
    const Case cases[] = {
        {"example.org/file", "http://example.org/file", ""},
        {"localhost:8080/x", "http://localhost:8080/x", ""},
        {"  example.org  ", "http://example.org", ""},
        {"https://example.org/a b.txt", "https://example.org/a%20b.txt", ""},
        {"http://example.org/100%", "http://example.org/100%25", ""},
        {"http://example.org/a%2Fb%zz", "http://example.org/a%2Fb%25zz", ""},
        {"http://example.org/{a}|<b>^`c\\\"", "http://example.org/%7Ba%7D%7C%3Cb%3E%5E%60c%5C%22", ""},
        {"http://example.org/tab\there", "", "holds a control character"},
        {"http://u:hunter2@example.org/a\nb", "", "holds a control character"},
        {"HTTP://example.org/", "http://example.org/", ""},
        {"ftp://example.org/x", "", "unsupported scheme"},
        {"http://user:hunter2@[::1/x", "", "invalid URL 'http://user@[::1/x'"},
        {"http://example.org:99999/", "", "invalid URL"},
        {"mailto:someone", "", "unsupported scheme"},
        {"example.org:8080", "http://example.org:8080", ""},
        {"http:/u:hunter2@h", "", "has no host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const CommandLine::Result result =
            CommandLine::Parse({"brenvik-fetch", "--no-cache", QString::fromUtf8(c.typed)}, "1");
        if (*c.url != '\0') {
            ASSERT_EQ(result.outcome, CommandLine::Outcome::Run) << result.text.toStdString();
            ASSERT_EQ(result.options.urls.size(), 1u);
            EXPECT_EQ(result.options.urls[0].toString(QUrl::FullyEncoded).toStdString(), c.url);
        } else {
            ASSERT_EQ(result.outcome, CommandLine::Outcome::UsageError);
            EXPECT_TRUE(result.text.contains(QLatin1String(c.says))) << result.text.toStdString();
            EXPECT_FALSE(result.text.contains(QLatin1String("hunter2"))) << result.text.toStdString();
            EXPECT_FALSE(result.text.contains(QLatin1Char('\n'))) << result.text.toStdString();
        }
    }
}

TEST(ProxySettingsTest, ChoosesAsCurlDoes)
{
    const auto environment = [](std::initializer_list<std::pair<const char*, const char*>> variables) {
        QProcessEnvironment result;
        for (const auto& [name, value] : variables)
            result.insert(QString::fromLatin1(name), QString::fromLatin1(value));
        return result;
    };
    struct Case {
        const char* what;
        std::optional<QString> proxy;
        std::optional<QString> noProxy;
        QProcessEnvironment environment;
        const char* url;
        const char* chosen; // "host:port", or "" for a direct connection
    };
    const std::optional<QString> none;
    const Case cases[] = {
        {"nothing set", none, none, {}, "http://a.example/", ""},
        {"-x for http", QString("p.example:3128"), none, {}, "http://a.example/", "p.example:3128"},
        {"-x for https too", QString("http://p.example:3128"), none, {}, "https://a.example/", "p.example:3128"},
        {"-x default port", QString("p.example"), none, {}, "http://a.example/", "p.example:1080"},
        {"-x over the environment", QString("p.example:1"), none, environment({{"http_proxy", "e.example:2"}}),
         "http://a.example/", "p.example:1"},
        {"--proxy '' over the environment", QString(""), none, environment({{"http_proxy", "e.example:2"}}),
         "http://a.example/", ""},
        {"http_proxy", none, none, environment({{"http_proxy", "e.example:2"}}), "http://a.example/", "e.example:2"},
        {"HTTP_PROXY is not read", none, none, environment({{"HTTP_PROXY", "e.example:2"}}), "http://a.example/", ""},
        {"http_proxy is not for https", none, none, environment({{"http_proxy", "e.example:2"}}),
         "https://a.example/", ""},
        {"HTTPS_PROXY first", none, none, environment({{"HTTPS_PROXY", "u.example:3"}, {"https_proxy", "l.example:4"}}),
         "https://a.example/", "u.example:3"},
        {"https_proxy", none, none, environment({{"https_proxy", "l.example:4"}}), "https://a.example/",
         "l.example:4"},
        {"ALL_PROXY as the fallback", none, none, environment({{"ALL_PROXY", "all.example:5"}}), "https://a.example/",
         "all.example:5"},
        {"a scheme's own over ALL_PROXY", none, none,
         environment({{"ALL_PROXY", "all.example:5"}, {"http_proxy", "e.example:2"}}), "http://a.example/",
         "e.example:2"},
        {"no_proxy exact", none, none, environment({{"http_proxy", "e.example:2"}, {"no_proxy", "a.example"}}),
         "http://a.example/", ""},
        {"no_proxy covers subdomains", none, none,
         environment({{"http_proxy", "e.example:2"}, {"NO_PROXY", ".example"}}), "http://deep.a.example/", ""},
        {"no_proxy is no suffix match", none, none,
         environment({{"http_proxy", "e.example:2"}, {"no_proxy", "example"}}), "http://badexample/", "e.example:2"},
        {"no_proxy with blanks", none, none,
         environment({{"http_proxy", "e.example:2"}, {"no_proxy", " x.example , a.example "}}), "http://a.example/",
         ""},
        {"no_proxy *", none, none, environment({{"http_proxy", "e.example:2"}, {"no_proxy", "*"}}),
         "http://a.example/", ""},
        {"an address only itself", none, QString("10.0.0.1"), environment({{"http_proxy", "e.example:2"}}),
         "http://10.0.0.10/", "e.example:2"},
        {"an IPv6 address", none, QString("[2001:db8::1]"), environment({{"http_proxy", "e.example:2"}}),
         "http://[2001:db8::1]/", ""},
        {"--noproxy over no_proxy", QString("p.example:1"), QString("other.example"),
         environment({{"no_proxy", "a.example"}}), "http://a.example/", "p.example:1"},
        {"an unusable variable is ignored", none, none, environment({{"http_proxy", "ftp://e.example:2"}}),
         "http://a.example/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QString error;
        const auto settings = ProxySettings::Make(c.proxy, c.noProxy, c.environment, &error);
        ASSERT_TRUE(settings.has_value()) << error.toStdString();
        const QNetworkProxy proxy = settings->For(QUrl(QString::fromLatin1(c.url)));
        const QString chosen = proxy.type() == QNetworkProxy::NoProxy
                                   ? QString()
                                   : proxy.hostName() + QLatin1Char(':') + QString::number(proxy.port());
        EXPECT_EQ(chosen.toStdString(), c.chosen);
    }
    QString error;
    EXPECT_FALSE(ProxySettings::Make(QString("ftp://p.example"), std::nullopt, {}, &error).has_value());
    EXPECT_TRUE(error.contains("unsupported proxy scheme")) << error.toStdString();
    const auto socks = ProxySettings::Make(QString("socks5h://u:p@s.example:9050"), std::nullopt, {}, &error);
    ASSERT_TRUE(socks.has_value());
    const QNetworkProxy chosen = socks->For(QUrl("https://a.example/"));
    EXPECT_EQ(chosen.type(), QNetworkProxy::Socks5Proxy);
    EXPECT_EQ(chosen.user(), "u");
    EXPECT_EQ(chosen.password(), "p");
}

} // namespace
} // namespace Brenvik::Fetch
