#pragma once

#include "tools/options/FetchOptions.h"

#include <QString>
#include <QStringList>

namespace Brenvik::Fetch {

// Turns the program's arguments into FetchOptions, or into the one-line reason they are wrong.
// Reads the environment for the default cache directory, the file of --input-file (standard input
// for "-") and looks whether paths exist; writes nothing.
class CommandLine {
public:
    enum class Outcome {
        Run,
        Help,       // `text` is the help
        Version,    // `text` is the version line
        UsageError, // `text` names the problem, one line
    };
    struct Result {
        Outcome outcome = Outcome::UsageError;
        FetchOptions options;
        QString text;
        QStringList warnings; // one line each, for standard error; the run goes on
    };

    // `arguments` includes the program name first, as QCoreApplication::arguments gives it.
    static Result Parse(const QStringList& arguments, const QString& version);
    static QString DefaultCacheDir();
    // Gives each URL without user info the -u login, once its password is known.
    static void ApplyLogin(FetchOptions& options);
};

} // namespace Brenvik::Fetch
