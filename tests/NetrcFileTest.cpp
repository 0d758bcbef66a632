// The logins of a .netrc file, as the library reads them for a download and the program for its URLs.
#include "DownloadManager/NetrcFile.h"
#include "host/TemporaryDir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Brenvik::Util::NetrcFile;

TEST(NetrcFileTest, FindsTheLoginOfAHost)
{
    const NetrcFile file = NetrcFile::Parse(R"(# a comment line
machine a.example login alice password s3cret
machine b.example
    login bob
    password "with space \"and quote\""
machine A.example login second password not-taken
macdef init
machine hidden.example login mallory password x

machine c.example login carol   # no password given
machine d.example account acct login dave password d
machine e.example login eve password one
machine e.example login frank password two
default login anonymous password guest@
)");
    struct Case {
        const char* host;
        const char* user;
        bool found;
        const char* login;
        const char* password;
    };
    const Case cases[] = {
        {"a.example", "", true, "alice", "s3cret"},
        {"A.EXAMPLE", "", true, "alice", "s3cret"}, // hosts compare without case; the first entry wins
        {"b.example", "", true, "bob", "with space \"and quote\""},
        {"c.example", "", true, "carol", ""},
        {"d.example", "", true, "dave", "d"},       // account is skipped with its value
        {"e.example", "frank", true, "frank", "two"}, // a user given on the command line picks the entry
        {"hidden.example", "", true, "anonymous", "guest@"}, // inside a macro: not an entry
        {"other.example", "", true, "anonymous", "guest@"},
        {"a.example", "nobody", false, "", ""},
    };
    for (const Case& c : cases) {
        const auto login = file.For(QString::fromLatin1(c.host), QString::fromLatin1(c.user));
        ASSERT_EQ(login.has_value(), c.found) << c.host << " " << c.user;
        if (c.found) {
            EXPECT_EQ(login->user.toStdString(), c.login) << c.host;
            EXPECT_EQ(login->password.toStdString(), c.password) << c.host;
        }
    }
    EXPECT_FALSE(NetrcFile::Parse("machine only.example login x password y").For("else.example").has_value());
    EXPECT_FALSE(NetrcFile::Parse("").For("a.example").has_value());
    // A file cut short ends the reading without inventing an entry.
    EXPECT_FALSE(NetrcFile::Parse("machine").For("").has_value());
    EXPECT_EQ(NetrcFile::Parse("machine x.example login u password").For("x.example")->password, QString());
}

// What Load refuses, each with a reason and without blocking or reading without end.
TEST(NetrcFileTest, LoadsOnlyARegularFileOfBoundedSize)
{
    Brenvik::Util::TemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QDir dir(tmp.path());
    const auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    write("good", "machine h.example login u password p\n");
    write("large", QByteArray(NetrcFile::kMaxFileSize + 1, ' '));
    write("at-the-bound", QByteArray(NetrcFile::kMaxFileSize - 40, '\n') + "machine h.example login u password p\n");
    ASSERT_TRUE(dir.mkdir("directory"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath("fifo")).constData(), 0600), 0); // the test may be Linux's own
    struct Case {
        const char* name;
        bool loads;
        const char* error;
    };
    const Case cases[] = {
        {"good", true, ""},
        {"at-the-bound", true, ""},
        {"large", false, "larger than"},
        {"directory", false, "not a regular file"},
        {"fifo", false, "not a regular file"},
        {"missing", false, "no such file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An open that waits for a FIFO's writer is let go after a bound, and fails the case.
        std::mutex mutex;
        std::condition_variable done;
        bool loaded = false;
        bool unblocked = false;
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> lock(mutex);
            if (done.wait_for(lock, std::chrono::seconds(10), [&] { return loaded; }) || std::string(c.name) != "fifo")
                return;
            unblocked = true;
            const int fd = ::open(QFile::encodeName(dir.filePath(c.name)).constData(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        });
        QString error;
        const auto file = NetrcFile::Load(dir.filePath(c.name), &error);
        {
            std::lock_guard<std::mutex> lock(mutex);
            loaded = true;
        }
        done.notify_all();
        watchdog.join();
        EXPECT_FALSE(unblocked) << "the open waited for a writer";
        ASSERT_EQ(file.has_value(), c.loads) << error.toStdString();
        if (c.loads)
            EXPECT_EQ(file->For("h.example")->password, "p");
        else
            EXPECT_TRUE(error.contains(c.error)) << error.toStdString();
    }
}

} // namespace
