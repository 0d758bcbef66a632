#include "DownloadManager/SafeFileName.h"
#include "tests/support/FileNames.h"

#include <gmock/gmock.h>

#include <QRegularExpression>

namespace Brenvik::Util {
namespace {

struct NameCase {
    const char* why;
    QString in;
    QString out;
};

void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << c.why;
}

class SafeFileNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(SafeFileNameTest, Cleans)
{
    EXPECT_EQ(SafeFileName(GetParam().in).toStdString(), GetParam().out.toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Names, SafeFileNameTest,
    testing::Values(
        NameCase{"plain name", "report 2024.pdf", "report 2024.pdf"},
        NameCase{"unicode kept", QString::fromUtf8("r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x93\x84.txt"),
                 QString::fromUtf8("r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x93\x84.txt")},
        NameCase{"hidden name shown", ".profile", "_profile"},
        NameCase{"hidden name after spaces", "  .bash_profile", "_bash_profile"},
        NameCase{"leading spaces dropped", "   a.txt", "a.txt"}, NameCase{"empty", "", ""}, NameCase{"dot", ".", ""},
        NameCase{"dot dot", "..", ""}, NameCase{"only dots and spaces", ". . .", ""},
        NameCase{"separators", "..\\..\\etc/passwd", "_._.._etc_passwd"},
        NameCase{"windows reserved characters", "a<b>c:d\"e|f?g*h", "a_b_c_d_e_f_g_h"},
        NameCase{"control characters and NUL", QString("a") + QChar(0) + "b\tc\x1f" + QChar(0x7f) + QChar(0x85) + "d",
                 "a_b_c___d"},
        NameCase{"lone surrogate", QString("a") + QChar(0xD800) + "b", "a_b"},
        NameCase{"trailing dots and spaces", "name.txt. . ", "name.txt"}, NameCase{"device name", "CON", "_CON"},
        NameCase{"device name any case with extension", "con.txt", "_con.txt"},
        NameCase{"device name with two extensions", "Nul.tar.gz", "_Nul.tar.gz"},
        NameCase{"device name with spaces before the dot", "aux .log", "_aux .log"},
        NameCase{"numbered device", "com1.json", "_com1.json"},
        NameCase{"numbered device superscript", QString::fromUtf8("LPT\xC2\xB9"), QString::fromUtf8("_LPT\xC2\xB9")},
        NameCase{"console device", "conout$", "_conout$"},
        NameCase{"not a device: longer", "console.txt", "console.txt"},
        NameCase{"not a device: no digit", "COM.txt", "COM.txt"}, NameCase{"not a device: zero", "LPT0", "LPT0"},
        NameCase{"not a device: after the dot", "file.con", "file.con"},
        NameCase{"name exactly 255 bytes", QString(251, 'a') + ".bin", QString(251, 'a') + ".bin"},
        NameCase{"too long keeps the extension", QString(300, 'a') + ".tar", QString(251, 'a') + ".tar"},
        NameCase{"too long without extension", QString(300, 'b'), QString(255, 'b')},
        NameCase{"too long with a huge extension cuts the whole", "x." + QString(300, 'e'), "x." + QString(253, 'e')},
        NameCase{"cut ends in a space", QString(254, 'c') + "  " + QString(10, 'd'), QString(254, 'c')},
        // 2-byte characters: 251 bytes are left beside ".txt", so 125 of them fit, not 125.5.
        // A cut that leaves a device name, and one that would leave only spaces.
        NameCase{"device name uncovered by the cut", "COM1" + QString(252, ' ') + "x", "_COM1"},
        NameCase{"device name uncovered by the cut before an extension", "nul" + QString(260, ' ') + ".txt",
                 "_nul" + QString(247, ' ') + ".txt"},
        NameCase{"device name with a huge extension stays within 255 bytes", "CON." + QString(300, 'e'),
                 "_CON." + QString(250, 'e')},
        NameCase{"spaces then a letter", QString(300, ' ') + "x", "x"},
        NameCase{"dots then a letter", QString(300, '.') + "x", "_" + QString(253, '.') + "x"},
        NameCase{"never cuts a two-byte character", QString(200, QChar(0xE9)) + ".txt",
                 QString(125, QChar(0xE9)) + ".txt"},
        // 4-byte characters (surrogate pairs): 63 fit in 252 bytes, the 64th would make 256.
        NameCase{"never cuts a four-byte character", QString::fromUtf8("\xF0\x9F\x98\x80").repeated(100),
                 QString::fromUtf8("\xF0\x9F\x98\x80").repeated(63)}));

TEST(SafeFileNameProperties, AnyResultIsASingleLegalComponent)
{
    // Every code unit from 0 to 0x2FF and a few beyond, around a text that would be legal alone.
    for (uint c = 0; c < 0x300; ++c) {
        for (const QString& in : {QString(QChar(c)), QString("a") + QChar(c) + "b", QString(QChar(c)).repeated(300)}) {
            const QString out = SafeFileName(in);
            SCOPED_TRACE(c);
            if (!out.isEmpty()) {
                EXPECT_TRUE(Brenvik::Test::IsLegalFileName(out));
            }
        }
    }
}

// Names a fuzzer or a hostile server would send: each is cleaned once into a legal name that a
// second cleaning leaves alone (the progress line, the placed file and the cache agree on it).
TEST(SafeFileNameProperties, CleaningTwiceEqualsCleaningOnce)
{
    QStringList names;
    for (const char* device : {"CON", "nul", "COM1", "lpt9", "CONOUT$"})
        for (int spaces : {0, 1, 200, 251, 252, 253, 300})
            for (const char* tail : {"", "x", ".txt", ". x", ".tar.gz"})
                names << QString::fromLatin1(device) + QString(spaces, ' ') + QString::fromLatin1(tail);
    for (int n : {1, 254, 255, 256, 300})
        for (QChar fill : {QChar(' '), QChar('.'), QChar(0x1F), QChar(0xE9)})
            for (const char* around : {"", "x", ".x", "x."})
                names << QString(n, fill) + QString::fromLatin1(around)
                      << QString::fromLatin1(around) + QString(n, fill);
    for (const QString& in : names) {
        const QString once = SafeFileName(in);
        SCOPED_TRACE(in.toStdString());
        EXPECT_EQ(SafeFileName(once).toStdString(), once.toStdString());
        if (!in.trimmed().remove(QLatin1Char('.')).isEmpty()) {
            EXPECT_TRUE(Brenvik::Test::IsLegalFileName(once));
        }
    }
}

} // namespace
} // namespace Brenvik::Util
