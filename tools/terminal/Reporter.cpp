/*
 * Routes what happens in a run to one of two streams: progress, states and notices go to the
 * printer on the error stream, while JSON objects and head answers go to the output stream. With
 * quiet set the printer is given nothing, so no block exists and output lines are written
 * directly; otherwise they pass through the printer, which lifts its block out of the way. An
 * ended download can produce both a JSON object and a printer line, as the two flags are tested
 * separately. The end of the run comes once, after the last download ended, because the printer's
 * summary expects that.
 */
#include "tools/terminal/Reporter.h"

#include "DownloadManager/GetUrlRemoteMetadata.h"
#include "tools/terminal/FailureText.h"
#include "tools/terminal/SecretScrubber.h"
#include "tools/terminal/TextWidth.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace Brenvik::Fetch {

using Brenvik::Util::DownloadReason;

namespace {

// ISO 8601 in UTC; past year 9999, where Qt writes nothing, in the expanded form ("+10000-01-01T...").
QString IsoDate(const QDateTime& time)
{
    // Converted before the year is tested, since the zone shift can change it: 9999-12-31 23:30 at
    // UTC-2 is 10000-01-01 01:30 in UTC and needs the expanded form.
    const QDateTime utc = time.toUTC();
    const QDate date = utc.date();
    if (date.year() >= 0 && date.year() <= 9999)
        return utc.toString(Qt::ISODate);
    // The sign is a field of its own, hence the absolute year padded to five digits: year -44
    // gives "-00044".
    return QStringLiteral("%1%2-%3-%4T%5Z")
        .arg(date.year() < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(std::abs(date.year()), 5, 10, QLatin1Char('0'))
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'))
        .arg(utc.time().toString(QStringLiteral("HH:mm:ss")));
}

} // namespace

Reporter::Reporter(bool quiet, bool json, bool terminal, std::FILE* out, std::FILE* err)
    : m_out(out), m_err(err), m_quiet(quiet), m_json(json), m_printer(err, terminal)
{}

void Reporter::Added(const QUrl& url, const QString& name)
{
    if (!m_quiet)
        m_printer.Add(url, name);
}

void Reporter::Progress(const QUrl& url, qint64 bytes, double fraction, qint64 nowMs)
{
    if (!m_quiet)
        m_printer.Update(url, bytes, fraction, nowMs);
}

void Reporter::State(const QUrl& url, const QString& state, const QString& key)
{
    if (!m_quiet)
        m_printer.SetState(url, state, key);
}

void Reporter::Render(qint64 nowMs)
{
    if (!m_quiet)
        m_printer.Render(nowMs);
}

void Reporter::Ended(const UrlOutcome& outcome)
{
    using Status = UrlOutcome::Status;
    // Independent of quiet: with both flags set, a failure gives a JSON object on the output
    // stream and a plain line on the error stream.
    if (m_json) {
        QJsonObject line;
        line.insert(QStringLiteral("url"), SecretScrubber::Url(outcome.url));
        line.insert(QStringLiteral("status"), QLatin1String(UrlOutcome::StatusWord(outcome)));
        line.insert(QStringLiteral("finishCode"), outcome.finishCode);
        line.insert(QStringLiteral("file"),
                    outcome.file.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(outcome.file));
        // Stored as a double, which holds whole numbers exactly up to 2^53.
        line.insert(QStringLiteral("mtime"), static_cast<double>(outcome.mtime));
        line.insert(QStringLiteral("fromCache"), outcome.fromCache);
        const int httpStatus = outcome.reason.httpStatus;
        line.insert(QStringLiteral("httpStatus"),
                    httpStatus > 0 ? QJsonValue(httpStatus) : QJsonValue(QJsonValue::Null));
        QJsonValue error(QJsonValue::Null);
        // A cancelled download also gets an error object; only an Ok one leaves the field null.
        if (outcome.status != Status::Ok) {
            QJsonObject object;
            object.insert(QStringLiteral("category"),
                          QLatin1String(DownloadReason::CategoryName(outcome.reason.category)));
            object.insert(QStringLiteral("message"), FailureText(outcome.reason));
            error = object;
        }
        line.insert(QStringLiteral("error"), error);
        line.insert(QStringLiteral("attempts"), outcome.attempts);
        line.insert(QStringLiteral("resumedFrom"), static_cast<double>(outcome.resumedFrom));
        WriteJson(line);
    }
    if (!m_quiet) {
        const bool toStdout = outcome.file == QLatin1String("-");
        // With "-" there is no file to measure, so the outcome's own count is used. QFileInfo
        // gives 0 for a file that does not exist.
        const qint64 size = toStdout ? outcome.size : QFileInfo(outcome.file).size();
        const QString text = LineText(outcome, size);
        const ProgressPrinter::Ending ending = outcome.status == Status::Ok ? ProgressPrinter::Ending::Ok
                                               : outcome.status == Status::Cancelled
                                                   ? ProgressPrinter::Ending::Cancelled
                                                   : ProgressPrinter::Ending::Failed;
        // Unless the download is Ok, -1 keeps the byte count of the last update, which the size on
        // disk (0 for a missing file) would otherwise replace.
        m_printer.Finish(outcome.url, text, ending, outcome.status == Status::Ok ? size : -1);
    } else if (outcome.status != Status::Ok && outcome.status != Status::Cancelled) {
        // The reason may quote a server's header: no control character reaches the terminal.
        std::fprintf(m_err, "brenvik-fetch: %s: %s\n", SecretScrubber::Url(outcome.url).toLocal8Bit().constData(),
                     TextWidth::Printable(FailureText(outcome.reason)).toLocal8Bit().constData());
    }
}

QString Reporter::LineText(const UrlOutcome& outcome, qint64 size)
{
    using Status = UrlOutcome::Status;
    // Names and encoded URLs can hold '%' followed by digits, so the values below go into one
    // multi-argument arg() call, which does not scan inserted text for markers.
    const QString url = SecretScrubber::Url(outcome.url);
    if (outcome.status == Status::Cancelled) {
        return outcome.continuable
                   ? QStringLiteral("%1  interrupted: run the same command to continue (%2)").arg(outcome.name, url)
                   : QStringLiteral("%1  interrupted (%2)").arg(outcome.name, url);
    }
    if (outcome.status != Status::Ok)
        return QStringLiteral("%1  failed: %2 (%3)").arg(outcome.name, FailureText(outcome.reason), url);
    const QString bytes = ProgressPrinter::FormatBytes(double(std::max<qint64>(0, size)));
    // Returns before the notes are gathered, so a kept file's line carries none of them.
    if (outcome.kept)
        return QStringLiteral("%1  %2  not modified, kept %3").arg(outcome.name, bytes, outcome.file);
    QStringList notes;
    if (outcome.fromCache)
        notes << QStringLiteral("from cache");
    if (outcome.resumedFrom > 0)
        notes << QStringLiteral("resumed at %1").arg(ProgressPrinter::FormatBytes(double(outcome.resumedFrom)));
    if (!outcome.note.isEmpty())
        notes << outcome.note;
    QString text = QStringLiteral("%1  %2  done -> %3")
                       .arg(outcome.name, bytes,
                            outcome.file == QLatin1String("-") ? QStringLiteral("standard output") : outcome.file);
    for (const QString& note : notes)
        text += QStringLiteral(" (%1)").arg(note);
    return text;
}

void Reporter::RunEnded(qint64 nowMs)
{
    if (!m_quiet)
        m_printer.WriteSummary(nowMs);
}

void Reporter::HeadAnswered(const QUrl& url, const Brenvik::Util::UrlRemoteMetadata& metadata)
{
    const bool known = metadata.lastModified.isValid();
    const QString lastModified = known ? IsoDate(metadata.lastModified) : QString();
    // The phrase is inserted last, so a '%1' in it stays as it is. With an empty phrase, "404 " is
    // trimmed to "404". Below 400 the text stays empty, which both output forms show as no error.
    const int status = metadata.httpStatus;
    // The phrase is the server's: printable, and short enough for a line.
    const QString statusText =
        status >= 400
            ? TextWidth::Printable(QStringLiteral("%1 %2").arg(status).arg(metadata.reasonPhrase.left(200))).trimmed()
            : QString();
    if (m_json) {
        QJsonObject object;
        object.insert(QStringLiteral("url"), SecretScrubber::Url(url));
        object.insert(QStringLiteral("lastModified"), known ? QJsonValue(lastModified) : QJsonValue(QJsonValue::Null));
        object.insert(QStringLiteral("size"), static_cast<double>(metadata.size));
        object.insert(QStringLiteral("httpStatus"), status > 0 ? QJsonValue(status) : QJsonValue(QJsonValue::Null));
        object.insert(QStringLiteral("error"), statusText.isEmpty() ? QJsonValue(QJsonValue::Null) : statusText);
        WriteJson(object);
        return;
    }
    // An ISO date such as 2024-01-01T00:00:00Z fills exactly 20 columns, and "-" is padded to
    // match. URL and status text share one arg() call: were the status inserted afterwards, the
    // "%2" in a URL's "%2F" would be the lowest marker and be replaced instead of %4.
    WriteLine(
        QStringLiteral("%1  %2  %3%4")
            .arg(known ? lastModified : QStringLiteral("-"), -20)
            .arg(metadata.size, 12)
            .arg(SecretScrubber::Url(url), statusText.isEmpty() ? QString() : QStringLiteral("  (%1)").arg(statusText))
            .toLocal8Bit() +
        '\n');
}

void Reporter::Notice(const QString& text)
{
    // Printable turns line breaks into '?' too, so only the text goes through it and the closing
    // newline comes from the format.
    if (!m_quiet)
        m_printer.WriteAbove(m_err,
                             QStringLiteral("brenvik-fetch: %1\n").arg(TextWidth::Printable(text)).toLocal8Bit());
}

void Reporter::WriteJson(const QJsonObject& object)
{
    // Compact form has no line breaks of its own, so a reader can take each line as one whole
    // object.
    WriteLine(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
}

void Reporter::WriteLine(const QByteArray& line)
{
    if (m_quiet) {
        // Flushed per line so that a script reading a pipe gets each result when it is written,
        // not when the buffer fills.
        std::fwrite(line.constData(), 1, size_t(line.size()), m_out);
        std::fflush(m_out);
    } else {
        // Standard output may be the terminal the progress block is drawn on.
        m_printer.WriteAbove(m_out, line);
    }
}

} // namespace Brenvik::Fetch
