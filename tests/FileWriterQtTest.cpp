#include "DownloadManager/DownloaderQt/FileWriterQt.h"

#include "tests/support/FileSizeLimit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaMethod>
#include <QMetaObject>
#include <QTemporaryDir>
#include <QThread>

#include <gmock/gmock.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace Brenvik::Util {
namespace {

using Brenvik::Test::FileSizeLimit;
using Brenvik::Test::LogCapture;
using Brenvik::Test::WaitFor;
using testing::ElementsAre;
using testing::IsEmpty;

// The marker text tells an absent file from an empty one, which would both read as an empty array
// otherwise.
QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<missing>";
    return file.readAll();
}

// Returns void because the ASSERT macros need it. A failure ends this helper only; the calling
// test goes on, already marked as failed.
void WriteFile(const QString& path, const QByteArray& contents)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(file.write(contents), contents.size());
}

// A writer used from the test's thread only: direct calls, Finished recorded as it is emitted.
class FileWriterQtTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // Connected without a context object, so the lambda runs directly inside the emit and the
        // codes are in m_finished as soon as the call on the writer returns.
        QObject::connect(&m_writer, &FileWriterQt::Finished, [this](int code) { m_finished.push_back(code); });
    }

    QString Path(const QString& name) const { return m_dir.path() + QDir::separator() + name; }

    QTemporaryDir m_dir;
    // Declared before m_writer, so it is constructed first and destroyed last and is there for the
    // writer's whole life.
    LogCapture m_log;
    FileWriterQt m_writer;
    std::vector<int> m_finished;
};

struct OpenCase {
    const char* name;
    FileWriterQt::Mode mode;
    const char* existing; // nullptr: no file before the open
    bool opens;
    const char* contentsAfterWritingNew; // what the path holds after Write("new") and Close
};

class FileWriterQtOpenTest : public FileWriterQtTest, public testing::WithParamInterface<OpenCase> {};

TEST_P(FileWriterQtOpenTest, OpensAndWritesByMode)
{
    const OpenCase& c = GetParam();
    const QString path = Path("out.bin");
    if (c.existing)
        WriteFile(path, c.existing);

    EXPECT_EQ(m_writer.Initialize(path, c.mode), c.opens);
    EXPECT_EQ(m_writer.IsOpen(), c.opens);
    // Write and Close are called after a failed open as well, to show that neither touches the
    // file already at that path.
    m_writer.Write("new");
    m_writer.Close();

    EXPECT_EQ(ReadFile(path), QByteArray(c.contentsAfterWritingNew));
    if (c.opens) {
        EXPECT_THAT(m_finished, ElementsAre(0));
    } else {
        EXPECT_THAT(m_finished, IsEmpty()); // a file that never opened is not closed
        // Matched by prefix, because the message goes on with details that differ from one failure
        // to another.
        EXPECT_EQ(m_log.CountPrefix(google::GLOG_ERROR, "Failed to open file"), 1);
        EXPECT_TRUE(m_log.Contains(google::GLOG_ERROR, "No file was opened to write"));
    }
}

// "old-and-long" is longer than "new" on purpose: without truncation the file would end as
// "new-and-long". Append turns "old" into "oldnew" and creates the file if there is none. The
// value 7 is none of the modes used here and must act as Overwrite.
INSTANTIATE_TEST_SUITE_P(
    Modes, FileWriterQtOpenTest,
    testing::Values(OpenCase{"CreateNewFresh", FileWriterQt::CreateNew, nullptr, true, "new"},
                    OpenCase{"CreateNewExisting", FileWriterQt::CreateNew, "old", false, "old"},
                    OpenCase{"AppendExisting", FileWriterQt::Append, "old", true, "oldnew"},
                    OpenCase{"AppendFresh", FileWriterQt::Append, nullptr, true, "new"},
                    OpenCase{"OverwriteExisting", FileWriterQt::Overwrite, "old-and-long", true, "new"},
                    OpenCase{"UnknownModeOverwrites", static_cast<FileWriterQt::Mode>(7), "old", true, "new"}),
    [](const testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

// Queued calls look up "Write" and "Close" by these strings at run time. Renaming a slot or
// changing its parameter would still compile, and the calls would then reach nothing.
TEST_F(FileWriterQtTest, MetaObjectNamesAndOrder)
{
    const QMetaObject* meta = m_writer.metaObject();
    EXPECT_STREQ(meta->className(), "Brenvik::Util::FileWriterQt");
    QStringList methods;
    // Starting at methodOffset skips the methods inherited from QObject.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i)
        methods << QString::fromLatin1(meta->method(i).methodSignature());
    EXPECT_EQ(methods, QStringList({"Finished(int)", "Write(QByteArray)", "Rename(QString)", "Close()"}));
}

// A failed open still leaves the name, size and error text to ask for, so a caller can report what
// went wrong; the 5 is the length of the existing "12345". After a Close that released a file the
// name is empty and the size 0.
TEST_F(FileWriterQtTest, FailedOpenKeepsTheFileObject)
{
    const QString path = Path("exists.bin");
    WriteFile(path, "12345");

    EXPECT_TRUE(m_writer.GetLastError().isEmpty());
    EXPECT_FALSE(m_writer.Initialize(path, FileWriterQt::CreateNew));
    EXPECT_FALSE(m_writer.IsOpen());
    EXPECT_EQ(m_writer.GetFileName(), path);
    EXPECT_EQ(m_writer.GetSize(), 5);
    EXPECT_FALSE(m_writer.GetLastError().isEmpty());

    // A second Initialize is accepted here because the first one left no open file. It fails for a
    // different reason, and the error text must be the new one.
    EXPECT_FALSE(m_writer.Initialize(Path("missing/folder/file.bin"), FileWriterQt::CreateNew));
    EXPECT_EQ(m_writer.GetLastError(), "No such file or directory");
    EXPECT_EQ(m_log.CountPrefix(google::GLOG_ERROR, "Failed to open file"), 2);
    m_writer.Close();
    EXPECT_THAT(m_finished, IsEmpty());
}

TEST_F(FileWriterQtTest, SecondInitializeIsRefusedWhileAFileIsOpen)
{
    const QString first = Path("first.bin");
    ASSERT_TRUE(m_writer.Initialize(first, FileWriterQt::CreateNew));
    m_writer.Write("a");

    // The refusal must leave the first file fully usable: "a" was written before it and "b" after
    // it, and both end up in first.bin.
    EXPECT_FALSE(m_writer.Initialize(Path("second.bin"), FileWriterQt::CreateNew));
    EXPECT_EQ(m_log.Count(google::GLOG_WARNING,
                          "Only one file can be written simultaneously. Current file: " + first.toStdString()),
              1);
    m_writer.Write("b");
    m_writer.Close();

    EXPECT_EQ(ReadFile(first), "ab");
    EXPECT_FALSE(QFile::exists(Path("second.bin")));
}

TEST_F(FileWriterQtTest, CloseReleasesTheFileOnce)
{
    ASSERT_TRUE(m_writer.Initialize(Path("f.bin"), FileWriterQt::CreateNew));
    m_writer.Write("abc");
    // The three bytes are already counted before Close.
    EXPECT_EQ(m_writer.GetSize(), 3);

    m_writer.Close();
    // The second Close finds no file and must stay silent, which the single 0 below confirms.
    m_writer.Close();

    EXPECT_THAT(m_finished, ElementsAre(0));
    EXPECT_TRUE(m_writer.GetFileName().isEmpty());
    EXPECT_EQ(m_writer.GetSize(), 0);
    EXPECT_EQ(m_writer.GetLostChunks(), 0u);
}

TEST_F(FileWriterQtTest, RenameMovesTheOpenFileAndKeepsAppending)
{
    const QString first = Path("first.bin");
    const QString second = Path("second.bin");
    ASSERT_TRUE(m_writer.Initialize(first, FileWriterQt::CreateNew));
    m_writer.Write("abc");

    // The rename happens in the middle of writing: "abc" goes in under the old name and "def"
    // under the new one, and the position must carry over so that the file reads "abcdef".
    m_writer.Rename(second);
    EXPECT_TRUE(m_writer.IsOpen());
    EXPECT_EQ(m_writer.GetFileName(), second);
    m_writer.Write("def");
    m_writer.Close();

    EXPECT_FALSE(QFile::exists(first));
    EXPECT_EQ(ReadFile(second), "abcdef");
    EXPECT_THAT(m_finished, ElementsAre(0));
}

TEST_F(FileWriterQtTest, RenameOntoAnExistingFileKeepsTheOldName)
{
    const QString first = Path("first.bin");
    const QString taken = Path("taken.bin");
    WriteFile(taken, "other");
    ASSERT_TRUE(m_writer.Initialize(first, FileWriterQt::CreateNew));
    m_writer.Write("abc");

    // The target exists, so the rename must fail without harm: the writer stays open under its old
    // name, later chunks follow the earlier ones, and the other file keeps its content.
    m_writer.Rename(taken);
    EXPECT_TRUE(m_writer.IsOpen());
    EXPECT_EQ(m_writer.GetFileName(), first);
    m_writer.Write("def");
    m_writer.Close();

    EXPECT_EQ(ReadFile(first), "abcdef");
    EXPECT_EQ(ReadFile(taken), "other");
}

TEST_F(FileWriterQtTest, RenameWithoutFileOnlyWarns)
{
    m_writer.Rename(Path("x.bin"));
    EXPECT_TRUE(m_log.Contains(google::GLOG_WARNING, "There is no file for rename. Call Initialize()."));
    EXPECT_FALSE(QFile::exists(Path("x.bin")));
    EXPECT_THAT(m_finished, IsEmpty());
}

TEST_F(FileWriterQtTest, DestructionClosesTheFileSilently)
{
    const QString path = Path("f.bin");
    // Declared outside the block so that it outlives the writer, whose destructor runs while the
    // connection to it still exists.
    std::vector<int> finished;
    {
        FileWriterQt writer;
        QObject::connect(&writer, &FileWriterQt::Finished, [&](int code) { finished.push_back(code); });
        ASSERT_TRUE(writer.Initialize(path, FileWriterQt::CreateNew));
        // Eight bytes fit in QFile's buffer, so they may reach the disk only when the destructor
        // closes the file.
        writer.Write("buffered");
    }
    EXPECT_EQ(ReadFile(path), "buffered");
    EXPECT_THAT(finished, IsEmpty());
}

// A chunk larger than QFile's buffer fails in Write itself; a small one only when Close flushes it.
// Either way the receiver hears 1 before 0 and the loss is counted.
TEST_F(FileWriterQtTest, FailedWriteOnAFullDeviceReportsOneThenZero)
{
    // A node of its own for the device that is always full, so the machine's /dev stays untouched.
    const QString full = Path("full");
    if (::mknod(QFile::encodeName(full).constData(), S_IFCHR | 0600, makedev(1, 7)) != 0)
        GTEST_SKIP() << "making a device node needs root: " << std::strerror(errno);
    for (const int size : {64 * 1024, 100}) {
        SCOPED_TRACE(size);
        m_finished.clear();
        FileWriterQt writer;
        QObject::connect(&writer, &FileWriterQt::Finished, [this](int code) { m_finished.push_back(code); });
        ASSERT_TRUE(writer.Initialize(full, FileWriterQt::Append));

        writer.Write(QByteArray(size, 'x'));
        EXPECT_TRUE(writer.IsOpen());
        writer.Close();

        EXPECT_THAT(m_finished, ElementsAre(1, 0));
        EXPECT_EQ(writer.GetLostChunks(), 1u);
        EXPECT_EQ(writer.GetLastError(), "No space left on device");
    }
    EXPECT_EQ(m_log.CountPrefix(google::GLOG_ERROR, "Failed to write to file: "), 2);
}

TEST_F(FileWriterQtTest, ShortWriteCountsAsFailed)
{
    const QString path = Path("limited.bin");
    ASSERT_TRUE(m_writer.Initialize(path, FileWriterQt::CreateNew));
    {
        // Lives for this one write only. With room for 100000 bytes, the chunk of 150000 is
        // written in part, and a partial write has to count as a failure.
        FileSizeLimit limit(100000);
        ASSERT_TRUE(limit.ok());
        m_writer.Write(QByteArray(150000, 'x'));
    }
    // Only the 1 so far; the 0 comes with Close below.
    EXPECT_THAT(m_finished, ElementsAre(1));
    EXPECT_EQ(m_writer.GetLostChunks(), 1u);
    EXPECT_TRUE(m_log.Contains(google::GLOG_ERROR, "Failed to write to file: only 100000 of 150000 bytes written"));
    EXPECT_FALSE(m_writer.GetLastError().isEmpty());
    m_writer.Close();
    // The part that fitted stays in the file; a short write is not rolled back.
    EXPECT_EQ(QFileInfo(path).size(), 100000);
}

TEST_F(FileWriterQtTest, ChunksWithoutOpenFileAreCountedAsLostAndHandled)
{
    m_writer.Write("dropped");
    m_writer.Write(QByteArray());
    // The empty chunk is logged as an error like the other, but nothing is lost with it: two
    // messages, one lost chunk. The 7 handled bytes are those of "dropped", so chunks that reach
    // no file still count towards the total that WakeWhenHandled waits for.
    EXPECT_EQ(m_writer.GetLostChunks(), 1u);
    EXPECT_EQ(m_writer.GetHandledBytes(), 7);
    EXPECT_EQ(m_log.Count(google::GLOG_ERROR, "No file was opened to write"), 2);
    EXPECT_THAT(m_finished, IsEmpty());
}

// The downloader asks whether the file is open for every chunk, on its host's UI thread: a write
// stuck in the kernel (a full pipe here, a throttled disk in life) must not hold that answer.
TEST_F(FileWriterQtTest, IsOpenDoesNotWaitForAWriteInProgress)
{
    const QString path = Path("pipe");
    const QByteArray native = QFile::encodeName(path);
    ASSERT_EQ(::mkfifo(native.constData(), 0600), 0);
    const int reader = ::open(native.constData(), O_RDONLY | O_NONBLOCK); // lets the writer's open through
    ASSERT_GE(reader, 0);
    // Clears O_NONBLOCK, which was needed for the open only. The reads below must wait for data
    // instead of failing when the pipe is empty for a moment.
    ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);
    ASSERT_TRUE(m_writer.Initialize(path, FileWriterQt::Overwrite));

    const QByteArray chunk(1 << 20, 'x'); // many times what a pipe holds
    std::thread writing([&] { m_writer.Write(chunk); });
    // Bytes in the pipe prove that the write has begun, and since nobody reads yet it cannot
    // finish. Asking earlier could catch the writer before it started.
    ASSERT_TRUE(WaitFor([&] {
        int queued = 0;
        return ::ioctl(reader, FIONREAD, &queued) == 0 && queued > 0;
    })) << "the write is under way";

    // Asked on another thread, so an IsOpen that blocks makes the wait below run out instead of
    // hanging the test.
    auto answer = std::async(std::launch::async, [&] { return m_writer.IsOpen(); });
    // Only recorded here. The pipe has to be drained first, or the writing thread could never be
    // joined.
    const bool answeredDuringTheWrite =
        answer.wait_for(std::chrono::milliseconds(Brenvik::Test::kWaitMs)) == std::future_status::ready;

    std::vector<char> buffer(64 * 1024);
    qint64 drained = 0;
    // Takes out the whole 1048576 bytes, at most 65536 at a time, so at least 16 reads; that lets
    // the blocked Write return.
    while (drained < chunk.size()) {
        const ssize_t n = ::read(reader, buffer.data(), buffer.size());
        ASSERT_GT(n, 0);
        drained += n;
    }
    writing.join();
    EXPECT_TRUE(answeredDuringTheWrite);
    EXPECT_TRUE(answer.get());
    // Closed before the reading end: a flush into a pipe without a reader would raise SIGPIPE.
    m_writer.Close();
    ::close(reader);
    EXPECT_EQ(m_writer.GetLostChunks(), 0u);
    EXPECT_THAT(m_finished, ElementsAre(0));
}

// The writer on a thread of its own, as the downloader runs it: chunks and the close queued to it,
// while this thread calls in directly.
class FileWriterQtThreadTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // No parent, since Qt refuses to move an object that has one to another thread.
        m_writer = new FileWriterQt(nullptr);
        m_writer->moveToThread(&m_thread);
        // With m_receiver as context the signal is queued to the test's thread. It arrives only
        // while that thread processes events, and m_finished is touched by one thread alone and
        // needs no lock.
        QObject::connect(m_writer, &FileWriterQt::Finished, &m_receiver, [this](int code) {
            EXPECT_EQ(QThread::currentThread(), m_receiver.thread());
            m_finished.push_back(code);
        });
        m_thread.start(QThread::LowestPriority);
    }
    void TearDown() override
    {
        // The thread must have stopped before the writer is deleted; otherwise a slot could still
        // be running on the object.
        m_thread.quit();
        m_thread.wait();
        delete m_writer;
    }

    void QueueWrite(const QByteArray& chunk)
    {
        // The queued event holds its own copy of the QByteArray, so the caller's chunk may go away
        // at once.
        QMetaObject::invokeMethod(m_writer, "Write", Qt::QueuedConnection, Q_ARG(QByteArray, chunk));
    }
    void QueueClose() { QMetaObject::invokeMethod(m_writer, "Close", Qt::QueuedConnection); }

    QTemporaryDir m_dir;
    QThread m_thread;
    FileWriterQt* m_writer = nullptr;
    QObject m_receiver; // lives on the test's thread
    std::vector<int> m_finished;
};

TEST_F(FileWriterQtThreadTest, DirectCallsDuringQueuedWritesKeepEveryChunkInOrder)
{
    const QString first = m_dir.path() + "/first.bin";
    const QString second = m_dir.path() + "/second.bin";
    ASSERT_TRUE(m_writer->Initialize(first, FileWriterQt::CreateNew));

    QByteArray expected;
    // Multiples of three give 134 chunks of 40000 bytes, the other 266 have 700, together 5546200.
    // The letter changes with i, so a swapped or missing chunk changes the content.
    for (int i = 0; i < 400; ++i) {
        // Sizes on both sides of QFile's 16 KiB buffer.
        const QByteArray chunk(i % 3 == 0 ? 40000 : 700, char('a' + i % 26));
        expected += chunk;
        QueueWrite(chunk);
        EXPECT_TRUE(m_writer->IsOpen());
        // The exact size depends on how far the other thread has come, so only the lower bound can
        // be checked.
        EXPECT_GE(m_writer->GetSize(), 0);
        EXPECT_FALSE(m_writer->GetFileName().isEmpty());
        // Called directly while chunks may still be queued, so some queued before it can be
        // written after it. Either way they belong in the second file.
        if (i == 200)
            m_writer->Rename(second);
    }
    // Queued behind the last chunk, so it runs after all of them. A direct Close could overtake
    // the queue and leave chunks without a file.
    QueueClose();

    ASSERT_TRUE(WaitFor([&] { return !m_finished.empty(); })) << "Finished after the queued close";
    EXPECT_THAT(m_finished, ElementsAre(0));
    EXPECT_FALSE(QFile::exists(first));
    // Compared inside EXPECT_TRUE, so a failure does not print more than five million bytes twice.
    EXPECT_TRUE(ReadFile(second) == expected);
    EXPECT_EQ(m_writer->GetHandledBytes(), expected.size());
    EXPECT_EQ(m_writer->GetLostChunks(), 0u);
}

TEST_F(FileWriterQtThreadTest, WakeComesOnceTheQueueIsHandled)
{
    ASSERT_TRUE(m_writer->Initialize(m_dir.path() + "/f.bin", FileWriterQt::CreateNew));
    // Atomic, because the callback may run on the writer's thread while this one polls the value.
    std::atomic<int> wakes{0};
    for (int i = 0; i < 50; ++i)
        QueueWrite(QByteArray(10000, 'x'));
    // 50 chunks of 10000 bytes make exactly 500000, so the callback is due with the last queued
    // chunk and not before.
    m_writer->WakeWhenHandled(500000, [&] { ++wakes; });

    ASSERT_TRUE(WaitFor([&] { return wakes.load() > 0; })) << "wake after 500000 handled bytes";
    EXPECT_EQ(m_writer->GetHandledBytes(), 500000);

    // Already reached: called at once on the caller's thread.
    bool immediate = false;
    m_writer->WakeWhenHandled(500000, [&] { immediate = QThread::currentThread() != &m_thread; });
    EXPECT_TRUE(immediate);
    QueueWrite("more");
    QueueClose();
    // Finished comes after the whole queue, so by then any repeated wake from the four extra bytes
    // would have been counted.
    ASSERT_TRUE(WaitFor([&] { return !m_finished.empty(); }));
    EXPECT_EQ(wakes.load(), 1);
}

} // namespace
} // namespace Brenvik::Util
