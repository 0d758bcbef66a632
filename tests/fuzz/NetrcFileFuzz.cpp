// A .netrc file is the user's, but may be any bytes: the reader ends, and a login it gives for a
// user is that user's.
#include "DownloadManager/NetrcFile.h"
#include "tests/fuzz/FuzzCheck.h"

#include <QList>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), int(size));
    const Brenvik::Util::NetrcFile file = Brenvik::Util::NetrcFile::Parse(text);
    // Every word of the file as a host and as a user, and a host no file names.
    QList<QByteArray> words = text.simplified().split(' ');
    words << QByteArray("no-such-host.invalid");
    for (const QByteArray& word : words) {
        const QString name = QString::fromUtf8(word);
        file.For(name);
        if (const auto login = file.For(name, name))
            FUZZ_CHECK(login->user == name, QString::fromUtf8(text));
    }
    return 0;
}
