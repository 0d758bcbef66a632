#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

namespace Brenvik::Test {

// `size` bytes of letters in a pattern that does not repeat at chunk-sized periods, so that a
// chunk written twice or out of order shows.
inline QByteArray Body(int size)
{
    QByteArray body(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        body[i] = char('a' + (i * 7 + i / 251) % 26);
    return body;
}

// A file's bytes, or "<missing>" when it cannot be read, so that a missing file never equals an
// empty body.
inline QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace Brenvik::Test
