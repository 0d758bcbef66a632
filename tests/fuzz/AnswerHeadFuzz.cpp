// A head as a transport hands it over line by line, through the rules read from it: what the
// server's headers name the file is safe, a refusal is worded, and nothing it says breaks them.
#include "DownloadManager/Engine/AnswerHead.h"
#include "DownloadManager/Engine/RedirectFollower.h"
#include "DownloadManager/Engine/ReplyInfo.h"
#include "tests/fuzz/FuzzCheck.h"

using namespace Brenvik::Util;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), int(size));
    AnswerHead head;
    head.url = QUrl(QStringLiteral("http://127.0.0.1/dir/file.bin"));
    head.requestUrl = head.url;
    for (const QByteArray& line : input.split('\n')) {
        if (!head.TakeLine(line + '\n'))
            break;
    }
    for (const AnswerHead::Header& header : head.headers) {
        FUZZ_CHECK(!header.first.isEmpty() && !header.first.contains(':'), QString::fromLatin1(input));
        FUZZ_CHECK(head.Has(header.first), QString::fromLatin1(input));
    }
    ReplyInfo::RefusedAnswer(head);
    ReplyInfo::ShortBodyError(head, 10);
    const AttemptResult answer = ReplyInfo::Describe(head, head.url);
    const QString& name = answer.serverFileName;
    FUZZ_CHECK(!name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.startsWith(QLatin1Char('.')),
               QString::fromLatin1(input));
    if (RedirectFollower::IsRedirect(head)) {
        RedirectFollower follower;
        follower.Reset(head.url);
        const RedirectFollower::Hop hop = follower.Follow(head);
        FUZZ_CHECK(hop.refusal || hop.target.isValid(), QString::fromLatin1(input));
    }
    return 0;
}
