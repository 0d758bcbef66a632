#include "tests/support/FileNames.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

namespace Brenvik::Test {

::testing::AssertionResult IsLegalFileName(const QString& name)
{
    static const QStringList reserved = {"CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "COM4", "COM5",
                                         "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4",
                                         "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    if (name.isEmpty() || name == "." || name == "..")
        return ::testing::AssertionFailure() << "name '" << name.toStdString() << "'";
    if (name.toUtf8().size() > 255)
        return ::testing::AssertionFailure() << "name of " << name.toUtf8().size() << " bytes";
    for (QChar ch : name)
        if (ch.unicode() < 0x20 || QStringLiteral("/\\<>:\"|?*").contains(ch))
            return ::testing::AssertionFailure() << "character " << ch.unicode() << " in '" << name.toStdString() << "'";
    if (name.endsWith('.') || name.endsWith(' '))
        return ::testing::AssertionFailure() << "trailing dot or space in '" << name.toStdString() << "'";
    if (reserved.contains(name.section('.', 0, 0).trimmed(), Qt::CaseInsensitive))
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
