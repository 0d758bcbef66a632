// The readers of option values that need more than a number: rates, checksums and .netrc files.
#include "tools/options/ChecksumSpec.h"
#include "tools/options/NetrcFile.h"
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

TEST(ChecksumSpecTest, ValidatesAlgorithmAndLength)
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
        const auto spec = ChecksumSpec::Parse(c.text, &error);
        ASSERT_EQ(spec.has_value(), c.valid) << c.text.toStdString();
        if (c.valid) {
            EXPECT_EQ(spec->algorithm, c.algorithm) << c.text.toStdString();
            const QString hex = c.text.mid(c.text.indexOf(QLatin1Char('=')) + 1).toLower();
            EXPECT_EQ(spec->digest.toHex(), hex.toLatin1()) << c.text.toStdString();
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

} // namespace
} // namespace Brenvik::Fetch
