#include "DownloadManager/Engine/ServerFileName.h"
#include "tests/support/FileNames.h"

#include <gmock/gmock.h>

namespace Brenvik::Util {
namespace {

struct NameCase {
    const char* why;
    QString disposition; // the name the Content-Disposition header gave, as it gave it
    const char* answerUrl;
    const char* requestUrl;
    QString expected;
};

void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << c.why;
}

class ServerFileNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(ServerFileNameTest, Chooses)
{
    const QString name =
        ChooseServerFileName(GetParam().disposition, QUrl(GetParam().answerUrl), QUrl(GetParam().requestUrl));
    EXPECT_EQ(name.toStdString(), GetParam().expected.toStdString());
    if (!name.isEmpty()) {
        EXPECT_TRUE(Brenvik::Test::IsLegalFileName(name));
        EXPECT_FALSE(name.startsWith(QLatin1Char('.')));
    }
}

const char* const kAnswer = "http://h/dl/final.tar.gz";
const char* const kAsked = "http://h/get?id=1";

INSTANTIATE_TEST_SUITE_P(
    Names, ServerFileNameTest,
    testing::Values(
        NameCase{"the server's name first", "real-name.txt", kAnswer, kAsked, "real-name.txt"},
        NameCase{"unicode kept", QString::fromUtf8("\xE2\x82\xAC rates.pdf"), kAnswer, kAsked,
                 QString::fromUtf8("\xE2\x82\xAC rates.pdf")},
        NameCase{"no server name: the redirection's target", "", kAnswer, kAsked, "final.tar.gz"},
        NameCase{"no name anywhere but the URL asked for", "", "http://h/", "http://h/a/b.iso", "b.iso"},
        NameCase{"nothing at all", "", "http://h/", "http://h/", ""},
        NameCase{"a path: its last part", "../../etc/passwd", kAnswer, kAsked, "passwd"},
        NameCase{"an absolute path", "/etc/cron.d/job", kAnswer, kAsked, "job"},
        NameCase{"a Windows path", "C:\\Windows\\System32\\evil.dll", kAnswer, kAsked, "evil.dll"},
        NameCase{"a trailing separator leaves nothing: the URL's name", "dir/", kAnswer, kAsked, "final.tar.gz"},
        NameCase{"leading dots go", ".bashrc", kAnswer, kAsked, "bashrc"},
        NameCase{"leading dots and spaces go", " . .. profile", kAnswer, kAsked, "profile"},
        NameCase{"dot dot alone: the URL's name", "..", kAnswer, kAsked, "final.tar.gz"},
        NameCase{"control bytes become _", QString("a") + QChar(0) + "b\r\nc.txt", kAnswer, kAsked, "a_b__c.txt"},
        NameCase{"a device name", "CON.txt", kAnswer, kAsked, "_CON.txt"},
        NameCase{"overlong: cut, extension kept", QString(400, 'n') + ".bin", kAnswer, kAsked,
                 QString(251, 'n') + ".bin"},
        NameCase{"a hidden redirection target loses its dot", "", "http://h/.env", kAsked, "env"},
        NameCase{"percent-encoded URL name decoded", "", "http://h/my%20file.txt", kAsked, "my file.txt"},
        NameCase{"an encoded slash in the URL is no path", "", "http://h/a%2F..%2Fb", kAsked, "b"}));

} // namespace
} // namespace Brenvik::Util
