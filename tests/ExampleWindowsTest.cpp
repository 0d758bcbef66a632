// The two example windows driven as a user would, against a loopback server: three downloads
// (chunked, missing, large), bytes seen while the chunked one runs, the large one paused and
// resumed with a range request, one cancelled, and the missing one's reason read on its row.
// Runs under QT_QPA_PLATFORM=offscreen. With BRENVIK_SCREENSHOT set, the Widgets window is saved
// there mid-download.
#include "DownloadManager/CreateResumableDownloader.h"
#include "DownloadManager/DownloadListModel.h"
#include "DownloadManager/DownloadManager.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/Wait.h"

#ifdef BRENVIK_WIDGETS_EXAMPLE
#include "DownloadsWindow.h"

#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#endif
#ifdef BRENVIK_QML_MAIN
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#endif

#include <QFileInfo>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using Brenvik::Test::HttpResponse;
using Brenvik::Util::DownloadListModel;
using Brenvik::Util::DownloadManager;
using Brenvik::Util::DownloadRecord;

// The loopback server of both windows, and the manager the examples set up.
class ExampleWindowsTest : public testing::Test {
protected:
    // Three paths are used, but just two are registered. "/missing.bin" is left out on purpose,
    // since the tests expect the server's 404 for it.
    void SetUp() override
    {
        // 200 KiB in pieces of 4096 bytes makes 50 pieces, and at 40 ms apiece the body takes
        // about two seconds. That leaves time to see the download in the Receiving state and to
        // cancel it before it ends.
        HttpResponse chunked = HttpResponse::Ok(std::string(200 * 1024, 'c'));
        chunked.chunked = true;
        chunked.pieceSize = 4096;
        chunked.pieceDelay = std::chrono::milliseconds(40);
        server.On("/chunked.bin", chunked);
        // A function rather than a fixed response, because the answer depends on the request's
        // Range header. 3 MiB in 16 KiB pieces makes 192 pieces of 10 ms, so the download is still
        // running when it is paused.
        server.On("/large.bin", [this](const Brenvik::Test::HttpRequest& request) {
            HttpResponse response = Brenvik::Test::RangeResponse(request, large, {{"ETag", "\"v1\""}});
            response.pieceSize = 16 * 1024;
            response.pieceDelay = std::chrono::milliseconds(10);
            return response;
        });
        // Pause and resume by range need the resumable downloader, so this must be set before the
        // first download is added.
        manager.SetCustomCreateDownloader([](auto* observer, const auto& checker) {
            return Brenvik::Util::CreateResumableDownloader(observer, checker);
        });
    }

    // Returns a copy as of the call, so a wait has to call it again on each poll instead of
    // holding on to one record.
    DownloadRecord RecordOf(const std::string& path) { return manager.Record(QUrl(server.Url(path))); }
    bool RangeAsked()
    {
        for (const auto& request : server.Requests("/large.bin")) {
            if (request.HasHeader("Range"))
                return true;
        }
        return false;
    }

    // Declared before the server because the "/large.bin" handler reads it through this. Members
    // are destroyed in reverse order, so the manager goes before the server, and the server before
    // this body.
    const std::string large = std::string(3 * 1024 * 1024, 'L');
    Brenvik::Test::TestHttpServer server;
    // The nulls stand where a connection checker and a customization manager can be passed; the
    // tests here run without either.
    DownloadManager manager{nullptr, nullptr};
    QTemporaryDir saveDir;
};

#ifdef BRENVIK_WIDGETS_EXAMPLE
TEST_F(ExampleWindowsTest, WidgetsWindow)
{
    DownloadsWindow window(&manager, saveDir.path());
    window.show();
    // Controls are looked up by object name, so "url", "pause", "resume", "cancel" and
    // "clearFinished" must keep their names in the window.
    auto* url = window.findChild<QLineEdit*>("url");
    ASSERT_NE(url, nullptr);
    for (const char* path : {"/chunked.bin", "/missing.bin", "/large.bin"}) {
        url->setText(server.Url(path));
        // Emitting the signal stands in for the Enter key. The row count is asserted below without
        // a wait, so the window has to add the row while the signal is handled.
        emit url->returnPressed();
    }
    QListView* list = window.List();
    // Rows follow the order of adding: 0 is chunked, 1 is missing, 2 is large. The indexes used
    // below depend on that, and on no row being removed before clearFinished.
    ASSERT_EQ(list->model()->rowCount(), 3);

    // As the row shows it, which may follow the record by a quarter second.
    const QModelIndex chunkedRow = list->model()->index(0, 0);
    ASSERT_TRUE(Brenvik::Test::WaitFor([&] {
        return chunkedRow.data(DownloadListModel::StateRole).value<DownloadRecord::State>() == DownloadRecord::Receiving
               && chunkedRow.data(DownloadListModel::BytesReceivedRole).toLongLong() > 0;
    })) << "no byte progress on the chunked download's row";
    if (const QByteArray shot = qgetenv("BRENVIK_SCREENSHOT"); !shot.isEmpty()) {
        // The result is not asserted: if no byte of the large file arrives in time, the picture is
        // still taken.
        Brenvik::Test::WaitFor([&] { return RecordOf("/large.bin").bytesReceived > 0; });
        EXPECT_TRUE(window.grab().save(QString::fromLocal8Bit(shot)));
    }

    // The buttons act on the list's current row, so the row has to be selected before the click.
    list->setCurrentIndex(list->model()->index(2, 0));
    window.findChild<QPushButton*>("pause")->click();
    // Checked straight after the click with no events processed in between, so pausing must take
    // effect within the click. The record is read because the row may lag behind it.
    EXPECT_EQ(RecordOf("/large.bin").state, DownloadRecord::Paused);
    window.findChild<QPushButton*>("resume")->click();

    list->setCurrentIndex(chunkedRow);
    window.findChild<QPushButton*>("cancel")->click();
    EXPECT_EQ(chunkedRow.data(DownloadListModel::StateRole).value<DownloadRecord::State>(), DownloadRecord::Cancelled);

    // Waits for an end of whatever kind and checks the state afterwards, so a failed download is
    // reported at once and not as a timeout.
    ASSERT_TRUE(Brenvik::Test::WaitFor([&] { return RecordOf("/large.bin").isEnded(); }));
    // This copy keeps the file path for the last check, after the rows have been cleared.
    const DownloadRecord done = RecordOf("/large.bin");
    EXPECT_EQ(done.state, DownloadRecord::Finished);
    // The count must be the full 3145728 bytes, so the bytes from before the pause are included
    // after the resume.
    EXPECT_EQ(done.bytesReceived, qint64(large.size()));
    EXPECT_TRUE(done.file.startsWith(saveDir.path())) << done.file.toStdString();
    EXPECT_TRUE(RangeAsked()) << "the resumed download asked for the whole file again";

    const QModelIndex missingRow = list->model()->index(1, 0);
    ASSERT_TRUE(Brenvik::Test::WaitFor([&] { return RecordOf("/missing.bin").isEnded(); }));
    EXPECT_EQ(missingRow.data(DownloadListModel::HttpStatusRole).toInt(), 404);
    EXPECT_TRUE(missingRow.data(DownloadListModel::ReasonRole).toString().contains("404"))
        << missingRow.data(DownloadListModel::ReasonRole).toString().toStdString();

    // All three have ended: the rows go, the saved file stays.
    window.findChild<QPushButton*>("clearFinished")->click();
    EXPECT_EQ(list->model()->rowCount(), 0);
    EXPECT_TRUE(QFileInfo::exists(done.file));
}
#endif

#ifdef BRENVIK_QML_MAIN
TEST_F(ExampleWindowsTest, QmlWindow)
{
    // Declared before the engine, so the engine and the items bound to the model are destroyed
    // first.
    DownloadListModel model(&manager);
    QQmlApplicationEngine engine;
    // Context properties are set before load, because the QML looks these names up while it is
    // being created.
    engine.rootContext()->setContextProperty("downloads", &manager);
    engine.rootContext()->setContextProperty("downloadModel", &model);
    engine.rootContext()->setContextProperty("saveDir", saveDir.path());
    engine.load(QUrl::fromLocalFile(QStringLiteral(BRENVIK_QML_MAIN)));
    // load returns nothing; a QML file that fails to load shows up as an empty list of root
    // objects.
    ASSERT_FALSE(engine.rootObjects().isEmpty()) << "the QML did not load";
    QObject* root = engine.rootObjects().first();
    for (const char* path : {"/chunked.bin", "/missing.bin", "/large.bin"})
        ASSERT_TRUE(QMetaObject::invokeMethod(root, "add", Q_ARG(QVariant, server.Url(path))));
    ASSERT_EQ(model.rowCount(), 3);

    ASSERT_TRUE(Brenvik::Test::WaitFor([&] {
        const QModelIndex row = model.index(0);
        return row.data(DownloadListModel::StateRole).value<DownloadRecord::State>() == DownloadRecord::Receiving
               && row.data(DownloadListModel::BytesReceivedRole).toLongLong() > 0;
    })) << "no byte progress on the chunked download's row";

    // A QML function with untyped parameters takes QVariant arguments, hence the type in Q_ARG.
    // invokeMethod returns false when no such function exists.
    ASSERT_TRUE(QMetaObject::invokeMethod(root, "pauseRow", Q_ARG(QVariant, 2)));
    EXPECT_EQ(RecordOf("/large.bin").state, DownloadRecord::Paused);
    ASSERT_TRUE(QMetaObject::invokeMethod(root, "resumeRow", Q_ARG(QVariant, 2)));
    ASSERT_TRUE(QMetaObject::invokeMethod(root, "cancelRow", Q_ARG(QVariant, 0)));
    EXPECT_EQ(RecordOf("/chunked.bin").state, DownloadRecord::Cancelled);

    ASSERT_TRUE(Brenvik::Test::WaitFor([&] { return RecordOf("/large.bin").isEnded(); }));
    EXPECT_EQ(RecordOf("/large.bin").state, DownloadRecord::Finished);
    EXPECT_TRUE(RangeAsked()) << "the resumed download asked for the whole file again";

    // The missing one's reason, as its row shows it.
    ASSERT_TRUE(Brenvik::Test::WaitFor([&] { return RecordOf("/missing.bin").isEnded(); }));
    auto* list = root->findChild<QQuickItem*>("list");
    ASSERT_NE(list, nullptr);
    QQuickItem* row = nullptr;
    // Asks the list for the item drawn for row 1, to check the text on screen and not the model's
    // data. The item is null if the view has not created it.
    QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, 1));
    ASSERT_NE(row, nullptr);
    QObject* detail = row->findChild<QObject*>("detail");
    ASSERT_NE(detail, nullptr);
    // The label is polled because its text can change later than the record that was waited for
    // above.
    ASSERT_TRUE(Brenvik::Test::WaitFor([&] { return detail->property("text").toString().contains("404"); }))
        << detail->property("text").toString().toStdString();
}

// The scene graph hands its textures to deleteLater when the window goes; let them go before the
// leak check at exit.
class DrainAtExit : public testing::Environment {
public:
    void TearDown() override
    {
        // Deferred deletes are sent by type because processEvents may leave them pending outside a
        // running event loop. The rounds repeat since deleting one object can post the deletion of
        // another.
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
    }
};
// The variable exists so that registration happens during static initialization, before main runs
// the tests. googletest takes ownership of the object, and its TearDown runs inside RUN_ALL_TESTS,
// while the application still exists.
const testing::Environment* const drainAtExit = testing::AddGlobalTestEnvironment(new DrainAtExit);
#endif

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    google::InitGoogleLogging(argv[0]);
    FLAGS_stderrthreshold = google::GLOG_FATAL;
    for (google::LogSeverity severity = google::GLOG_INFO; severity < google::NUM_SEVERITIES; ++severity)
        google::SetLogDestination(severity, "");
    // The platform is chosen when the application object is built, so this must come first. A
    // value already in the environment is kept, which allows a run on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#ifdef BRENVIK_WIDGETS_EXAMPLE
    // Widgets need a QApplication. It is also a QGuiApplication, so the QML test can run under it
    // in a build that has both.
    QApplication app(argc, argv);
#else
    QGuiApplication app(argc, argv);
#endif
    return RUN_ALL_TESTS();
}
