// The name a Content-Disposition header offers, and what the file-name cleaner makes of it: the
// pair a downloader names a file by.
#include "DownloadManager/ContentDisposition.h"
#include "DownloadManager/SafeFileName.h"

#include <gtest/gtest.h>

namespace Brenvik::Util {
namespace {

// One row: a header and the two names it must lead to. An empty raw name stands both for a header
// that offers no name and for one whose name is turned down, since the two come back alike.
struct DispositionCase {
    const char* why;
    // Bytes rather than text, because some rows carry bytes that are not valid UTF-8, such as a
    // lone E9, and these must reach the parser as they are.
    QByteArray header;
    QString raw;   // as the server gave it
    QString saved; // after SafeFileName
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DispositionCase. Without it a failing row would be printed as a dump of bytes.
void PrintTo(const DispositionCase& c, std::ostream* os)
{
    *os << c.why;
}

class ContentDispositionTest : public testing::TestWithParam<DispositionCase> {};

TEST_P(ContentDispositionTest, ChoosesAndCleansTheName)
{
    const DispositionCase& c = GetParam();
    // The cleaner is fed this result and not the row's raw name, so the second check covers the
    // pair as they work together.
    const QString raw = ContentDispositionFileName(c.header);
    // Compared as std::string, which carries its length, so the row with an encoded NUL is
    // compared over all seven characters and not just up to the NUL.
    EXPECT_EQ(raw.toStdString(), c.raw.toStdString());
    EXPECT_EQ(SafeFileName(raw).toStdString(), c.saved.toStdString());
}

const QString kEuroRates = QString::fromUtf8("\xE2\x82\xAC rates");
// U+00E9 is C3 A9 in UTF-8 and the single byte E9 in ISO-8859-1. Three rows must arrive at this
// one name: %E9 with its charset named, raw C3 A9, and raw E9, which is not valid UTF-8 before a
// dot and so has to be read as ISO-8859-1.
const QString kLatin1Name = QString::fromUtf8("caf\xC3\xA9.txt");

// An extended name that cannot be used gives way to the plain one, or to nothing where there is
// none. In these rows the cleaner puts an underscore for a slash, backslash, colon, quote or
// control character and for a leading dot, so "../../.bashrc" becomes "_._.._.bashrc", while ".."
// alone becomes empty. It cuts to 255 characters but keeps the extension: 300 letters and ".txt"
// come out as 251 letters and ".txt".
INSTANTIATE_TEST_SUITE_P(
    Headers, ContentDispositionTest,
    testing::Values(
        // The examples of the RFCs.
        DispositionCase{"quoted name", "Attachment; filename=example.html", "example.html", "example.html"},
        DispositionCase{"inline with a name", "INLINE; FILENAME= \"an example.html\"", "an example.html",
                        "an example.html"},
        DispositionCase{"extended UTF-8", "attachment; filename*= UTF-8''%e2%82%ac%20rates", kEuroRates, kEuroRates},
        DispositionCase{"extended preferred over plain",
                        "attachment; filename=\"EURO rates\"; filename*=utf-8''%e2%82%ac%20rates", kEuroRates,
                        kEuroRates},
        DispositionCase{"extended ISO-8859-1 with a language", "attachment; filename*=iso-8859-1'en'caf%E9.txt",
                        kLatin1Name, kLatin1Name},
        DispositionCase{"quoted escapes", R"(attachment; filename="a \"b\" c\\d.txt")", "a \"b\" c\\d.txt",
                        "a _b_ c_d.txt"},
        DispositionCase{"raw UTF-8 in the plain name", "attachment; filename=\"caf\xC3\xA9.txt\"", kLatin1Name,
                        kLatin1Name},
        DispositionCase{"raw ISO-8859-1 in the plain name", "attachment; filename=\"caf\xE9.txt\"", kLatin1Name,
                        kLatin1Name},
        DispositionCase{"a trailing semicolon", "attachment; filename=a.txt;", "a.txt", "a.txt"},
        DispositionCase{"other parameters around it", "attachment; size=12; filename=a.txt; creation-date=x",
                        "a.txt", "a.txt"},
        // Nothing to take.
        DispositionCase{"no name", "attachment", "", ""},
        DispositionCase{"empty", "", "", ""},
        DispositionCase{"no disposition type", "filename=a.txt", "", ""},
        DispositionCase{"missing closing quote", "attachment; filename=\"a.txt", "", ""},
        DispositionCase{"quotes missing around a space", "attachment; filename=a b.txt", "", ""},
        DispositionCase{"duplicate plain names", "attachment; filename=a.txt; filename=b.txt", "", ""},
        DispositionCase{"duplicate extended names fall back to the plain one",
                        "attachment; filename*=UTF-8''a.txt; filename*=UTF-8''b.txt; filename=c.txt", "c.txt",
                        "c.txt"},
        DispositionCase{"an unknown charset falls back", "attachment; filename*=KOI8-R''%C1.txt; filename=k.txt",
                        "k.txt", "k.txt"},
        DispositionCase{"bad percent-encoding falls back", "attachment; filename*=UTF-8''a%G1.txt; filename=p.txt",
                        "p.txt", "p.txt"},
        DispositionCase{"invalid UTF-8 in the extended name", "attachment; filename*=UTF-8''%C3%28.txt", "", ""},
        DispositionCase{"overlong UTF-8 for a slash", "attachment; filename*=UTF-8''..%C0%AFetc%C0%AFpasswd", "", ""},
        DispositionCase{"extended value without the quotes", "attachment; filename*=UTF-8%e2%82%ac", "", ""},
        // Hostile names come back raw; the cleaner keeps them in the directory.
        DispositionCase{"absolute path", "attachment; filename=\"/etc/passwd\"", "/etc/passwd", "_etc_passwd"},
        DispositionCase{"climbing path", "attachment; filename=\"../../.bashrc\"", "../../.bashrc", "_._.._.bashrc"},
        DispositionCase{"percent-encoded climb", "attachment; filename*=UTF-8''..%2F..%2Fx.sh", "../../x.sh",
                        "_._.._x.sh"},
        DispositionCase{"Windows path", "attachment; filename=\"C:\\\\Windows\\\\evil.dll\"",
                        "C:\\Windows\\evil.dll", "C__Windows_evil.dll"},
        DispositionCase{"dot dot alone", "attachment; filename=\"..\"", "..", ""},
        DispositionCase{"encoded NUL", "attachment; filename*=UTF-8''a%00b.txt", QString("a") + QChar(0) + "b.txt",
                        "a_b.txt"},
        DispositionCase{"control bytes", "attachment; filename=\"a\x1b[2Jb.txt\"", "a\x1b[2Jb.txt", "a_[2Jb.txt"},
        DispositionCase{"overlong header", "attachment; filename=\"" + QByteArray(9000, 'a') + ".txt\"", "", ""},
        DispositionCase{"long name is cut by the cleaner", "attachment; filename=\"" + QByteArray(300, 'b') + ".txt\"",
                        QString(300, QLatin1Char('b')) + ".txt", QString(251, QLatin1Char('b')) + ".txt"}));

} // namespace
} // namespace Brenvik::Util
