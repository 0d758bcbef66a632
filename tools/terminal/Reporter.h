#pragma once

#include "tools/terminal/ProgressPrinter.h"
#include "tools/run/UrlOutcome.h"

#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <cstdio>

class QJsonObject;

namespace Brenvik::Util {
struct UrlRemoteMetadata;
}

namespace Brenvik::Fetch {

// Everything the program tells the person or the script that runs it: the progress block and the
// line each download leaves on standard error, one JSON object per URL on standard output with
// --json, and with --quiet only failures on standard error. Downloads and --head print through it.
// Used on the main thread only.
class Reporter {
public:
    // `terminal`: `err` is a terminal, so the progress block is redrawn in place. `out` takes the
    // JSON and --head lines, `err` the rest; neither is owned.
    Reporter(bool quiet, bool json, bool terminal, std::FILE* out = stdout, std::FILE* err = stderr);

    void Added(const QUrl& url, const QString& name);
    void Progress(const QUrl& url, qint64 bytes, double fraction, qint64 nowMs);
    void Render(qint64 nowMs);
    // As ProgressPrinter::SetState; nothing with --quiet.
    void State(const QUrl& url, const QString& state, const QString& key = {});
    void Ended(const UrlOutcome& outcome);
    // Every URL has ended: the last lines and, on a terminal, the summary.
    void RunEnded(qint64 nowMs);
    void HeadAnswered(const QUrl& url, const Brenvik::Util::UrlRemoteMetadata& metadata);
    // A line about the run as a whole on standard error, "brenvik-fetch: " first; none with --quiet.
    void Notice(const QString& text);

    // The line a download leaves: "NAME  SIZE  done -> FILE (notes)", "NAME  failed: WHY (URL)"...
    static QString LineText(const UrlOutcome& outcome, qint64 size);

private:
    void WriteJson(const QJsonObject& object);
    void WriteLine(const QByteArray& line);

    std::FILE* const m_out;
    std::FILE* const m_err;
    const bool m_quiet;
    const bool m_json;
    ProgressPrinter m_printer;
};

} // namespace Brenvik::Fetch
