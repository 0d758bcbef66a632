#pragma once

#include "tests/support/FetchRun.h"
#include "tests/support/Wait.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <vector>

namespace Brenvik::Test {

// A scratch directory per test for runs of a built program, with the program's temporary
// directory, HOME and cache location pointed into it, so that nothing outside is touched and
// leftovers can be seen. Owned by the test fixture, used on the test's thread only.
class FetchSandbox {
public:
    struct Options {
        QStringList dirs;      // made below the root by Create()
        QString cacheHome;     // XDG_CACHE_HOME, below the root
        bool setTmpDir = true; // TMPDIR = root/tmp
        bool runInHome = true; // the working directory is root/home
        QStringList unset;     // variables taken out of the inherited environment
    };

    // out, cache, tmp, home and xdg; XDG_CACHE_HOME is xdg; runs in home.
    static Options Defaults();
    // out, cache, tmp, home and `more`; XDG_CACHE_HOME is home/.cache; runs where the test runs.
    static Options CacheBelowHome(const QStringList& more = {});

    explicit FetchSandbox(const QString& program);
    FetchSandbox(const QString& program, const Options& options);

    // False when the root or one of the directories could not be made.
    bool Create();

    QString Root() const { return m_root.path(); }
    QString Path(const QString& relative) const;
    QString Out() const { return Path("out"); }
    const QString& Program() const { return m_program; }

    // The inherited environment with the sandbox's variables, then `extra` on top.
    QProcessEnvironment Environment(const QProcessEnvironment& extra = QProcessEnvironment()) const;

    // Starts the program, or `program` (a launcher that execs it), in the sandbox; true once it runs.
    bool Start(QProcess& process, const QStringList& arguments,
               const QProcessEnvironment& extra = QProcessEnvironment()) const;
    bool StartProgram(QProcess& process, const QString& program, const QStringList& arguments,
                      const QProcessEnvironment& extra = QProcessEnvironment()) const;

    // Start and Collect; a run that did not start is a FetchRun as it was made.
    FetchRun RunProgram(const QStringList& arguments) const;

    // Waits up to `timeoutMs` for the end, kills it past that, and reads what it printed. Expects
    // none of `forbidden` (such as a sanitizer's report) on standard error.
    static FetchRun Collect(QProcess& process, int timeoutMs = kWaitMs, const std::vector<const char*>& forbidden = {});

    // The file's bytes, or "<missing>".
    static QByteArray ReadAll(const QString& path);
    // Every file and directory below `dir`, relative to it, hidden ones included; sorted.
    static QStringList Tree(const QString& dir);
    // Every file below `dir`, relative to it, hidden ones included; sorted.
    static QStringList Files(const QString& dir);
    // The entries directly in `dir`, hidden ones included; sorted.
    static QStringList Entries(const QString& dir);

private:
    QString m_program;
    Options m_options;
    QTemporaryDir m_root;
};

} // namespace Brenvik::Test
