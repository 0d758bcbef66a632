// Where a Location header may lead: never off http and https, never from https to http.
#include "DownloadManager/Engine/RedirectTarget.h"
#include "tests/fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // "request URL\nLocation"; without a newline the whole is the Location of a fixed request.
    const QByteArray input(reinterpret_cast<const char*>(data), int(size));
    const int newline = input.indexOf('\n');
    QUrl request(QStringLiteral("https://127.0.0.1/a/b?c"));
    QByteArray location = input;
    if (newline >= 0) {
        const QUrl given = QUrl::fromEncoded(input.left(newline), QUrl::TolerantMode);
        if (given.isValid() && !given.host().isEmpty())
            request = given;
        location = input.mid(newline + 1);
    }
    const QUrl asSent = QUrl::fromEncoded(location, QUrl::TolerantMode);
    if (!asSent.isValid())
        return 0; // the callers never pass an invalid one
    const QUrl target = Brenvik::Util::RedirectTarget(request, asSent);
    const QString text = QString::fromLatin1(input);
    if (target.isEmpty())
        return 0;
    const QString scheme = target.scheme().toLower();
    FUZZ_CHECK(scheme == QLatin1String("http") || scheme == QLatin1String("https"), text);
    FUZZ_CHECK(!target.host().isEmpty(), text);
    FUZZ_CHECK(!(request.scheme().toLower() == QLatin1String("https") && scheme == QLatin1String("http")), text);
    // What the downloader does next with it.
    (void)target.toString(QUrl::FullyEncoded);
    (void)target.fileName(QUrl::FullyDecoded);
    return 0;
}
