// Runs the embedding example that README.md shows (built from the README's own text) against a
// loopback server: the documentation's program must compile, download and report as it says.
#include "tests/support/FetchSandbox.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/Wait.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using Brenvik::Test::HttpResponse;
using Brenvik::Test::kWaitMs;
using Brenvik::Test::TestHttpServer;

class ReadmeExampleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_work.isValid());
        ASSERT_TRUE(m_tmp.isValid());
    }

    // Runs the example to its end with url as its argument. A process that does not start within
    // kWaitMs gives back a default FetchRun at once; otherwise Collect gathers the exit code and
    // both output streams that the tests read.
    Brenvik::Test::FetchRun Run(const QString& url)
    {
        QProcess process;
        // Starts from the parent's environment because setProcessEnvironment replaces the whole
        // set: with TMPDIR alone the child would lose PATH and any library path.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", m_tmp.path()); // the downloads' temporary directories land here
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(m_work.path());
        process.start(BRENVIK_README_EXAMPLE_PATH, {url});
        if (!process.waitForStarted(kWaitMs))
            return {};
        return Brenvik::Test::FetchSandbox::Collect(process);
    }

    // The text "<missing>" keeps a file that cannot be opened apart from one that is there but
    // empty, so a comparison with the expected body fails readably.
    QByteArray ReadWorkFile(const QString& name) const
    {
        QFile file(m_work.path() + "/" + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    TestHttpServer m_server;
    // Two separate directories: the finished file must appear in m_work, while the check for
    // leftovers looks at m_tmp alone and expects it empty.
    QTemporaryDir m_work;
    QTemporaryDir m_tmp;
};

TEST_F(ReadmeExampleTest, DownloadsIntoTheWorkingDirectoryAndExitsWithZero)
{
    const std::string body = "Hello from the loopback server.\n";
    m_server.On("/hello.txt", HttpResponse::Ok(body, {{"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}}));

    const Brenvik::Test::FetchRun run = Run(m_server.Url("/hello.txt"));
    ASSERT_TRUE(run.finished) << "the example must end by itself";
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(ReadWorkFile("hello.txt").toStdString(), body);
    EXPECT_TRUE(run.out.contains("100%")) << run.out.toStdString();
    EXPECT_EQ(m_server.Requests("/hello.txt").size(), 1u);
    EXPECT_EQ(m_server.Requests("/hello.txt").front().Header("User-Agent"), "my-app/1.0");
    // The cancel the example queues removes the download's temporary directory.
    EXPECT_TRUE(QDir(m_tmp.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty());
}

TEST_F(ReadmeExampleTest, AFailedDownloadExitsWithOneAndLeavesNoFile)
{
    const Brenvik::Test::FetchRun run = Run(m_server.Url("/missing.txt")); // the server answers 404
    ASSERT_TRUE(run.finished) << "the example must end by itself";
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    // The file name would come from the URL's last segment, so a stored 404 body would show up
    // here as missing.txt.
    EXPECT_FALSE(QFile::exists(m_work.path() + "/missing.txt"));
}

} // namespace
