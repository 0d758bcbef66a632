#pragma once

#include <QString>

#include <ostream>

// Readable failure messages for QString and, through it, QStringList. Global, as QString is, so that
// the test framework finds it.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
