#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;
class QListView;

namespace Brenvik::Util {
class DownloadListModel;
class DownloadManager;
} // namespace Brenvik::Util

// A "Downloads" window over one manager: a URL field, a row per download, and buttons that act
// on the selected row. Everything it shows comes from the manager's records through the model.
class DownloadsWindow : public QWidget {
    Q_OBJECT

public:
    DownloadsWindow(Brenvik::Util::DownloadManager* manager, const QString& saveDir, QWidget* parent = nullptr);

    void Add(const QString& url);
    QListView* List() const { return m_list; }

private:
    QUrl SelectedUrl() const;

    Brenvik::Util::DownloadManager* m_manager;
    Brenvik::Util::DownloadListModel* m_model;
    QString m_saveDir;
    QLineEdit* m_url;
    QListView* m_list;
    QLabel* m_status;
};
