/*
 * Turns the argument list into a Result: options to run with, a help or version text, or a usage
 * error with its message. Parse checks option syntax first, then answers help and version, then
 * goes on to the URLs, the directories, the user agent and the numeric limits, and the first
 * problem found ends it. Nothing here prints, exits or touches the disk, so acting on the outcome
 * is left to the caller.
 */
#include "tools/CommandLine.h"

#include "tools/SecretScrubber.h"

#include <QCommandLineOption>
#include <QCoreApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QtGlobal>

#include <algorithm>
#include <cmath>

namespace Brenvik::Fetch {

namespace {

// Starts from a fresh Result, so options gathered before the error do not reach the caller.
CommandLine::Result Failure(const QString& text)
{
    CommandLine::Result result;
    result.outcome = CommandLine::Outcome::UsageError;
    result.text = text;
    return result;
}

// Empty when the URL is fit to download; otherwise why not.
QString CheckUrl(const QString& text, QUrl* url)
{
    // The messages below quote the URL in this form, because a URL can carry a password or token.
    // Qt's error string can repeat the input, so it goes through the same call.
    const QString shown = SecretScrubber::Text(text);
    *url = QUrl(text, QUrl::StrictMode);
    // Strict parsing refuses, for example, a raw space in the path instead of repairing it.
    if (!url->isValid())
        return QStringLiteral("invalid URL '%1': %2").arg(shown, SecretScrubber::Text(url->errorString()));
    // "example.com/a" gets this far because it is a valid relative URL, all of it path.
    if (url->scheme().isEmpty())
        return QStringLiteral("URL '%1' has no scheme (use http:// or https://)").arg(shown);
    const QString scheme = url->scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return QStringLiteral("unsupported scheme '%1' in URL '%2' (only http and https)").arg(url->scheme(), shown);
    // "http:/file" is valid to QUrl and has an accepted scheme, yet names no host.
    if (url->host().isEmpty())
        return QStringLiteral("URL '%1' has no host").arg(shown);
    return {};
}

} // namespace

QString CommandLine::DefaultCacheDir()
{
    // A relative XDG_CACHE_HOME is to be ignored, as if unset.
    const QString xdg = qEnvironmentVariable("XDG_CACHE_HOME");
    // cleanPath folds the doubled slash when the variable ends in one: "/tmp/c/" gives
    // "/tmp/c/brenvik-fetch".
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return QDir::cleanPath(xdg + QStringLiteral("/brenvik-fetch"));
    return QDir::cleanPath(QDir::homePath() + QStringLiteral("/.cache/brenvik-fetch"));
}

// The first element of `arguments` is taken as the program name and skipped. When an option with a
// value is repeated, the last value counts.
CommandLine::Result CommandLine::Parse(const QStringList& arguments, const QString& version)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Downloads every URL at once into the output directory, with an on-disk cache\n"
                       "that asks the server only for changes (If-Modified-Since)."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help."));
    const QCommandLineOption versionOption(QStringLiteral("version"), QStringLiteral("Show the version."));
    const QCommandLineOption outputDir({QStringLiteral("o"), QStringLiteral("output-dir")},
                                       QStringLiteral("Put the files into <dir> (default: the current directory)."),
                                       QStringLiteral("dir"));
    const QCommandLineOption overwrite(QStringLiteral("overwrite"),
                                       QStringLiteral("Replace existing files instead of picking a free name."));
    // The default is worked out on each call, so the help shows the path for the current
    // environment.
    const QCommandLineOption cacheDir(QStringLiteral("cache-dir"),
                                      QStringLiteral("Keep the cache in <dir> (default: %1).").arg(DefaultCacheDir()),
                                      QStringLiteral("dir"));
    const QCommandLineOption noCache(QStringLiteral("no-cache"), QStringLiteral("Use no cache."));
    const QCommandLineOption userAgent(QStringLiteral("user-agent"),
                                       QStringLiteral("Send <text> as User-Agent (default: brenvik-fetch/%1).").arg(version),
                                       QStringLiteral("text"));
    // The defaults named in this text and in those of --timeout and --max-redirects set nothing.
    // Without the option the initial value in FetchOptions stands, so a change there must be
    // repeated here.
    const QCommandLineOption stallTimeout(
        QStringLiteral("stall-timeout"),
        QStringLiteral("Fail a download that receives nothing for <seconds> (default: 120; 0: never)."),
        QStringLiteral("seconds"));
    const QCommandLineOption quiet({QStringLiteral("q"), QStringLiteral("quiet")},
                                   QStringLiteral("Show no progress and no per-download lines."));
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("Print one JSON object per URL on standard output when it ends."));
    const QCommandLineOption head(QStringLiteral("head"),
                                  QStringLiteral("Print each URL's Last-Modified time and size instead of downloading."));
    const QCommandLineOption timeout(QStringLiteral("timeout"),
                                     QStringLiteral("With --head: wait at most <ms> per request (default: 10000)."),
                                     QStringLiteral("ms"));
    const QCommandLineOption maxRedirects(QStringLiteral("max-redirects"),
                                          QStringLiteral("With --head: follow at most <n> redirections (default: 5)."),
                                          QStringLiteral("n"));
    const QCommandLineOption verbose({QStringLiteral("v"), QStringLiteral("verbose")},
                                     QStringLiteral("Log the library's work to standard error."));
    // An option has to be registered here before isSet or value can find it.
    parser.addOptions({help, versionOption, outputDir, overwrite, cacheDir, noCache, userAgent, stallTimeout, quiet,
                       json, head, timeout, maxRedirects, verbose});
    parser.addPositionalArgument(QStringLiteral("URL"), QStringLiteral("http or https URL to download."),
                                 QStringLiteral("URL..."));

    // Unlike process(), parse() reports an unknown option or a missing value by returning false
    // instead of ending the program. It comes before the help check, so a syntax error wins over
    // --help.
    if (!parser.parse(arguments))
        return Failure(parser.errorText());

    Result result;
    // Help and version return before the URLs are looked at, so they work without any; given both,
    // help wins.
    if (parser.isSet(help)) {
        result.outcome = Outcome::Help;
        // Qt names the program by the path it was started with; the usage line reads better without.
        result.text = parser.helpText();
        const QString usage = QStringLiteral("Usage: ");
        // Read from the application, not from `arguments`, because that is where Qt takes the name
        // for its usage line. If the text does not start as expected, it is left unchanged.
        const QString program = QCoreApplication::arguments().value(0);
        if (!program.isEmpty() && result.text.startsWith(usage + program))
            result.text.replace(usage.size(), program.size(), QStringLiteral("brenvik-fetch"));
        return result;
    }
    if (parser.isSet(versionOption)) {
        result.outcome = Outcome::Version;
        result.text = QStringLiteral("brenvik-fetch %1").arg(version);
        return result;
    }

    FetchOptions& options = result.options;
    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return Failure(QStringLiteral("no URL given"));
    // One bad URL refuses the whole command. The order of first appearance is kept: a, b, a
    // becomes a, b. Parsed URLs are compared, so hosts differing only in case count as the same.
    for (const QString& text : positional) {
        QUrl url;
        const QString problem = CheckUrl(text, &url);
        if (!problem.isEmpty())
            return Failure(problem);
        // The manager keys downloads by URL: a repeated URL is one download, reported once.
        if (std::find(options.urls.begin(), options.urls.end(), url) == options.urls.end())
            options.urls.push_back(url);
    }

    const QString cwd = QDir::currentPath();
    // An empty value, as from an unset shell variable, would otherwise resolve to the current
    // directory unnoticed.
    if (parser.isSet(outputDir) && parser.value(outputDir).isEmpty())
        return Failure(QStringLiteral("--output-dir needs a directory"));
    // An absolute value ignores `cwd`; a relative one is joined to it, so "out/../dl" in /home/u
    // gives /home/u/dl.
    options.outputDir = QDir::cleanPath(QDir(cwd).absoluteFilePath(parser.isSet(outputDir) ? parser.value(outputDir) : cwd));
    options.overwrite = parser.isSet(overwrite);

    if (parser.isSet(noCache) && parser.isSet(cacheDir))
        return Failure(QStringLiteral("--no-cache and --cache-dir exclude each other"));
    options.useCache = !parser.isSet(noCache);
    // With --no-cache, both cache directory fields keep their initial values.
    if (options.useCache) {
        options.cacheDirExplicit = parser.isSet(cacheDir);
        if (options.cacheDirExplicit && parser.value(cacheDir).isEmpty())
            return Failure(QStringLiteral("--cache-dir needs a directory"));
        options.cacheDir = options.cacheDirExplicit ? QDir::cleanPath(QDir(cwd).absoluteFilePath(parser.value(cacheDir)))
                                                    : DefaultCacheDir();
    }

    options.userAgent = parser.isSet(userAgent) ? parser.value(userAgent) : QStringLiteral("brenvik-fetch/") + version;
    // A line break would end the header early and turn the rest into another header line. An empty
    // value is accepted.
    if (options.userAgent.contains(QLatin1Char('\r')) || options.userAgent.contains(QLatin1Char('\n')))
        return Failure(QStringLiteral("--user-agent must be one line"));

    if (parser.isSet(stallTimeout)) {
        bool ok = false;
        const double seconds = parser.value(stallTimeout).toDouble(&ok);
        if (!ok || !std::isfinite(seconds) || seconds < 0 || seconds > 1e6)
            return Failure(QStringLiteral("--stall-timeout wants seconds (0 or more), not '%1'").arg(parser.value(stallTimeout)));
        options.stallTimeoutSeconds = seconds;
    }
    if (parser.isSet(timeout)) {
        bool ok = false;
        const int ms = parser.value(timeout).toInt(&ok);
        // toInt clears `ok` for "1.5" and for values too large for an int, such as 3000000000.
        // Zero is refused here, unlike for --stall-timeout.
        if (!ok || ms <= 0)
            return Failure(QStringLiteral("--timeout wants milliseconds (more than 0), not '%1'").arg(parser.value(timeout)));
        options.headTimeoutMs = ms;
    }
    if (parser.isSet(maxRedirects)) {
        bool ok = false;
        const int n = parser.value(maxRedirects).toInt(&ok);
        // Zero is a valid count and means that no redirection is followed.
        if (!ok || n < 0)
            return Failure(QStringLiteral("--max-redirects wants a count (0 or more), not '%1'").arg(parser.value(maxRedirects)));
        options.maxRedirects = n;
    }

    // These flags are stored as given, without checking combinations; --timeout and
    // --max-redirects are likewise accepted without --head.
    options.quiet = parser.isSet(quiet);
    options.json = parser.isSet(json);
    options.head = parser.isSet(head);
    options.verbose = parser.isSet(verbose);
    result.outcome = Outcome::Run;
    return result;
}

} // namespace Brenvik::Fetch
