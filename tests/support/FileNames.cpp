/*
 * Judges single file names and lists directory trees for tests. IsLegalFileName tries one rule
 * after another and returns at the first broken one, with a message that tells which it was; the
 * device-name rule comes last. FilesBelow sorts its result, because a directory walk has no fixed
 * order and listings are easier to compare in one.
 */
#include "tests/support/FileNames.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>

namespace Brenvik::Test {

::testing::AssertionResult IsLegalFileName(const QString& name)
{
    // The rule set of the library's SafeFileName, written out independently of it.
    static const QStringList reserved = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    static const QRegularExpression numberedDevice(QStringLiteral("^(COM|LPT)[1-9\u00B9\u00B2\u00B3]$"),
                                                   QRegularExpression::CaseInsensitiveOption);
    if (name.isEmpty() || name == "." || name == "..")
        return ::testing::AssertionFailure() << "name '" << name.toStdString() << "'";
    // The limit counts UTF-8 bytes, not characters: 128 times "é" is 256 bytes and fails.
    if (name.toUtf8().size() > 255)
        return ::testing::AssertionFailure() << "name of " << name.toUtf8().size() << " bytes";
    // An unpaired surrogate has no UTF-8 form, so the round trip changes it.
    if (QString::fromUtf8(name.toUtf8()) != name)
        return ::testing::AssertionFailure() << "lone surrogate in '" << name.toStdString() << "'";
    for (QChar ch : name)
        if (ch.unicode() < 0x20 || (ch.unicode() >= 0x7F && ch.unicode() <= 0x9F) ||
            QStringLiteral("/\\<>:\"|?*").contains(ch))
            return ::testing::AssertionFailure()
                   << "character " << ch.unicode() << " in '" << name.toStdString() << "'";
    if (name.startsWith('.') || name.startsWith(' '))
        return ::testing::AssertionFailure() << "hidden or leading space in '" << name.toStdString() << "'";
    if (name.endsWith('.') || name.endsWith(' '))
        return ::testing::AssertionFailure() << "trailing dot or space in '" << name.toStdString() << "'";
    // Only the part before the first dot counts: "NUL.tar.gz" gives "NUL", and trimming turns
    // "COM1 .txt" into "COM1".
    const QString base = name.section('.', 0, 0).trimmed();
    if (reserved.contains(base, Qt::CaseInsensitive) || numberedDevice.match(base).hasMatch())
        return ::testing::AssertionFailure() << "device name '" << name.toStdString() << "'";
    return ::testing::AssertionSuccess();
}

QStringList FilesBelow(const QString& dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QFileInfo(it.next()).absoluteFilePath();
    files.sort();
    return files;
}

} // namespace Brenvik::Test
