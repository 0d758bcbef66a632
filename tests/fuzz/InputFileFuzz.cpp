// The lines of -i: every URL taken is one to download, every refusal one printable line that
// shows no password.
#include "tests/fuzz/FuzzCheck.h"
#include "tools/options/CommandLine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

using Brenvik::Fetch::CommandLine;
using Brenvik::Fuzz::IsControl;

namespace {

QString g_path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_path = QDir::tempPath() + QStringLiteral("/brenvik-fuzz-input-%1.txt").arg(QCoreApplication::applicationPid());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray lines(reinterpret_cast<const char*>(data), int(size));
    {
        QFile file(g_path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(lines) != lines.size())
            std::abort();
    }
    const CommandLine::Result result =
        CommandLine::Parse({QStringLiteral("brenvik-fetch"), QStringLiteral("-i"), g_path}, QStringLiteral("1.0"));
    const QString text = QString::fromLatin1(lines);
    if (result.outcome == CommandLine::Outcome::UsageError) {
        for (QChar c : result.text)
            FUZZ_CHECK(!IsControl(c.unicode()), text);
        // A password as users write one: "user:" then at least four characters up to an '@'.
        static const QRegularExpression credentials(QStringLiteral("://[A-Za-z0-9]*:([A-Za-z0-9]{4,})@"));
        const QRegularExpressionMatch match = credentials.match(QString::fromUtf8(lines));
        if (match.hasMatch() && QString::fromUtf8(lines).count(match.captured(1)) == 1)
            FUZZ_CHECK(!result.text.contains(match.captured(1)), text);
    }
    if (result.outcome == CommandLine::Outcome::Run) {
        for (const QUrl& url : result.options.urls) {
            FUZZ_CHECK(url.isValid() && !url.host().isEmpty(), text);
            // What the request line carries: no byte a server would take for the end of it.
            const QByteArray sent = url.toEncoded();
            FUZZ_CHECK(!sent.contains(' ') && !sent.contains('\r') && !sent.contains('\n'), text);
        }
    }
    return 0;
}
