/*
 * Runs a program as a child process with its home, cache and output below one root directory, and
 * gathers what it leaves. Create has to come before a start, because the environment and the
 * working directory point at directories it makes. Each start goes through StartProgram, which
 * applies the options, and Collect then waits for the end and sorts the output into a FetchRun.
 * The listing functions at the end work on any directory, so a test can compare what is on disk.
 */
#include "tests/support/FetchSandbox.h"


#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace Brenvik::Test {

FetchSandbox::Options FetchSandbox::Defaults()
{
    Options options;
    options.dirs = QStringList{"out", "cache", "tmp", "home", "xdg"};
    options.cacheHome = "xdg";
    return options;
}

// Create makes home/.cache beforehand only if `more` names it or something below it; otherwise the
// program starts without a cache directory.
FetchSandbox::Options FetchSandbox::CacheBelowHome(const QStringList& more)
{
    Options options;
    options.dirs = QStringList{"out", "cache", "tmp", "home"} + more;
    options.cacheHome = "home/.cache";
    options.runInHome = false;
    return options;
}

FetchSandbox::FetchSandbox(const QString& program) : FetchSandbox(program, Defaults()) {}

FetchSandbox::FetchSandbox(const QString& program, const Options& options) : m_program(program), m_options(options) {}

bool FetchSandbox::Create()
{
    if (!m_root.isValid())
        return false;
    for (const QString& dir : m_options.dirs) {
        if (!QDir(m_root.path()).mkpath(dir))
            return false;
    }
    return true;
}

QString FetchSandbox::Path(const QString& relative) const
{
    return m_root.path() + "/" + relative;
}

QProcessEnvironment FetchSandbox::Environment(const QProcessEnvironment& extra) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (m_options.setTmpDir)
        env.insert("TMPDIR", Path("tmp"));
    env.insert("HOME", Path("home"));
    env.insert("XDG_CACHE_HOME", Path(m_options.cacheHome));
    for (const QString& name : m_options.unset)
        env.remove(name);
    // Last, so that a caller's value wins over the sandbox's and can bring back a name that was
    // just removed.
    for (const QString& key : extra.keys())
        env.insert(key, extra.value(key));
    return env;
}

bool FetchSandbox::Start(QProcess& process, const QStringList& arguments, const QProcessEnvironment& extra) const
{
    return StartProgram(process, m_program, arguments, extra);
}

bool FetchSandbox::StartProgram(QProcess& process, const QString& program, const QStringList& arguments,
                                const QProcessEnvironment& extra) const
{
    process.setProcessEnvironment(Environment(extra));
    if (m_options.runInHome)
        process.setWorkingDirectory(Path("home"));
    QStringList all = arguments;
    const QString transport = qEnvironmentVariable("BRENVIK_TEST_TRANSPORT");
    // Only the program under test gets the option; any other program started here keeps its
    // arguments as given.
    if (program == m_program && !transport.isEmpty())
        all = QStringList{QStringLiteral("--transport"), transport} + arguments;
    process.start(program, all);
    return process.waitForStarted(kWaitMs);
}

FetchRun FetchSandbox::RunProgram(const QStringList& arguments) const
{
    QProcess process;
    if (!Start(process, arguments))
        return FetchRun();
    return Collect(process);
}

FetchRun FetchSandbox::Collect(QProcess& process, int timeoutMs, const std::vector<const char*>& forbidden)
{
    FetchRun run;
    run.finished = process.waitForFinished(timeoutMs);
    if (!run.finished) {
        // The second wait lets the killed process end, so that its exit status and remaining
        // output can be read below.
        process.kill();
        process.waitForFinished(kWaitMs);
    }
    // After a crash or a kill the exit code means nothing, hence -1.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    for (const char* report : forbidden)
        EXPECT_FALSE(run.err.contains(report)) << run.err.toStdString();
    for (const QByteArray& line : run.out.split('\n')) {
        // Each line is parsed by itself. A JSON array counts as an other line, and the empty piece
        // after the last newline is dropped.
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (doc.isObject())
            run.json.push_back(doc.object());
        else if (!line.trimmed().isEmpty())
            run.otherLines.push_back(line);
    }
    return run;
}

QByteArray FetchSandbox::ReadAll(const QString& path)
{
    QFile file(path);
    // The marker keeps a file that cannot be opened apart from an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QStringList FetchSandbox::Tree(const QString& dir)
{
    QStringList entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(dir).relativeFilePath(it.next());
    // The iterator promises no order, so sorting makes two listings comparable.
    entries.sort();
    return entries;
}

QStringList FetchSandbox::Files(const QString& dir)
{
    QStringList files;
    // Directories are left out, so an empty one left behind shows in Tree but not here.
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(dir).relativeFilePath(it.next());
    files.sort();
    return files;
}

QStringList FetchSandbox::Entries(const QString& dir)
{
    // One level only, directories included.
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace Brenvik::Test
