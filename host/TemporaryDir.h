#pragma once

#include "host/Export.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace Brenvik::Util {

// A fresh private (0700) directory below the system's temporary directory, one per object.
// Auto-remove is on by default: the destructor deletes the directory with everything in it.
class BRENVIK_HOST_EXPORT TemporaryDir {
public:
    TemporaryDir();
    // `templatePath` as for QTemporaryDir; lets tests place (or fail to place) the directory.
    explicit TemporaryDir(const QString& templatePath);

    bool isValid() const;
    void setAutoRemove(bool autoRemove);
    bool autoRemove() const;
    QString path() const;

private:
    std::unique_ptr<QTemporaryDir> m_dir; // empty when there was no place to create it
};

} // namespace Brenvik::Util
