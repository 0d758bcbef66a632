// The command line: any arguments give either options to run with or one printable line that
// says what is wrong.
#include "tests/fuzz/FuzzCheck.h"
#include "tools/options/CommandLine.h"

#include <QCoreApplication>
#include <QList>

using Brenvik::Fetch::CommandLine;
using Brenvik::Fuzz::IsControl;

// --help names the program after the application's arguments.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    new QCoreApplication(*argc, *argv); // NOLINT: lives as long as the process
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Arguments separated by NUL bytes.
    QStringList arguments{QStringLiteral("brenvik-fetch")};
    for (const QByteArray& argument : QByteArray(reinterpret_cast<const char*>(data), int(size)).split('\0')) {
        const QString text = QString::fromUtf8(argument);
        // Options that read files (standard input among them) belong to the input-file target.
        if (text.startsWith(QLatin1Char('-')) &&
            (text.contains(QLatin1String("input")) || text.contains(QLatin1String("ca-cert")) ||
             (!text.startsWith(QLatin1String("--")) && text.contains(QLatin1Char('i')))))
            return 0;
        arguments << text;
    }
    const CommandLine::Result result = CommandLine::Parse(arguments, QStringLiteral("1.0"));
    const QString all = arguments.join(QLatin1Char(' '));
    if (result.outcome == CommandLine::Outcome::UsageError) {
        FUZZ_CHECK(!result.text.isEmpty(), all);
        for (QChar c : result.text)
            FUZZ_CHECK(!IsControl(c.unicode()), all);
    }
    if (result.outcome == CommandLine::Outcome::Run) {
        FUZZ_CHECK(!result.options.urls.empty(), all);
        for (const QUrl& url : result.options.urls) {
            const QString scheme = url.scheme().toLower();
            FUZZ_CHECK(url.isValid() && !url.host().isEmpty(), all);
            FUZZ_CHECK(scheme == QLatin1String("http") || scheme == QLatin1String("https"), all);
        }
    }
    return 0;
}
