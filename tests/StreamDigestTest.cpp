#include "DownloadManager/Engine/StreamDigest.h"
#include "DownloadManager/ExpectedDigest.h"
#include "tests/support/TestFiles.h"

#include <gmock/gmock.h>

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <optional>

namespace Brenvik::Util {
namespace {

using testing::HasSubstr;

struct ParseCase {
    const char* why;
    QString text;
    std::optional<QCryptographicHash::Algorithm> algorithm; // nullopt: refused
    const char* errorPart;                                  // refused: part of the error
};

void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.why;
}

class StreamDigestParseTest : public testing::TestWithParam<ParseCase> {};

const QString kSha256Abc = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

TEST_P(StreamDigestParseTest, Parses)
{
    QString error;
    const auto expected = ExpectedDigest::Parse(GetParam().text, &error);
    if (!GetParam().algorithm) {
        EXPECT_FALSE(expected);
        EXPECT_THAT(error.toStdString(), HasSubstr(GetParam().errorPart));
        return;
    }
    ASSERT_TRUE(expected) << error.toStdString();
    EXPECT_EQ(expected->algorithm, *GetParam().algorithm);
    EXPECT_EQ(expected->digest.size(), QCryptographicHash::hashLength(*GetParam().algorithm));
    // A host hands the one spelling on: it must read back as the same digest.
    const QString text = expected->Text();
    EXPECT_EQ(text, text.toLower());
    const auto again = ExpectedDigest::Parse(text);
    ASSERT_TRUE(again) << text.toStdString();
    EXPECT_EQ(again->algorithm, expected->algorithm);
    EXPECT_EQ(again->digest, expected->digest);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, StreamDigestParseTest,
    testing::Values(
        ParseCase{"sha256", "sha256=" + kSha256Abc, QCryptographicHash::Sha256, ""},
        ParseCase{"upper case, hyphen, spaces", " SHA-256 = " + kSha256Abc.toUpper() + " ", QCryptographicHash::Sha256,
                  ""},
        ParseCase{"sha512", "sha512=" + QString(128, 'a'), QCryptographicHash::Sha512, ""},
        ParseCase{"sha1", "sha-1=" + QString(40, '0'), QCryptographicHash::Sha1, ""},
        ParseCase{"md5", "md5=" + QString(32, 'f'), QCryptographicHash::Md5, ""},
        ParseCase{"no algorithm", kSha256Abc, std::nullopt, "ALGORITHM=HEX"},
        ParseCase{"empty", "", std::nullopt, "ALGORITHM=HEX"},
        ParseCase{"nothing before =", "=" + kSha256Abc, std::nullopt, "ALGORITHM=HEX"},
        ParseCase{"too short", "sha256=" + kSha256Abc.left(63), std::nullopt, "64 hex digits, not 63"},
        ParseCase{"md5 length for sha256", "sha256=" + QString(32, 'a'), std::nullopt, "64 hex digits, not 32"},
        ParseCase{"not hex", "md5=" + QString(31, 'a') + "g", std::nullopt, "not a hex digit"},
        ParseCase{"unknown algorithm", "crc32=deadbeef", std::nullopt, "unknown digest algorithm 'crc32'"},
        ParseCase{"a long unknown name is cut", QString(200, 'x') + "=00", std::nullopt, "'xxxxxxxxxxxxxxxxxxxx'"}));

// The file's bytes as the downloader hands them: in chunks of uneven sizes.
void AddInChunks(StreamDigest& digest, const QByteArray& bytes)
{
    int at = 0;
    for (int size = 1; at < bytes.size(); size = size * 3 + 1) {
        digest.Add(bytes.mid(at, size));
        at += size;
    }
}

StreamDigest::Expected ExpectedOf(QCryptographicHash::Algorithm algorithm, const QByteArray& bytes)
{
    return StreamDigest::Expected{algorithm, QStringLiteral("test"), QCryptographicHash::hash(bytes, algorithm)};
}

class StreamDigestAlgorithmTest : public testing::TestWithParam<QCryptographicHash::Algorithm> {};

TEST_P(StreamDigestAlgorithmTest, ChunksGiveTheDigestOfTheWhole)
{
    const QByteArray body = Brenvik::Test::Body(300'001);
    StreamDigest digest(ExpectedOf(GetParam(), body));
    AddInChunks(digest, body);
    EXPECT_EQ(digest.Covered(), body.size());
    EXPECT_TRUE(digest.Matches());
    EXPECT_EQ(digest.ActualHex(), QString::fromLatin1(QCryptographicHash::hash(body, GetParam()).toHex()));
}

TEST_P(StreamDigestAlgorithmTest, OneByteChangedIsAMismatch)
{
    QByteArray body = Brenvik::Test::Body(100'000);
    StreamDigest digest(ExpectedOf(GetParam(), body));
    body[77'777] = body[77'777] ^ 1;
    AddInChunks(digest, body);
    EXPECT_FALSE(digest.Matches());
}

TEST_P(StreamDigestAlgorithmTest, ASeedFromDiskThenTheRestGivesTheDigestOfTheWhole)
{
    const QByteArray body = Brenvik::Test::Body(3 << 20); // more than one block of the seed's reads
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("part"));
    const int onDisk = (2 << 20) + 12345;
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // More on disk than the seed is told to cover: a continued download covers only what it keeps.
        ASSERT_EQ(file.write(body.left(onDisk + 999)), onDisk + 999);
    }
    StreamDigest digest(ExpectedOf(GetParam(), body));
    digest.Add("stale bytes of an earlier attempt");
    QString error;
    ASSERT_TRUE(digest.Seed(path, onDisk, &error)) << error.toStdString();
    EXPECT_EQ(digest.Covered(), onDisk);
    AddInChunks(digest, body.mid(onDisk));
    EXPECT_TRUE(digest.Matches());
}

INSTANTIATE_TEST_SUITE_P(Algorithms, StreamDigestAlgorithmTest,
                         testing::Values(QCryptographicHash::Sha256, QCryptographicHash::Sha512,
                                         QCryptographicHash::Sha1, QCryptographicHash::Md5));

TEST(StreamDigestTest, KnownDigestOfAbc)
{
    const auto expected = ExpectedDigest::Parse("sha256=" + kSha256Abc);
    ASSERT_TRUE(expected);
    StreamDigest digest(*expected);
    digest.Add("a");
    digest.Add("bc");
    EXPECT_TRUE(digest.Matches());
}

TEST(StreamDigestTest, AskingForTheDigestMidwayDoesNotEndTheHash)
{
    const QByteArray body = Brenvik::Test::Body(10'000);
    StreamDigest digest(ExpectedOf(QCryptographicHash::Sha256, body));
    digest.Add(body.left(4000));
    EXPECT_FALSE(digest.Matches());
    digest.Add(body.mid(4000));
    EXPECT_TRUE(digest.Matches());
}

TEST(StreamDigestTest, RestartForgetsWhatWasAdded)
{
    const QByteArray body = Brenvik::Test::Body(5000);
    StreamDigest digest(ExpectedOf(QCryptographicHash::Md5, body));
    digest.Add(body.left(3000));
    digest.Restart();
    EXPECT_EQ(digest.Covered(), 0);
    digest.Add(body);
    EXPECT_TRUE(digest.Matches());
}

struct SeedFailure {
    const char* why;
    int onDisk;   // -1: no file at all
    qint64 asked; // bytes the seed is told the file holds
};

void PrintTo(const SeedFailure& c, std::ostream* os)
{
    *os << c.why;
}

class StreamDigestSeedFailureTest : public testing::TestWithParam<SeedFailure> {};

TEST_P(StreamDigestSeedFailureTest, FailsAndCoversNothing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("part"));
    if (GetParam().onDisk >= 0) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(Brenvik::Test::Body(GetParam().onDisk));
    }
    StreamDigest digest(ExpectedOf(QCryptographicHash::Sha1, "x"));
    QString error;
    EXPECT_FALSE(digest.Seed(path, GetParam().asked, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(digest.Covered(), 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, StreamDigestSeedFailureTest,
                         testing::Values(SeedFailure{"no file", -1, 10}, SeedFailure{"shorter file", 100, 101},
                                         SeedFailure{"empty file", 0, 1}));

TEST(StreamDigestTest, TheMismatchNamesBothDigestsAndTheFile)
{
    const auto expected = ExpectedDigest::Parse("sha256=" + kSha256Abc);
    ASSERT_TRUE(expected);
    StreamDigest digest(*expected);
    digest.Add("abd");
    ASSERT_FALSE(digest.Matches());
    const DownloadReason reason = digest.Mismatch(QStringLiteral("/tmp/d/file.bin"));
    EXPECT_EQ(reason.category, DownloadReason::Category::ChecksumMismatch);
    EXPECT_STREQ(DownloadReason::CategoryName(reason.category), "checksum-mismatch");
    EXPECT_EQ(reason.path, QStringLiteral("/tmp/d/file.bin"));
    const std::string actual = QCryptographicHash::hash("abd", QCryptographicHash::Sha256).toHex().toStdString();
    EXPECT_THAT(reason.message.toStdString(), HasSubstr("sha256"));
    EXPECT_THAT(reason.message.toStdString(), HasSubstr(kSha256Abc.toStdString()));
    EXPECT_THAT(reason.message.toStdString(), HasSubstr(actual));
}

TEST(StreamDigestTest, TheNewCategoryComesAfterEveryEarlierOne)
{
    // Hosts store the numbers: the earlier values keep theirs.
    EXPECT_EQ(static_cast<int>(DownloadReason::Category::OtherNetwork), 16);
    EXPECT_EQ(static_cast<int>(DownloadReason::Category::ChecksumMismatch), 17);
}

} // namespace
} // namespace Brenvik::Util
