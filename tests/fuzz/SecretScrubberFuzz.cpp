// The password scrubber: a password put into any text by way of a URL never comes out.
#include "tests/fuzz/FuzzCheck.h"
#include "tools/terminal/SecretScrubber.h"

#include <QList>
#include <QRegularExpression>

using Brenvik::Fetch::SecretScrubber;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // "before\0password\0after": the text is before + "http://u:" + password + "@h/" + after.
    const QList<QByteArray> parts = QByteArray(reinterpret_cast<const char*>(data), int(size)).split('\0');
    const QString before = QString::fromUtf8(parts.value(0));
    const QString password = QString::fromUtf8(parts.value(1));
    const QString after = QString::fromUtf8(parts.value(2));
    const QString text = before + QStringLiteral("http://u:") + password + QStringLiteral("@h/") + after;

    const QString scrubbed = SecretScrubber::Text(text);
    FUZZ_CHECK(QString::fromStdString(SecretScrubber::Text(text.toStdString())) == scrubbed, text);
    // Outside the rule: a password on two lines, one that holds a URL of its own, digits before a
    // '/' (a port), and one that the text holds anyway without it (even across the URL's start).
    static const QRegularExpression port(QStringLiteral("^[0-9]*[/?#]"));
    if (password.size() < 3 || password.contains(QLatin1Char('\n')) || password.contains(QLatin1String("://")) ||
        port.match(password).hasMatch() || (before + QStringLiteral("http://u@h/") + after).contains(password))
        return 0;
    FUZZ_CHECK(!scrubbed.contains(password), text);
    return 0;
}
