#include "DownloadsWindow.h"

#include "DownloadManager/DownloadListModel.h"
#include "DownloadManager/DownloadManager.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaEnum>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

using Brenvik::Util::DownloadListModel;
using Brenvik::Util::DownloadRecord;

namespace {

QString Size(qint64 bytes)
{
    return bytes < 0 ? QStringLiteral("?") : QLocale().formattedDataSize(bytes);
}

// Two lines per download: the name with its state, then a progress bar and what it says.
class DownloadDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const auto record = index.data(DownloadListModel::RecordRole).value<DownloadRecord>();
        QStyleOptionViewItem base = option;
        initStyleOption(&base, index);
        base.text.clear();
        QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &base, painter);

        const QRect area = option.rect.adjusted(6, 4, -6, -4);
        const QRect top(area.left(), area.top(), area.width(), area.height() / 2);
        const QRect bottom(area.left(), top.bottom() + 2, area.width(), area.height() / 2 - 2);
        const QString state = QString::fromLatin1(QMetaEnum::fromType<DownloadRecord::State>().valueToKey(record.state));
        painter->drawText(top, Qt::AlignLeft | Qt::AlignVCenter, record.url.fileName());
        painter->drawText(top, Qt::AlignRight | Qt::AlignVCenter, state);

        QStyleOptionProgressBar bar;
        bar.rect = bottom.adjusted(0, 0, -bottom.width() / 2, 0);
        bar.minimum = 0;
        bar.maximum = record.progress() < 0 && !record.isEnded() ? 0 : 1000; // 0..0: busy
        bar.progress = int(qMax(0.0, record.progress()) * 1000);
        bar.textVisible = false;
        bar.state = option.state | QStyle::State_Horizontal;
        QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, painter);

        QString detail = QStringLiteral("%1 of %2").arg(Size(record.bytesReceived), Size(record.bytesTotal));
        if (record.rate > 0)
            detail += QStringLiteral(", %1/s").arg(Size(qint64(record.rate)));
        if (record.state == DownloadRecord::Failed)
            detail = record.reasonMessage();
        else if (record.state == DownloadRecord::Finished)
            detail = record.file;
        const QRect text = bottom.adjusted(bottom.width() / 2 + 8, 0, 0, 0);
        painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                          option.fontMetrics.elidedText(detail, Qt::ElideMiddle, text.width()));
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override
    {
        return QSize(480, option.fontMetrics.height() * 2 + 14);
    }
};

} // namespace

DownloadsWindow::DownloadsWindow(Brenvik::Util::DownloadManager* manager, const QString& saveDir, QWidget* parent)
    : QWidget(parent), m_manager(manager), m_model(new DownloadListModel(manager, this)), m_saveDir(saveDir),
      m_url(new QLineEdit), m_list(new QListView), m_status(new QLabel)
{
    setWindowTitle(tr("Downloads"));
    m_url->setObjectName("url");
    m_url->setPlaceholderText(tr("https://example.org/file.zip"));
    m_list->setModel(m_model);
    m_list->setItemDelegate(new DownloadDelegate(m_list));

    auto* add = new QPushButton(tr("Download"));
    auto* pause = new QPushButton(tr("Pause"));
    auto* resume = new QPushButton(tr("Resume"));
    auto* cancel = new QPushButton(tr("Cancel"));
    auto* clear = new QPushButton(tr("Clear finished"));
    pause->setObjectName("pause");
    resume->setObjectName("resume");
    cancel->setObjectName("cancel");
    clear->setObjectName("clearFinished");

    auto* entry = new QHBoxLayout;
    entry->addWidget(m_url);
    entry->addWidget(add);
    auto* controls = new QHBoxLayout;
    controls->addWidget(pause);
    controls->addWidget(resume);
    controls->addWidget(cancel);
    controls->addWidget(clear);
    controls->addWidget(m_status, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(entry);
    layout->addWidget(m_list);
    layout->addLayout(controls);
    resize(640, 360);

    connect(add, &QPushButton::clicked, this, [this] {
        Add(m_url->text());
        m_url->clear();
    });
    connect(m_url, &QLineEdit::returnPressed, add, &QPushButton::click);
    connect(pause, &QPushButton::clicked, this, [this] {
        if (!m_manager->RequestPause(SelectedUrl()))
            m_status->setText(tr("This download cannot pause."));
    });
    connect(resume, &QPushButton::clicked, this, [this] { m_manager->Resume(SelectedUrl()); });
    connect(cancel, &QPushButton::clicked, this, [this] { m_manager->Cancel(SelectedUrl()); });
    // The files stay where they were saved; only the rows go.
    connect(clear, &QPushButton::clicked, m_manager, &Brenvik::Util::DownloadManager::ClearFinished);
}

void DownloadsWindow::Add(const QString& url)
{
    const QUrl parsed = QUrl::fromUserInput(url.trimmed());
    if (!parsed.isValid())
        return;
    m_status->clear();
    m_manager->DownloadTo(parsed, m_saveDir);
}

QUrl DownloadsWindow::SelectedUrl() const
{
    return m_model->urlAt(m_list->currentIndex().row());
}
