#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace Brenvik::Test {

// A real nginx on 127.0.0.1 and a free port serving `rootDir` as static files (Last-Modified and
// If-Modified-Since as nginx does them, sendfile, keep-alive), run as a child process with its
// config, pid, logs and temp files in a private directory. Owned by the test that creates it; use it
// from that test's thread only. The destructor stops nginx and removes the directory.
class NginxServer {
public:
    static QString Binary();  // the nginx program, empty when none is installed
    static bool Available();  // whether Binary() found one
    static quint16 FreeLoopbackPort(); // a port free on 127.0.0.1 at the time of the call; 0 on failure

    explicit NginxServer(const QString& rootDir);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // Whether nginx started and accepted a connection before the constructor returned.
    bool IsRunning() const;
    quint16 Port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by `path` (which starts with "/").
    QString Url(const QString& path) const;
    // nginx's error log so far, for failure messages.
    QString ErrorLog() const;

private:
    bool Start(const QString& rootDir);
    void Stop();

    QTemporaryDir m_dir;                  // config, pid, logs and temp paths
    std::unique_ptr<QProcess> m_process;  // nginx's master, `daemon off`; null when not started
    quint16 m_port = 0;
    bool m_running = false;
};

} // namespace Brenvik::Test

// Skips the test when nginx is not installed, unless the environment variable CI is set: CI installs
// nginx, so there its absence is a failure.
#define BRENVIK_REQUIRE_NGINX()                                                                           \
    do {                                                                                                  \
        if (!::Brenvik::Test::NginxServer::Available()) {                                                 \
            if (qEnvironmentVariableIsSet("CI"))                                                          \
                FAIL() << "nginx is required when CI is set, but no nginx was found (install nginx-light)"; \
            GTEST_SKIP() << "nginx not found (install nginx-light to run this test)";                     \
        }                                                                                                 \
    } while (false)
