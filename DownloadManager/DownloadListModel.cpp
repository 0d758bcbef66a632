/*
 * Mirrors a manager's records as list rows. The constructor takes a snapshot and then follows the
 * manager's two signals, which append, overwrite or remove one row at a time. The rows and the
 * URL-to-row hash describe the same list and must change together: for each row r, the hash maps
 * that row's URL to r. Reads by views go through data, while the look-up methods serve callers
 * that hold a row or a URL.
 */
#include "DownloadManager/DownloadListModel.h"

#include "DownloadManager/DownloadManager.h"

namespace Brenvik::Util {

DownloadListModel::DownloadListModel(DownloadManager* manager, QObject* parent)
    : QAbstractListModel(parent), m_manager(manager)
{
    // Without a manager the model stays empty for good, as nothing is connected.
    if (!manager)
        return;
    for (const DownloadRecord& record : manager->Records()) {
        m_rowOfUrl.insert(record.url, int(m_rows.size()));
        m_rows.append(record);
    }
    // Connected after the snapshot; both happen on the manager's thread with no return to the
    // event loop between them, so no change slips through.
    connect(manager, &DownloadManager::RecordChanged, this, &DownloadListModel::OnRecordChanged);
    connect(manager, &DownloadManager::RecordForgotten, this, &DownloadListModel::OnRecordForgotten);
}

int DownloadListModel::rowCount(const QModelIndex& parent) const
{
    // A list has no children, so a valid parent has to report 0 rows; otherwise tree-aware views
    // would see the list repeated under each item.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant DownloadListModel::data(const QModelIndex& index, int role) const
{
    // Refuses indexes that are invalid, out of range, from another model or below a parent, which
    // the unchecked row access after it relies on.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return QVariant();
    const DownloadRecord& record = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole: return record.url.toDisplayString();
    case IdRole: return record.id;
    case UrlRole: return record.url;
    // fromValue keeps the enum's own type in the variant rather than a plain int.
    case StateRole: return QVariant::fromValue(record.state);
    case BytesReceivedRole: return record.bytesReceived;
    case BytesTotalRole: return record.bytesTotal;
    case ProgressRole: return record.progress();
    case RateRole: return record.rate;
    case TimeRemainingRole: return record.timeRemaining;
    case NextAttemptAtRole: return record.nextAttemptAt;
    case AttemptsRole: return record.attempts;
    case ResumedFromRole: return record.resumedFrom;
    case ServerModifiedRole: return record.serverModified;
    case FromCacheRole: return record.fromCache;
    case CanPauseRole: return record.canPause;
    case FileRole: return record.file;
    case ReasonRole: return record.reasonMessage();
    case ReasonCategoryRole: return record.reasonCategory();
    case HttpStatusRole: return record.httpStatus();
    case RecordRole: return QVariant::fromValue(record);
    default: return QVariant();
    }
}

QHash<int, QByteArray> DownloadListModel::roleNames() const
{
    // Starting from the base names keeps the standard ones, such as `display`, available to QML. A
    // role added to the enum needs an entry here and a case in data.
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(IdRole, "id");
    names.insert(UrlRole, "url");
    names.insert(StateRole, "state");
    names.insert(BytesReceivedRole, "bytesReceived");
    names.insert(BytesTotalRole, "bytesTotal");
    names.insert(ProgressRole, "progress");
    names.insert(RateRole, "rate");
    names.insert(TimeRemainingRole, "timeRemaining");
    names.insert(NextAttemptAtRole, "nextAttemptAt");
    names.insert(AttemptsRole, "attempts");
    names.insert(ResumedFromRole, "resumedFrom");
    names.insert(ServerModifiedRole, "serverModified");
    names.insert(FromCacheRole, "fromCache");
    names.insert(CanPauseRole, "canPause");
    names.insert(FileRole, "file");
    names.insert(ReasonRole, "reason");
    names.insert(ReasonCategoryRole, "reasonCategory");
    names.insert(HttpStatusRole, "httpStatus");
    names.insert(RecordRole, "record");
    return names;
}

DownloadRecord DownloadListModel::recordAt(int row) const
{
    // A row out of range gives a default record, so callers need no check of their own, and urlAt
    // inherits this.
    return row >= 0 && row < m_rows.size() ? m_rows.at(row) : DownloadRecord();
}

QUrl DownloadListModel::urlAt(int row) const
{
    return recordAt(row).url;
}

int DownloadListModel::rowOf(const QUrl& url) const
{
    return m_rowOfUrl.value(url, -1);
}

void DownloadListModel::OnRecordChanged(const DownloadRecord& record)
{
    const auto it = m_rowOfUrl.constFind(record.url);
    // A URL seen for the first time goes to the end, so existing row numbers stay valid.
    if (it == m_rowOfUrl.constEnd()) {
        const int row = int(m_rows.size());
        // Qt requires this call before the data changes and endInsertRows after it; attached views
        // and proxies would otherwise lose track of the rows.
        beginInsertRows(QModelIndex(), row, row);
        m_rows.append(record);
        m_rowOfUrl.insert(record.url, row);
        endInsertRows();
        return;
    }
    const int row = it.value();
    // A restarted URL lands here too, so its new record replaces the old one in place.
    m_rows[row] = record;
    const QModelIndex changed = index(row);
    // Without a list of roles the signal means that all of them may have changed.
    emit dataChanged(changed, changed);
}

void DownloadListModel::OnRecordForgotten(const QUrl& url)
{
    const int row = m_rowOfUrl.value(url, -1);
    // A record can be forgotten whose URL never got a row here.
    if (row < 0)
        return;
    beginRemoveRows(QModelIndex(), row, row);
    m_rows.remove(row);
    m_rowOfUrl.remove(url);
    // Rows after the gap move up by one and their hash entries must follow. With A, B, C at 0, 1,
    // 2, forgetting B leaves C at 1. This happens before endRemoveRows, so that slots run by it
    // already find correct rows through rowOf.
    for (int later = row; later < int(m_rows.size()); ++later)
        m_rowOfUrl[m_rows.at(later).url] = later;
    endRemoveRows();
}

} // namespace Brenvik::Util
