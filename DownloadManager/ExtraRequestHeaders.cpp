/*
 * Keeps a list of extra request headers in which Set, the one way in, admits only names and values
 * it has checked. ApplyTo therefore copies them without checking again. It does not ask
 * IsOriginBound either: a caller whose request goes to another origin has to filter Headers()
 * itself.
 */
#include "DownloadManager/ExtraRequestHeaders.h"

#include <QNetworkRequest>

#include <algorithm>

namespace Brenvik::Util {

namespace {

// An empty name, a space, a colon or a byte beyond ASCII fails.
bool IsToken(const QByteArray& name)
{
    static const QByteArray kSeparators("!#$%&'*+-.^_`|~");
    return !name.isEmpty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || kSeparators.contains(c);
    });
}

} // namespace

bool ExtraRequestHeaders::IsReserved(const QByteArray& name)
{
    // Lower case, as the comparison below needs.
    static const char* const kReserved[] = {
        "user-agent", "if-modified-since", "if-unmodified-since", "if-none-match",  "if-match",          "if-range",
        "range",      "accept-encoding",   "connection",          "content-length", "transfer-encoding", "te",
        "upgrade",
    };
    const QByteArray lower = name.trimmed().toLower();
    return std::any_of(std::begin(kReserved), std::end(kReserved),
                       [&](const char* reserved) { return lower == reserved; });
}

bool ExtraRequestHeaders::IsOriginBound(const QByteArray& name)
{
    return name.compare("Authorization", Qt::CaseInsensitive) == 0 ||
           name.compare("Cookie", Qt::CaseInsensitive) == 0 || name.compare("Host", Qt::CaseInsensitive) == 0;
}

bool ExtraRequestHeaders::Set(const QByteArray& name, const QByteArray& value)
{
    // A CR or LF in the value could end the header's line and start another.
    if (!IsToken(name) || IsReserved(name) || value.contains('\r') || value.contains('\n') || value.contains('\0'))
        return false;
    // Qt drops a header whose value is a null QByteArray: an empty value is sent as one.
    const QByteArray kept = value.isNull() ? QByteArray("") : value;
    // A replaced header keeps its place and first spelling: "Cookie: a", then "cookie: b", leaves
    // "Cookie: b".
    const QByteArray lower = name.toLower();
    const auto same = [&](const Header& header) { return header.first.toLower() == lower; };
    const auto it = std::find_if(m_headers.begin(), m_headers.end(), same);
    if (it != m_headers.end())
        it->second = kept;
    else
        m_headers.append({name, kept});
    return true;
}

void ExtraRequestHeaders::ApplyTo(QNetworkRequest& request) const
{
    // setRawHeader replaces a header the request already has, so of two settings the later wins.
    for (const Header& header : m_headers)
        request.setRawHeader(header.first, header.second);
}

} // namespace Brenvik::Util
