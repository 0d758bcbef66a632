#pragma once

#include "DownloadManager/DownloadRecord.h"
#include "DownloadManager/Export.h"

#include <QAbstractListModel>
#include <QHash>
#include <QPointer>
#include <QUrl>
#include <QVector>

namespace Brenvik::Util {

class DownloadManager;

// The downloads of one manager as a list: one row per URL, in the order of its first download, a
// role per record field (the role names are the record's property names, e.g. "bytesReceived").
// A row appears with the URL's first RecordChanged and changes with every later one; a restart of
// the URL reuses its row, and DownloadManager::Forget removes it. Lives on the manager's thread; the manager must outlive it or be
// destroyed with it as its parent.
class BRENVIK_DM_EXPORT DownloadListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        UrlRole,
        StateRole,
        BytesReceivedRole,
        BytesTotalRole,
        ProgressRole, // 0 to 1; -1 while unknown
        RateRole,
        TimeRemainingRole,
        NextAttemptAtRole,
        AttemptsRole,
        ResumedFromRole,
        ServerModifiedRole,
        FromCacheRole,
        CanPauseRole,
        FileRole,
        ReasonRole,
        ReasonCategoryRole,
        HttpStatusRole,
        RecordRole, // the whole DownloadRecord
    };
    Q_ENUM(Role)

    explicit DownloadListModel(DownloadManager* manager, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    // Qt::DisplayRole gives the URL as text.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    Q_INVOKABLE Brenvik::Util::DownloadRecord recordAt(int row) const;
    Q_INVOKABLE QUrl urlAt(int row) const;
    // The row of `url`; -1 when it has none.
    Q_INVOKABLE int rowOf(const QUrl& url) const;

private:
    void OnRecordChanged(const DownloadRecord& record);
    void OnRecordForgotten(const QUrl& url);

    QPointer<DownloadManager> m_manager;
    QVector<DownloadRecord> m_rows;
    QHash<QUrl, int> m_rowOfUrl;
};

} // namespace Brenvik::Util
