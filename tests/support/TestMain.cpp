// Test runner shared by every test program: a QCoreApplication on the main thread (the thread of
// every manager and downloader under test), glog set up to keep stderr quiet, and GoogleTest.
#include <QCoreApplication>

#include <glog/logging.h>
#include <gmock/gmock.h>

int main(int argc, char** argv)
{
    testing::InitGoogleMock(&argc, argv);
    google::InitGoogleLogging(argv[0]);
    FLAGS_logtostderr = false;
    FLAGS_alsologtostderr = false;
    FLAGS_stderrthreshold = google::GLOG_FATAL;
    FLAGS_logtostdout = false;
    // Tests read log lines through LogCapture; an empty destination writes no log files.
    for (google::LogSeverity severity = google::GLOG_INFO; severity < google::NUM_SEVERITIES; ++severity)
        google::SetLogDestination(severity, "");
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
