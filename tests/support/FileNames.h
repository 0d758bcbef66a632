#pragma once

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace Brenvik::Test {

// Success when `name` is a plain file name that Windows and Linux both accept.
::testing::AssertionResult IsLegalFileName(const QString& name);

// The absolute paths of every regular file below `dir`, hidden ones included, sorted.
QStringList FilesBelow(const QString& dir);

} // namespace Brenvik::Test
