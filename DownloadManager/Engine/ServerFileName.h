#pragma once

#include "DownloadManager/Engine/AnswerHead.h"

#include <QString>
#include <QUrl>


namespace Brenvik::Util {

// The name a download's file is saved under when the host lets the server choose it: the name the
// answer's Content-Disposition offers (`dispositionName`, as the header gave it, empty when none),
// else the last path segment of the URL the answer came from (the last redirection's target), else
// that of the URL asked for. A candidate keeps only what follows its last '/' or '\', loses its
// leading dots and goes through SafeFileName; one that leaves nothing gives way to the next.
// Returns an empty string when none is left. Pure; any thread. Internal to the library.
QString ChooseServerFileName(const QString& dispositionName, const QUrl& answerUrl, const QUrl& requestUrl);

// One candidate alone, cleaned as above.
QString CleanServerFileName(const QString& name);

// ChooseServerFileName for `answer`: its Content-Disposition name, its URL and `requestUrl`, the
// URL the download was asked for.
QString ServerFileNameOf(const AnswerHead& answer, const QUrl& requestUrl);

} // namespace Brenvik::Util
