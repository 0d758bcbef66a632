#include "host/TemporaryDir.h"

#include <QDir>

namespace Brenvik::Util {

TemporaryDir::TemporaryDir() : m_dir(QDir::tempPath() + QStringLiteral("/brenvik-download-XXXXXX")) {}

TemporaryDir::TemporaryDir(const QString& templatePath) : m_dir(templatePath) {}

bool TemporaryDir::isValid() const { return m_dir.isValid(); }

void TemporaryDir::setAutoRemove(bool autoRemove) { m_dir.setAutoRemove(autoRemove); }

bool TemporaryDir::autoRemove() const { return m_dir.autoRemove(); }

QString TemporaryDir::path() const { return m_dir.path(); }

} // namespace Brenvik::Util
