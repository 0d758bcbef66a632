/*
 * Turns a downloader's command line into a FetchOptions ready to run, or into a help, version or
 * usage-error text. Parse() registers the options with Qt's parser, answers help and version, then
 * runs a row of readers that check their groups of options and write into the one FetchOptions
 * they share. A reader returns a sentence for a problem and an empty string for success; the first
 * sentence ends the parse. URLs from arguments and input files meet in AddUrl(), which completes,
 * checks and stores them, with their digests in a second list parallel to the URLs.
 */
#include "tools/options/CommandLine.h"

#include "DownloadManager/ExpectedDigest.h"
#include "DownloadManager/NetrcFile.h"
#include "tools/placement/InputFile.h"
#include "tools/options/RateLimit.h"
#include "tools/terminal/SecretScrubber.h"
#include "tools/terminal/TextWidth.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSslCertificate>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTextStream>
#include <QtGlobal>

#include <cstdio>

#include <algorithm>
#include <cmath>
#include <functional>

namespace Brenvik::Fetch {

namespace {

using Brenvik::Util::NetrcFile;
using Brenvik::Util::ProxySettings;

// Far beyond any real chain of redirections; each hop of --head is a request of its own.
constexpr int kMaxRedirects = 100;
// Each running download holds threads and a few descriptors; beyond this a run only thrashes.
constexpr int kMaxParallel = 1000;

// Starts from a fresh Result, so whatever options the readers had filled before the problem are
// dropped along with Parse()'s own result and cannot be taken for a usable set.
CommandLine::Result Failure(const QString& text)
{
    CommandLine::Result result;
    result.outcome = CommandLine::Outcome::UsageError;
    // Arguments and input lines are quoted in it: one line, no escape sequence.
    result.text = TextWidth::Printable(text);
    return result;
}

// Qt's reason for refusing a URL, without the copy of the URL and of its parts (the user info,
// decoded, among them) that Qt appends to it.
QString QtReason(const QUrl& url)
{
    // Qt puts its reason and the source text into one string, so everything from the marker on is
    // cut. A message without the marker stays whole, which is why CheckUrl() still searches the
    // returned reason for the password.
    QString why = url.errorString();
    const int source = why.indexOf(QLatin1String("; source was"));
    if (source >= 0)
        why.truncate(source);
    return why.trimmed();
}

// Empty when the URL is fit to download; otherwise why not.
QString CheckUrl(const QString& text, QUrl* url)
{
    // The messages below quote the URL through this scrubbed copy and not through `text`, because
    // a URL may carry user:password and a usage error is printed.
    const QString shown = SecretScrubber::Text(text);
    if (text.trimmed().isEmpty())
        return QStringLiteral("an empty URL argument ('%1'): give an http:// or https:// URL").arg(shown);
    *url = QUrl(text, QUrl::StrictMode);
    // StrictMode makes Qt refuse a malformed URL instead of repairing it. The caller has
    // percent-encoded stray characters by now, so what still fails here is wrong in its structure,
    // such as a port that is not a number.
    if (!url->isValid()) {
        QString why = QtReason(*url);
        // Whatever Qt says in a later version, it says nothing of the password.
        const QString password = url->password(QUrl::FullyDecoded);
        // The whole reason is dropped, not just the password in it, and the message falls back to
        // the scrubbed URL alone. The isEmpty() test is needed because contains() finds an empty
        // string in any text, so without it a URL with no password would lose its reason.
        if (!password.isEmpty() && why.contains(password))
            why.clear();
        return why.isEmpty() ? QStringLiteral("invalid URL '%1'").arg(shown)
                             : QStringLiteral("invalid URL '%1': %2").arg(shown, why);
    }
    if (url->scheme().isEmpty())
        return QStringLiteral("URL '%1' has no scheme (use http:// or https://)").arg(shown);
    const QString scheme = url->scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return QStringLiteral("unsupported scheme '%1' in URL '%2' (only http and https)").arg(url->scheme(), shown);
    if (url->host().isEmpty())
        return QStringLiteral("URL '%1' has no host").arg(shown);
    return {};
}

} // namespace

// Used twice: for the default named in the --cache-dir help text and for the directory
// ReadPlaces() stores, so the two cannot differ. With XDG_CACHE_HOME=/var/c/ the joined path has a
// double slash, which cleanPath() reduces to /var/c/brenvik-fetch; with the relative value "c" the
// result is under the home directory.
QString CommandLine::DefaultCacheDir()
{
    // A relative XDG_CACHE_HOME is to be ignored, as if unset.
    const QString xdg = qEnvironmentVariable("XDG_CACHE_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return QDir::cleanPath(xdg + QStringLiteral("/brenvik-fetch"));
    return QDir::cleanPath(QDir::homePath() + QStringLiteral("/.cache/brenvik-fetch"));
}

namespace {

// Every option the program knows, in the order --help lists them.
struct Options {
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help.")};
    QCommandLineOption version{{QStringLiteral("V"), QStringLiteral("version")}, QStringLiteral("Show the version.")};
    QCommandLineOption outputDir{
        {QStringLiteral("P"), QStringLiteral("directory-prefix"), QStringLiteral("output-dir")},
        QStringLiteral("Put the files into <dir> (default: the current directory)."), QStringLiteral("dir")};
    QCommandLineOption output{
        {QStringLiteral("o"), QStringLiteral("O"), QStringLiteral("output")},
        QStringLiteral(
            "Save the one URL as <file>, replacing it; '-' writes the body to standard output as it arrives."),
        QStringLiteral("file")};
    QCommandLineOption inputFile{{QStringLiteral("i"), QStringLiteral("input-file")},
                                 QStringLiteral("Also download the URLs in <file>, one a line; blank lines and lines "
                                                "starting with # are skipped; '-' reads standard input."),
                                 QStringLiteral("file")};
    QCommandLineOption overwrite{QStringLiteral("overwrite"),
                                 QStringLiteral("Replace existing files instead of picking a free name.")};
    QCommandLineOption timestamping{
        {QStringLiteral("N"), QStringLiteral("timestamping")},
        QStringLiteral(
            "Keep a file already in the output directory when the server says the cached copy it matches is current.")};
    QCommandLineOption header{{QStringLiteral("H"), QStringLiteral("header")},
                              QStringLiteral("Send '<name: value>' with every request, downloads and --head; "
                                             "repeatable. User-Agent is taken as --user-agent."),
                              QStringLiteral("name: value")};
    QCommandLineOption caCertificate{QStringLiteral("ca-certificate"),
                                     QStringLiteral("Trust the CA certificates in PEM <file> too; repeatable. "
                                                    "SSL_CERT_FILE and SSL_CERT_DIR are honoured as well."),
                                     QStringLiteral("file")};
    // The default is worked out when the Options object is built, so --help shows the real path
    // for the current environment and not a pattern with a variable in it.
    QCommandLineOption cacheDir{
        QStringLiteral("cache-dir"),
        QStringLiteral("Keep the cache in <dir> (default: %1).").arg(CommandLine::DefaultCacheDir()),
        QStringLiteral("dir")};
    QCommandLineOption noCache{QStringLiteral("no-cache"), QStringLiteral("Use no cache.")};
    // Has no initialiser here because its help text quotes the program version, known only to the
    // constructor. QCommandLineOption has no default constructor, so a further constructor of this
    // struct would have to set it too.
    QCommandLineOption userAgent;
    QCommandLineOption stallTimeout{
        QStringLiteral("stall-timeout"),
        QStringLiteral("Take <seconds> without a byte as a lost connection, retried as one (default: 120; 0: never)."),
        QStringLiteral("seconds")};
    QCommandLineOption connectTimeout{
        QStringLiteral("connect-timeout"),
        QStringLiteral("Take <seconds> without an answer to a request as a failed attempt, retried as one "
                       "(default: 0, no limit)."),
        QStringLiteral("seconds")};
    QCommandLineOption maxTime{{QStringLiteral("m"), QStringLiteral("max-time")},
                               QStringLiteral("Fail a download that has taken <seconds>, retries and their waits "
                                              "included (default: 0, no limit)."),
                               QStringLiteral("seconds")};
    QCommandLineOption limitRate{
        QStringLiteral("limit-rate"),
        QStringLiteral("Read at most <rate> bytes a second, all downloads together: 500k, 2.5M, 1g (default: 0, no "
                       "limit)."),
        QStringLiteral("rate")};
    QCommandLineOption checksum{QStringLiteral("checksum"),
                                QStringLiteral("Fail the one URL unless its file has this digest: sha256=HEX, sha512, "
                                               "sha1 or md5. In an --input-file, after a line's URL."),
                                QStringLiteral("algo=hex")};
    QCommandLineOption contentDisposition{
        {QStringLiteral("J"), QStringLiteral("content-disposition")},
        QStringLiteral("Name each file as the server does (Content-Disposition, else the last redirection's "
                       "target).")};
    QCommandLineOption parallel{
        QStringLiteral("parallel"),
        QStringLiteral(
            "Run at most <n> downloads at once; the others wait, in the order given (default: 50, at most 1000)."),
        QStringLiteral("n")};
    QCommandLineOption continueDownload{
        {QStringLiteral("c"), QStringLiteral("continue")},
        QStringLiteral("Continue the output file, or bytes an earlier run left, with a range request; the file is "
                       "replaced only once the rest is in.")};
    QCommandLineOption retry{QStringLiteral("retry"),
                             QStringLiteral("Retry a lost connection or a passing server error up to <n> times in a "
                                            "row without a new byte (default: 3; 0: never)."),
                             QStringLiteral("n")};
    QCommandLineOption retryMaxTime{
        QStringLiteral("retry-max-time"),
        QStringLiteral("Start no retry later than <seconds> after a download began (default: 0, no limit)."),
        QStringLiteral("seconds")};
    QCommandLineOption quiet{{QStringLiteral("q"), QStringLiteral("quiet"), QStringLiteral("s"), QStringLiteral("silent")},
                             QStringLiteral("Show no progress and no per-download lines.")};
    QCommandLineOption json{QStringLiteral("json"),
                            QStringLiteral("Print one JSON object per URL on standard output when it ends.")};
    QCommandLineOption head{QStringLiteral("head"),
                            QStringLiteral("Print each URL's Last-Modified time and size instead of downloading.")};
    // Whole milliseconds, unlike the other time limits, which take seconds and allow fractions.
    QCommandLineOption timeout{QStringLiteral("timeout"),
                               QStringLiteral("With --head: wait at most <ms> per request (default: 10000)."),
                               QStringLiteral("ms")};
    QCommandLineOption maxRedirects{
        QStringLiteral("max-redirects"),
        QStringLiteral("With --head: follow at most <n> redirections (default: 5, at most 100)."), QStringLiteral("n")};
    QCommandLineOption transport{
        QStringLiteral("transport"),
        QStringLiteral("Carry the downloads through 'curl' (libcurl, the default where this build has it) or 'qt' "
                       "(Qt's network stack)."),
        QStringLiteral("qt|curl")};
    QCommandLineOption verbose{{QStringLiteral("v"), QStringLiteral("verbose")},
                               QStringLiteral("Log the library's work to standard error.")};
    // This option and the next two are registered only so that the parser does not refuse them as
    // unknown; Parse() and its readers never ask whether they are set.
    QCommandLineOption location{{QStringLiteral("L"), QStringLiteral("location")},
                                QStringLiteral("Accepted for curl's sake: redirections are always followed.")};
    QCommandLineOption fail{{QStringLiteral("f"), QStringLiteral("fail")},
                            QStringLiteral("Accepted for curl's sake: an HTTP error status always fails the URL.")};
    QCommandLineOption showError{
        {QStringLiteral("S"), QStringLiteral("show-error")},
        QStringLiteral("Accepted for curl's sake: failures are always shown, with -s too.")};
    QCommandLineOption proxy{{QStringLiteral("x"), QStringLiteral("proxy")},
                             QStringLiteral("Send every request through the HTTP proxy <url> "
                                            "(default: http_proxy, https_proxy, all_proxy from the environment)."),
                             QStringLiteral("url")};
    QCommandLineOption noProxy{QStringLiteral("noproxy"),
                               QStringLiteral("Reach the hosts of the comma-separated <list> without a proxy; a name "
                                              "covers its subdomains, '*' every host (default: no_proxy)."),
                               QStringLiteral("list")};
    QCommandLineOption user{{QStringLiteral("u"), QStringLiteral("user")},
                            QStringLiteral("Log in as <user:password> where a server asks; without ':password' it is "
                                           "asked for on the terminal."),
                            QStringLiteral("user:password")};
    QCommandLineOption netrc{QStringLiteral("netrc"),
                             QStringLiteral("Take logins for the URLs' hosts from ~/.netrc ($NETRC).")};
    QCommandLineOption netrcFile{QStringLiteral("netrc-file"),
                                 QStringLiteral("Take logins for the URLs' hosts from <file>."), QStringLiteral("file")};

    explicit Options(const QString& programVersion)
        : userAgent({QStringLiteral("A"), QStringLiteral("U"), QStringLiteral("user-agent")},
                    QStringLiteral("Send <text> as User-Agent (default: brenvik-fetch/%1).").arg(programVersion),
                    QStringLiteral("text"))
    {}

    // The sequence in this list, not that of the members above, decides the order in the help
    // text. A new member must be added here as well: an option the parser has not been given is
    // refused on the command line as unknown, and isSet() answers false for it.
    void AddTo(QCommandLineParser& parser) const
    {
        parser.addOptions({help,         version,  outputDir,        output,       inputFile,    overwrite,
                           timestamping, cacheDir, noCache,          userAgent,    header,       caCertificate,
                           stallTimeout, connectTimeout,           maxTime,      limitRate,    checksum,
                           contentDisposition,
                           parallel,     continueDownload,         retry,        retryMaxTime, quiet,
                           json,         head,     timeout,          maxRedirects, transport,    verbose,
                           location,     fail,     showError,        proxy,        noProxy,      user,
                           netrc,        netrcFile});
    }
};

// Plain text that HelpText() puts after Qt's option list. The numbers are not tied to any constant
// here, so a change to the program's exit statuses has to be repeated in these lines by hand.
const char* const kExitStatusHelp = "\nExit status:\n"
                                    "  0    every URL ended with a file (--head: every URL answered)\n"
                                    "  1    failures of different kinds, or any --head failure\n"
                                    "  2    usage error\n"
                                    "  3    every failure was a file error (cannot write, read or place a file)\n"
                                    "  4    every failure was a network failure (refused, reset, timed out, host not\n"
                                    "       found, no data for --stall-timeout, disconnected, bad response, other)\n"
                                    "  5    every failure was a TLS failure (an untrusted certificate, say)\n"
                                    "  6    every failure was a demand for authentication (401, 407)\n"
                                    "  7    every failure was a refused redirection (another scheme, https to http,\n"
                                    "       a loop, too many)\n"
                                    "  8    every failure was another HTTP error status (404, 500...)\n"
                                    "  9    every failure was a file of another checksum than --checksum's\n"
                                    "  130  interrupted (Ctrl-C, SIGTERM, SIGHUP)\n";

QString HelpText(const QCommandLineParser& parser)
{
    // Qt names the program by the path it was started with; the usage line reads better without.
    QString text = parser.helpText();
    const QString usage = QStringLiteral("Usage: ");
    const QString program = QCoreApplication::arguments().value(0);
    // The name is replaced only when the text begins with exactly "Usage: " and the first
    // argument. If Qt's wording differs, as it may in a translation, the text is left as Qt made
    // it. value(0) gives an empty string for an empty argument list, which the first test catches.
    if (!program.isEmpty() && text.startsWith(usage + program))
        text.replace(usage.size(), program.size(), QStringLiteral("brenvik-fetch"));
    return text + QLatin1String(kExitStatusHelp);
}

// What curl and wget make of a URL typed by hand: no scheme means http, and a space or another
// printable character a URL cannot hold is percent-encoded, as is a '%' that starts no escape.
QString CompletedUrlText(const QString& typed)
{
    const QString text = typed.trimmed();
    if (text.isEmpty())
        return typed;
    // "host:8080/x" is a host and its port; "http:/x" or "mailto:x" has a scheme, only a wrong one
    // (never prefixed: "http://http:/u:password@h" would put a password in a path).
    static const QRegularExpression hasScheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:(?![0-9]+(?:[/?#]|$))"));
    QString out = hasScheme.match(text).hasMatch() ? QString() : QStringLiteral("http://");
    static const QString kNotAllowed = QStringLiteral(" \"<>\\^`{|}");
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const auto hex = [&text](int at) {
            const QChar d = text.at(at);
            return (d >= QLatin1Char('0') && d <= QLatin1Char('9')) ||
                   (d.toLower() >= QLatin1Char('a') && d.toLower() <= QLatin1Char('f'));
        };
        // Two characters must follow the '%', and both must be hex digits; the size test comes
        // first so that hex() never reads past the end. "%41" is kept as an escape, while "100%"
        // becomes "100%25" and "%zz" becomes "%25zz".
        const bool escape = c == QLatin1Char('%') && i + 2 < text.size() && hex(i + 1) && hex(i + 2);
        // Two hex digits padded with zero, so a space gives "%20" and '{' gives "%7B". Existing
        // escapes are copied unchanged, otherwise "%20" would turn into "%2520" and name another
        // resource. Characters outside the list, non-ASCII ones included, are left for QUrl to
        // deal with.
        if (kNotAllowed.contains(c) || (c == QLatin1Char('%') && !escape))
            out += QStringLiteral("%%1").arg(c.unicode(), 2, 16, QLatin1Char('0')).toUpper();
        else
            out += c;
    }
    return out;
}

QString AddUrl(const QString& typed, FetchOptions& options, const QString& checksum = {})
{
    QUrl url;
    // A line break or an escape inside a URL is a pasting accident, not a byte to send (curl
    // refuses them too).
    const QString trimmed = typed.trimmed();
    // Looks at the trimmed text, so a tab or line break at either end is tolerated and later
    // removed by CompletedUrlText(); one in the middle is refused before the text gets as far as
    // QUrl.
    if (std::any_of(trimmed.begin(), trimmed.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; }))
        return QStringLiteral("URL '%1' holds a control character").arg(SecretScrubber::Text(trimmed));
    const QString text = CompletedUrlText(typed);
    const QString problem = CheckUrl(text, &url);
    if (!problem.isEmpty())
        return problem;
    options.urls.push_back(url);
    // `checksums` is either empty, when no URL so far has a digest, or exactly as long as `urls`,
    // with empty strings for URLs without one. If the third URL is the first with a digest,
    // resize(2) adds two empty entries and push_back() the third. Later URLs without a digest then
    // add an empty entry each, so equal indexes keep belonging together.
    if (!checksum.isEmpty() || !options.checksums.empty()) {
        options.checksums.resize(options.urls.size() - 1);
        options.checksums.push_back(checksum);
    }
    return {};
}

// The library's spelling of a digest given as --checksum takes it; empty and `*error` when it is
// not one.
QString CanonicalChecksum(const QString& text, QString* error)
{
    // ReadUrls() compares digests as plain strings, so every digest has to pass through here
    // before it is stored; comparing what the user typed would take two spellings of one digest
    // for a conflict.
    const std::optional<Brenvik::Util::ExpectedDigest> expected =
        Brenvik::Util::ExpectedDigest::Parse(text, error, QStringLiteral("checksum"));
    return expected ? expected->Text() : QString();
}

// An input file's line: the URL, and a digest after it when its last word is one. A word that
// only looks like one ("sha384=...", a short hex) is an error, never a piece of the URL.
QString AddInputLine(const QString& line, FetchOptions& options)
{
    static const QRegularExpression digest(
        QStringLiteral("\\s+((?:sha-?(?:256|512|1)|md5)=\\S*|[A-Za-z][A-Za-z0-9-]*=[0-9A-Fa-f]{32,})$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = digest.match(line);
    if (!match.hasMatch())
        return AddUrl(line, options);
    QString error;
    const QString checksum = CanonicalChecksum(match.captured(1), &error);
    if (checksum.isEmpty())
        return error;
    return AddUrl(line.left(match.capturedStart()), options, checksum);
}

// A line of an input file as URL text: UTF-8 as it stands, and every byte that is not part of a
// UTF-8 sequence (a Latin-1 'é', say) percent-encoded, so that the server is asked for the byte it
// named and not for U+FFFD.
QString DecodeLine(const QByteArray& bytes)
{
    QString text;
    text.reserve(bytes.size());
    // Answers false past the end of the line as well, so a sequence cut short there counts as
    // invalid and is not read beyond the buffer.
    const auto continuation = [&](int i) { return i < bytes.size() && (uchar(bytes[i]) & 0xC0) == 0x80; };
    int i = 0;
    while (i < bytes.size()) {
        const uchar lead = uchar(bytes[i]);
        // Length 0 stands for a byte that cannot begin a sequence: a stray continuation byte, 0xC0
        // and 0xC1, which could only start overlong forms, and 0xF5 and above. The cast to uchar
        // is what makes these comparisons work where char is signed.
        int length = 0;
        char32_t codePoint = 0;
        if (lead < 0x80) {
            length = 1;
            codePoint = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            codePoint = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            codePoint = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            codePoint = lead & 0x07;
        }
        // Each continuation byte adds six bits. For C3 A9 the lead gives 3, and (3 << 6) | 0x29 is
        // 0xE9, 'é'. For a lone Latin-1 E9 before a 't' the lead promises three bytes, 't' is no
        // continuation, and the loop stops with `valid` false.
        bool valid = length > 0;
        for (int k = 1; valid && k < length; ++k) {
            valid = continuation(i + k);
            if (valid)
                codePoint = (codePoint << 6) | (uchar(bytes[i + k]) & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8 either.
        if (valid && length >= 3) {
            // Two-byte forms need no such test, since the range of leads already excludes their
            // overlong ones. E0 80 AF decodes to 0x2F, below 0x800, and is refused; F4 90 80 80
            // decodes to 0x110000, just past the last code point.
            const char32_t lowest = length == 3 ? 0x800 : 0x10000;
            valid = codePoint >= lowest && codePoint <= 0x10FFFF && (codePoint < 0xD800 || codePoint > 0xDFFF);
        }
        if (!valid) {
            text += QStringLiteral("%%1").arg(uint(lead), 2, 16, QLatin1Char('0')).toUpper();
            // Moves on by one byte and not by `length`, so the bytes after a bad lead are judged
            // anew: E9 followed by 't' gives "%E9t" and the 't' is not lost. The escape passes
            // through CompletedUrlText() unchanged, being a '%' with two hex digits.
            ++i;
            continue;
        }
        text += QString::fromUcs4(&codePoint, 1);
        i += length;
    }
    return text;
}

// The URLs of an input file ("-": standard input): one a line, surrounding blanks ignored, blank
// lines and lines whose first non-blank is '#' skipped.
QString ReadInputFile(const QString& path, FetchOptions& options)
{
    QFile file;
    // The comma expression sets the name and then opens the file, so that both cases yield one
    // bool. Opened through `stdin`, the QFile does not own the handle and leaves it open when
    // destroyed.
    const bool opened = path == QLatin1String("-") ? file.open(stdin, QIODevice::ReadOnly)
                                                   : (file.setFileName(path), file.open(QIODevice::ReadOnly));
    if (!opened)
        return QStringLiteral("cannot read the input file '%1': %2").arg(path, file.errorString());
    const QString shown = path == QLatin1String("-") ? QStringLiteral("standard input") : path;
    int number = 0;
    while (!file.atEnd()) {
        QByteArray bytes = file.readLine();
        if (number == 0 && bytes.startsWith("\xEF\xBB\xBF"))
            bytes.remove(0, 3); // the byte order mark some editors begin a UTF-8 file with
        const QString line = DecodeLine(bytes).trimmed();
        // Counted before blank lines and comments are skipped, so the number in an error message
        // is the one an editor shows, starting at 1.
        ++number;
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QString problem = AddInputLine(line, options);
        if (!problem.isEmpty())
            return QStringLiteral("%1, line %2: %3").arg(shown).arg(number).arg(problem);
    }
    // A read failure can end the loop just as the end of the file does. Without this test the URLs
    // read so far would pass for the whole list.
    if (file.error() != QFileDevice::NoError)
        return QStringLiteral("cannot read the input file '%1': %2").arg(shown, file.errorString());
    return {};
}

// Each reader fills its part of `options` and returns the problem, or an empty string.
QString ReadUrls(const QCommandLineParser& parser, const Options& known, FetchOptions& options)
{
    // Arguments come before input files, whatever their order on the command line, and files
    // follow in the order given. The merging of duplicates below keeps the first position, so this
    // is also the order of the final list.
    for (const QString& text : parser.positionalArguments()) {
        const QString problem = AddUrl(text, options);
        if (!problem.isEmpty())
            return problem;
    }
    const QStringList inputs = parser.values(known.inputFile);
    // The first reading would use standard input up to its end and leave nothing for the second.
    if (inputs.count(QStringLiteral("-")) > 1)
        return QStringLiteral("standard input can be read only once (--input-file -)");
    for (const QString& input : inputs) {
        if (input.isEmpty())
            return QStringLiteral("--input-file needs a file");
        const QString problem = ReadInputFile(input, options);
        if (!problem.isEmpty())
            return problem;
    }
    if (options.urls.empty())
        return inputs.isEmpty() ? QStringLiteral("no URL given")
                                : QStringLiteral("no URL given (the input file has none)");
    // The manager keys downloads by URL: a repeated URL is one download, reported once, where it
    // was first given. Hashed: an input file may hold many thousands.
    if (!options.checksums.empty())
        options.checksums.resize(options.urls.size());
    // The count is taken before duplicates are merged, so the same URL given twice is refused here
    // too. Values are counted as well, since parser.value() would silently take the last of
    // several.
    if (parser.isSet(known.checksum)) {
        if (options.urls.size() != 1 || parser.values(known.checksum).size() > 1)
            return QStringLiteral("--checksum is the digest of one URL; give the others theirs in an --input-file, "
                                  "after the URL");
        QString error;
        const QString checksum = CanonicalChecksum(parser.value(known.checksum), &error);
        if (checksum.isEmpty())
            return QStringLiteral("--checksum: %1").arg(error);
        // Adds an empty entry if the URL has no digest yet and keeps the one from an input file
        // otherwise. The two may then both be given as long as their canonical texts are equal.
        options.checksums.resize(1);
        if (!options.checksums.front().isEmpty() && options.checksums.front() != checksum)
            return QStringLiteral("--checksum differs from the one the input file gives its URL");
        options.checksums.front() = checksum;
    }
    // Maps each URL to its index in `distinct`. For A, B and again A with digest x, the lists
    // become [A, B] and ["", ""], and the third entry then finds index 0 and fills it, giving [x,
    // ""].
    QHash<QUrl, std::size_t> seen;
    seen.reserve(int(options.urls.size()));
    std::vector<QUrl> distinct;
    std::vector<QString> checksums;
    distinct.reserve(options.urls.size());
    for (std::size_t i = 0; i < options.urls.size(); ++i) {
        QUrl& url = options.urls[i];
        const QString checksum = options.checksums.empty() ? QString() : options.checksums[i];
        const auto earlier = seen.constFind(url);
        if (earlier == seen.constEnd()) {
            // The size before push_back() is the index the URL is about to get, and the key has to
            // be stored before the move on the next line leaves `url` without its value.
            seen.insert(url, distinct.size());
            distinct.push_back(std::move(url));
            if (!options.checksums.empty())
                checksums.push_back(checksum);
            continue;
        }
        // A repeat without a digest neither adds nor removes anything. Past this test the input
        // list of digests is known not to be empty, so `checksums` has an entry for each URL in
        // `distinct` and the index below is in range.
        if (checksum.isEmpty())
            continue;
        QString& first = checksums[*earlier];
        if (!first.isEmpty() && first != checksum)
            return QStringLiteral("URL '%1' is given twice with different checksums")
                .arg(SecretScrubber::Url(distinct[*earlier]));
        first = checksum;
    }
    // Both lists are replaced together; keeping either of the old ones would pair URLs with the
    // wrong digests.
    options.urls = std::move(distinct);
    options.checksums = std::move(checksums);
    return {};
}

QString ReadPlaces(const QCommandLineParser& parser, const Options& known, FetchOptions& options)
{
    const QString cwd = QDir::currentPath();
    if (parser.isSet(known.outputDir) && parser.value(known.outputDir).isEmpty())
        return QStringLiteral("-P/--output-dir needs a directory");
    // An absolute -P value is taken as it is, a relative one from the current directory: in
    // /home/u, "-P a/../dl" gives /home/u/dl. The stored path thus no longer depends on a later
    // change of directory.
    options.outputDir = QDir::cleanPath(
        QDir(cwd).absoluteFilePath(parser.isSet(known.outputDir) ? parser.value(known.outputDir) : cwd));
    options.overwrite = parser.isSet(known.overwrite);
    options.timestamping = parser.isSet(known.timestamping);
    options.serverFileNames = parser.isSet(known.contentDisposition);

    if (parser.isSet(known.output)) {
        const QString value = parser.value(known.output);
        if (value.isEmpty())
            return QStringLiteral("--output needs a file name, or '-' for standard output");
        if (parser.values(known.output).size() > 1)
            return QStringLiteral("-o/-O/--output is given more than once; it names the file of one URL");
        // Relies on ReadUrls() having run. Duplicates are merged by now, so one URL given twice
        // still counts as one.
        if (options.urls.size() != 1)
            return QStringLiteral("-o/--output names the file of one URL, but %1 URLs are given; use -P DIR")
                .arg(options.urls.size());
        if (value == QLatin1String("-")) {
            options.toStdout = true;
        } else {
            // As curl does: a relative name is taken inside --output-dir.
            const QFileInfo file(QDir(options.outputDir).absoluteFilePath(value));
            if (value.endsWith(QLatin1Char('/')) || file.isDir())
                return QStringLiteral("-o/--output '%1' is a directory; use -P '%1' to put files in it").arg(value);
            // The name may contain directories, and the last part alone becomes outputName: with
            // -P /data and -o sub/a.iso, outputDir turns into /data/sub and outputName into a.iso.
            // `file` was built from the earlier outputDir, so it has to be complete before this
            // assignment.
            options.outputDir = QDir::cleanPath(file.absolutePath());
            options.outputName = file.fileName();
            // Named by the user, so it is the file to write, as with curl -o and wget -O.
            options.overwrite = true;
        }
    }

    if (parser.isSet(known.noCache) && parser.isSet(known.cacheDir))
        return QStringLiteral("--no-cache and --cache-dir exclude each other");
    options.useCache = !parser.isSet(known.noCache);
    // With --no-cache, cacheDir and cacheDirExplicit keep their initial values, so useCache has to
    // be looked at first. cacheDirExplicit records whether the path was asked for or is merely the
    // default.
    if (options.useCache) {
        options.cacheDirExplicit = parser.isSet(known.cacheDir);
        if (options.cacheDirExplicit && parser.value(known.cacheDir).isEmpty())
            return QStringLiteral("--cache-dir needs a directory");
        options.cacheDir = options.cacheDirExplicit
                               ? QDir::cleanPath(QDir(cwd).absoluteFilePath(parser.value(known.cacheDir)))
                               : CommandLine::DefaultCacheDir();
    }
    return {};
}

QString ReadRequest(const QCommandLineParser& parser, const Options& known, const QString& version,
                    FetchOptions& options)
{
    options.userAgent =
        parser.isSet(known.userAgent) ? parser.value(known.userAgent) : QStringLiteral("brenvik-fetch/") + version;
    for (const QString& text : parser.values(known.header)) {
        const int colon = text.indexOf(QLatin1Char(':'));
        if (colon <= 0)
            // Not echoed: a header is where tokens go.
            return QStringLiteral("--header wants 'Name: value'; one given has no name before a ':'");
        const QByteArray name = text.left(colon).trimmed().toUtf8();
        const QByteArray value = text.mid(colon + 1).trimmed().toUtf8();
        // Goes into the same field as --user-agent and not among the extra headers, so there is
        // one place that holds it. Giving both is refused, while of several User-Agent headers the
        // last one counts.
        if (name.compare("User-Agent", Qt::CaseInsensitive) == 0) {
            if (parser.isSet(known.userAgent))
                return QStringLiteral("--header User-Agent and --user-agent exclude each other");
            options.userAgent = QString::fromUtf8(value);
            continue;
        }
        // Asked before Set(), so that a reserved name gets its own explanation and never enters
        // `headers`.
        if (Brenvik::Util::ExtraRequestHeaders::IsReserved(name))
            return QStringLiteral("--header cannot set %1: brenvik-fetch sets it itself, its cache and the saved "
                                  "file depend on it")
                .arg(QString::fromUtf8(name));
        if (!options.headers.Set(name, value))
            return QStringLiteral("--header '%1' is not a valid header (a name without spaces, a value on one line)")
                .arg(QString::fromUtf8(name));
    }
    // Stands after the loop because the value may come from either option by now. In HTTP a line
    // break ends a header field, so the rest of the text would be sent as a field of its own.
    if (options.userAgent.contains(QLatin1Char('\r')) || options.userAgent.contains(QLatin1Char('\n')))
        return QStringLiteral("--user-agent must be one line");

    const QString cwd = QDir::currentPath();
    for (const QString& path : parser.values(known.caCertificate)) {
        const QString absolute = QDir(cwd).absoluteFilePath(path);
        QByteArray pem;
        QString why;
        if (path.isEmpty() || !InputFile::Read(absolute, InputFile::kMaxCertificateBytes, &pem, &why))
            return QStringLiteral("cannot read the CA certificate file '%1': %2").arg(path, why);
        // The contents are parsed here only to report an unusable file before any download starts.
        // What is kept is the absolute path, not the certificates.
        if (QSslCertificate::fromData(pem, QSsl::Pem).isEmpty())
            return QStringLiteral("no PEM certificate in '%1'").arg(path);
        options.caCertificates << absolute;
    }
    return {};
}

// Seconds as curl takes them, fractions too ("2.5"); 0 is no limit. A positive value that rounds
// to no millisecond still limits.
QString ReadMilliseconds(const QCommandLineParser& parser, const QCommandLineOption& option, const QString& name,
                         int* ms)
{
    // Leaves `*ms` untouched when the option is absent, so the default held by FetchOptions stays
    // in force.
    if (!parser.isSet(option))
        return {};
    bool ok = false;
    const double seconds = parser.value(option).toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds < 0 || seconds > 1e6)
        return QStringLiteral("%1 wants seconds (0 or more, at most 1000000), not '%2'")
            .arg(name, parser.value(option));
    *ms = seconds > 0 ? std::max(1, static_cast<int>(std::lround(seconds * 1000))) : 0;
    return {};
}

// Fields are written only for options that were given, apart from the continue flag, so the
// defaults of FetchOptions apply to the others.
QString ReadLimits(const QCommandLineParser& parser, const Options& known, FetchOptions& options)
{
    if (parser.isSet(known.limitRate)) {
        const std::optional<qint64> rate = RateLimit::BytesPerSecond(parser.value(known.limitRate));
        if (!rate)
            return QStringLiteral("--limit-rate wants bytes a second, as 500k, 2.5M or 1g, not '%1'")
                .arg(parser.value(known.limitRate));
        options.rateLimit = *rate;
    }
    // Both calls run while the list is being built, before the loop looks at the first result. If
    // both values are bad, only the --connect-timeout one is reported.
    for (const QString& problem :
         {ReadMilliseconds(parser, known.connectTimeout, QStringLiteral("--connect-timeout"),
                           &options.connectTimeoutMs),
          ReadMilliseconds(parser, known.maxTime, QStringLiteral("-m/--max-time"), &options.maxTimeMs)}) {
        if (!problem.isEmpty())
            return problem;
    }
    if (parser.isSet(known.stallTimeout)) {
        bool ok = false;
        const double seconds = parser.value(known.stallTimeout).toDouble(&ok);
        if (!ok || !std::isfinite(seconds) || seconds < 0 || seconds > 1e6)
            return QStringLiteral("--stall-timeout wants seconds (0 or more), not '%1'")
                .arg(parser.value(known.stallTimeout));
        // Kept as seconds in a double, unlike the two limits above, so no rounding to milliseconds
        // takes place here.
        options.stallTimeoutSeconds = seconds;
    }
    if (parser.isSet(known.parallel)) {
        bool ok = false;
        // toInt() fails on trailing text such as "3x" and on numbers too large for an int, so `ok`
        // covers overflow as well. A count above the maximum has its own message below, which
        // names the limit.
        const int n = parser.value(known.parallel).toInt(&ok);
        if (!ok || n < 1)
            return QStringLiteral("--parallel wants a count (1 or more), not '%1'").arg(parser.value(known.parallel));
        if (n > kMaxParallel)
            return QStringLiteral("--parallel allows at most %1 downloads at once, not %2").arg(kMaxParallel).arg(n);
        options.parallel = n;
    }
    if (parser.isSet(known.retry)) {
        bool ok = false;
        const int n = parser.value(known.retry).toInt(&ok);
        if (!ok || n < 0 || n > 1000)
            return QStringLiteral("--retry wants a count from 0 to 1000, not '%1'").arg(parser.value(known.retry));
        options.retries = n;
    }
    if (parser.isSet(known.retryMaxTime)) {
        bool ok = false;
        const double seconds = parser.value(known.retryMaxTime).toDouble(&ok);
        if (!ok || !std::isfinite(seconds) || seconds < 0 || seconds > 1e6)
            return QStringLiteral("--retry-max-time wants seconds (0 or more), not '%1'")
                .arg(parser.value(known.retryMaxTime));
        options.retryMaxTimeSeconds = seconds;
    }
    options.continueDownload = parser.isSet(known.continueDownload);
    if (parser.isSet(known.timeout)) {
        bool ok = false;
        const int ms = parser.value(known.timeout).toInt(&ok);
        // Zero is refused here, although for the limits in seconds it means no limit.
        if (!ok || ms <= 0)
            return QStringLiteral("--timeout wants milliseconds (more than 0), not '%1'")
                .arg(parser.value(known.timeout));
        options.headTimeoutMs = ms;
    }
    if (parser.isSet(known.maxRedirects)) {
        bool ok = false;
        const int n = parser.value(known.maxRedirects).toInt(&ok);
        if (!ok || n < 0)
            return QStringLiteral("--max-redirects wants a count (0 or more), not '%1'")
                .arg(parser.value(known.maxRedirects));
        if (n > kMaxRedirects)
            return QStringLiteral("--max-redirects allows at most %1 redirections, not %2").arg(kMaxRedirects).arg(n);
        options.maxRedirects = n;
    }
    if (parser.isSet(known.transport)) {
        const QString name = parser.value(known.transport);
        if (name == QLatin1String("qt"))
            options.transport = Brenvik::Util::Transport::QtNetwork;
        else if (name == QLatin1String("curl"))
            options.transport = Brenvik::Util::Transport::Curl;
        else
            return QStringLiteral("--transport wants 'qt' or 'curl', not '%1'").arg(name);
        // Only a transport named on the command line is tested. Without the option, the default in
        // FetchOptions is left as it is and not checked at this point.
        if (!Brenvik::Util::TransportAvailable(options.transport))
            return QStringLiteral("--transport %1: this build has no such transport").arg(name);
    }
    return {};
}

QString ReadProxies(const QCommandLineParser& parser, const Options& known, FetchOptions& options)
{
    // Keeps an option that was not given (nullopt) apart from one given with an empty value. A
    // plain parser.value() would return an empty string for both, and ProxySettings::Make() could
    // not tell them apart.
    const auto given = [&parser](const QCommandLineOption& option) {
        return parser.isSet(option) ? std::optional<QString>(parser.value(option)) : std::nullopt;
    };
    QString error;
    const auto settings =
        ProxySettings::Make(given(known.proxy), given(known.noProxy), QProcessEnvironment::systemEnvironment(), &error);
    if (!settings)
        return QStringLiteral("-x/--proxy: %1").arg(error);
    options.proxies = *settings;
    return {};
}

QString ReadLogins(const QCommandLineParser& parser, const Options& known, FetchOptions& options)
{
    if (parser.isSet(known.user)) {
        const QString value = parser.value(known.user);
        // Only the first colon separates, so "ann:a:b" is user "ann" with password "a:b". "ann:"
        // is an empty password that was given, whereas "ann" alone sets loginPasswordMissing.
        const int colon = value.indexOf(QLatin1Char(':'));
        options.loginUser = colon < 0 ? value : value.left(colon);
        if (options.loginUser.isEmpty())
            return QStringLiteral("-u/--user wants user:password, and the user is empty");
        options.loginPassword = colon < 0 ? QString() : value.mid(colon + 1);
        options.loginPasswordMissing = colon < 0;
    }
    if (!parser.isSet(known.netrc) && !parser.isSet(known.netrcFile))
        return {};
    // The named file is used when both netrc options are given. It is read even if -u is set, so a
    // named file that cannot be loaded is an error although its logins would not be used.
    const QString path = parser.isSet(known.netrcFile) ? parser.value(known.netrcFile) : NetrcFile::DefaultPath();
    QString error;
    const std::optional<NetrcFile> netrc = NetrcFile::Load(path, &error);
    if (!netrc) {
        // --netrc is a wish: no file, no logins. A file named on the command line must be there.
        if (parser.isSet(known.netrcFile))
            return QStringLiteral("cannot read the netrc file '%1': %2").arg(path, error);
        return {};
    }
    for (QUrl& url : options.urls) {
        // -u wins over the file, and a URL's own password over both.
        if (parser.isSet(known.user) || !url.password().isEmpty())
            continue;
        // A user name already in the URL is passed to the lookup along with the host. DecodedMode
        // takes the login's characters literally, so a '%' or '@' in a password is encoded by QUrl
        // and not read as URL syntax.
        if (const auto login = netrc->For(url.host(), url.userName(QUrl::FullyDecoded))) {
            url.setUserName(login->user, QUrl::DecodedMode);
            url.setPassword(login->password, QUrl::DecodedMode);
        }
    }
    return {};
}

} // namespace

// Copies the -u login into the URLs. Parse() calls it only when the password was given; otherwise
// loginPassword has to be filled first, because an empty one would be written into the URLs as it
// stands.
void CommandLine::ApplyLogin(FetchOptions& options)
{
    if (options.loginUser.isEmpty())
        return;
    for (QUrl& url : options.urls) {
        if (!url.userInfo().isEmpty())
            continue;
        url.setUserName(options.loginUser, QUrl::DecodedMode);
        url.setPassword(options.loginPassword, QUrl::DecodedMode);
    }
    // From here on the password is carried by the URLs alone. The user name stays, but a second
    // call changes nothing for these URLs, since they now have user info.
    options.loginPassword.clear();
}

CommandLine::Result CommandLine::Parse(const QStringList& arguments, const QString& version)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Downloads the URLs, --parallel at a time, into the output directory, with an on-disk cache "
                       "that asks the server only for changes (If-Modified-Since)."));
    const Options known(version);
    known.AddTo(parser);
    parser.addPositionalArgument(QStringLiteral("URL"), QStringLiteral("http or https URL to download."),
                                 QStringLiteral("URL..."));
    // parse() only reports failure, whereas QCommandLineParser::process() would print a message
    // and end the program itself; this way the caller gets a Result in either case.
    if (!parser.parse(arguments))
        return Failure(parser.errorText());

    Result result;
    // Answered before any reader runs, so --help works without a URL and despite bad option
    // values. An unknown option is still an error first. When both are given, help wins over the
    // version.
    if (parser.isSet(known.help)) {
        result.outcome = Outcome::Help;
        result.text = HelpText(parser);
        return result;
    }
    if (parser.isSet(known.version)) {
        result.outcome = Outcome::Version;
        result.text = QStringLiteral("brenvik-fetch %1").arg(version);
        return result;
    }

    // A reference into `result`, so the readers fill in place what is returned at the end.
    FetchOptions& options = result.options;
    // In this order, so that the first problem of the command line is the one reported.
    const std::function<QString()> readers[] = {
        [&] { return ReadUrls(parser, known, options); },
        [&] { return ReadPlaces(parser, known, options); },
        [&] { return ReadRequest(parser, known, version, options); },
        [&] { return ReadLimits(parser, known, options); },
        [&] { return ReadProxies(parser, known, options); },
        [&] { return ReadLogins(parser, known, options); },
    };
    // The order also carries data: ReadPlaces() needs the final number of URLs for --output, and
    // ReadLogins() writes logins into the list ReadUrls() has finished. Moving ReadUrls() down
    // would make both work on an empty list.
    for (const auto& read : readers) {
        const QString problem = read();
        if (!problem.isEmpty())
            return Failure(problem);
    }
    options.quiet = parser.isSet(known.quiet);
    options.json = parser.isSet(known.json);
    options.head = parser.isSet(known.head);
    // The body of the file and the JSON lines would be mixed in one stream, and neither could be
    // read back from it.
    if (options.toStdout && options.json)
        return Failure(QStringLiteral("--output - and --json both want standard output"));
    options.verbose = parser.isSet(known.verbose);
    // Skipped when -u came without a password, leaving the URLs without a login until one is
    // supplied and ApplyLogin() is called. Without -u the call returns at once, because loginUser
    // is empty.
    if (!options.loginPasswordMissing)
        ApplyLogin(options);
    result.outcome = Outcome::Run;
    return result;
}

} // namespace Brenvik::Fetch
