/*
 * Turns .netrc text into an ordered list of logins and picks one for a host. Load opens the file,
 * refuses what is not a regular file or is too large, and hands the bytes to Parse, which pulls
 * words from Tokens and fills entries in file order. For then searches those entries without
 * touching the disk, so a later change to the file is seen only after another Load.
 */
#include "DownloadManager/NetrcFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace Brenvik::Util {

namespace {

// Splits the text into words, one per Next call. It keeps a reference to the text, which must
// outlive it.
class Tokens {
public:
    explicit Tokens(const QByteArray& text) : m_text(text) {}

    // The next token, or nullopt at the end.
    std::optional<QByteArray> Next()
    {
        for (;;) {
            while (m_at < m_text.size() && IsBlank(m_text[m_at]))
                ++m_at;
            if (m_at >= m_text.size())
                return std::nullopt;
            // A # opens a comment only where a token would begin: in pa#ss it stays part of the
            // word.
            if (m_text[m_at] != '#')
                break;
            while (m_at < m_text.size() && m_text[m_at] != '\n')
                ++m_at;
        }
        QByteArray token;
        // An empty pair of quotes gives an empty token, not nullopt, so it does not end Parse's
        // loop.
        if (m_text[m_at] == '"') {
            ++m_at;
            while (m_at < m_text.size() && m_text[m_at] != '"') {
                if (m_text[m_at] == '\\' && m_at + 1 < m_text.size())
                    ++m_at;
                token += m_text[m_at++];
            }
            ++m_at; // the closing quote, or past the end
            return token;
        }
        while (m_at < m_text.size() && !IsBlank(m_text[m_at]))
            token += m_text[m_at++];
        return token;
    }

    // A macro's body runs to the first empty line.
    void SkipMacro()
    {
        // The search starts right after the macro's name, so the newline ending that line counts:
        // "macdef x" followed directly by an empty line has an empty body.
        const int end = m_text.indexOf("\n\n", m_at);
        m_at = end < 0 ? m_text.size() : end + 2;
    }

private:
    static bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

    const QByteArray& m_text;
    int m_at = 0;
};

} // namespace

NetrcFile NetrcFile::Parse(const QByteArray& text)
{
    NetrcFile file;
    Tokens tokens(text);
    // Points into m_entries, which may move when it grows, so it is set again after every
    // push_back.
    Entry* entry = nullptr;
    while (const auto token = tokens.Next()) {
        if (*token == "machine") {
            const auto host = tokens.Next();
            if (!host)
                break;
            file.m_entries.push_back(Entry{QString::fromUtf8(*host), {}});
            entry = &file.m_entries.back();
        } else if (*token == "default") {
            file.m_entries.push_back(Entry{});
            entry = &file.m_entries.back();
        } else if (*token == "login" || *token == "password" || *token == "account") {
            const auto value = tokens.Next();
            if (!value)
                break;
            // An account's value is read before it is dropped; otherwise an account named "login"
            // would be taken for a keyword.
            if (entry == nullptr || *token == "account")
                continue;
            (*token == "login" ? entry->login.user : entry->login.password) = QString::fromUtf8(*value);
        } else if (*token == "macdef") {
            tokens.Next();
            tokens.SkipMacro();
            // A login or password after the macro is ignored until the next machine or default.
            entry = nullptr;
        }
        // Anything else is a word this reader does not know; skipped as other readers do.
    }
    return file;
}

std::optional<NetrcFile> NetrcFile::Load(const QString& path, QString* error)
{
    const QFileInfo info(path);
    if (!info.exists()) {
        *error = QStringLiteral("no such file");
        return std::nullopt;
    }
    QFile file;
#ifdef Q_OS_UNIX
    // Without O_NONBLOCK a FIFO under the name would hold the open; fstat then tells what was
    // opened, so that nothing can be put there between a check and the open.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return std::nullopt;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        *error = QStringLiteral("not a regular file");
        return std::nullopt;
    }
    // From here the QFile closes the descriptor; when the open fails it is still ours to close.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        *error = file.errorString();
        return std::nullopt;
    }
#else
    if (!info.isFile()) {
        *error = QStringLiteral("not a regular file");
        return std::nullopt;
    }
    file.setFileName(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return std::nullopt;
    }
#endif
    // Read one byte past the bound, so that a file grown since the check is still refused.
    const QByteArray text = file.read(kMaxFileSize + 1);
    // A failed read can return few or no bytes, which would otherwise parse as a file with fewer
    // logins.
    if (file.error() != QFileDevice::NoError) {
        *error = file.errorString();
        return std::nullopt;
    }
    if (text.size() > kMaxFileSize) {
        *error = QStringLiteral("larger than %1 bytes").arg(kMaxFileSize);
        return std::nullopt;
    }
    return Parse(text);
}

QString NetrcFile::DefaultPath()
{
    // An empty NETRC counts as unset.
    const QString fromEnvironment = qEnvironmentVariable("NETRC");
    return fromEnvironment.isEmpty() ? QDir::homePath() + QStringLiteral("/.netrc") : fromEnvironment;
}

// Host entries beat the default wherever it stands: with a default first and a matching machine
// second, the machine's login is returned. The user filter is case-sensitive and covers the
// default too.
std::optional<NetrcFile::Login> NetrcFile::For(const QString& host, const QString& user) const
{
    const Entry* fallback = nullptr;
    for (const Entry& entry : m_entries) {
        if (!user.isEmpty() && entry.login.user != user)
            continue;
        if (entry.machine.isEmpty()) {
            if (fallback == nullptr)
                fallback = &entry;
            continue;
        }
        if (entry.machine.compare(host, Qt::CaseInsensitive) == 0)
            return entry.login;
    }
    if (fallback != nullptr)
        return fallback->login;
    return std::nullopt;
}

} // namespace Brenvik::Util
