#include "host/TemporaryDir.h"

#include <QDir>
#include <QFileInfo>

namespace Brenvik::Util {

namespace {

// Qt gives an empty temporary path when TMPDIR names nothing usable; a template then relative to
// the root (or the working directory) would put our files where nobody expects them.
std::unique_ptr<QTemporaryDir> MakeBelowSystemTemp()
{
    const QString root = QDir::tempPath();
    if (root.isEmpty() || !QFileInfo(root).isDir())
        return nullptr;
    return std::make_unique<QTemporaryDir>(root + QStringLiteral("/brenvik-download-XXXXXX"));
}

} // namespace

TemporaryDir::TemporaryDir() : m_dir(MakeBelowSystemTemp()) {}

TemporaryDir::TemporaryDir(const QString& templatePath) : m_dir(std::make_unique<QTemporaryDir>(templatePath)) {}

bool TemporaryDir::isValid() const
{
    return m_dir && m_dir->isValid();
}

void TemporaryDir::setAutoRemove(bool autoRemove)
{
    if (m_dir)
        m_dir->setAutoRemove(autoRemove);
}

bool TemporaryDir::autoRemove() const
{
    return !m_dir || m_dir->autoRemove();
}

QString TemporaryDir::path() const
{
    return m_dir ? m_dir->path() : QString();
}

} // namespace Brenvik::Util
