// The readers of option values that need more than a number: rates and checksums.
#include "DownloadManager/ExpectedDigest.h"
#include "tools/options/CommandLine.h"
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

} // namespace
} // namespace Brenvik::Fetch
