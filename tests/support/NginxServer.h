#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace Brenvik::Test {

// A real nginx on 127.0.0.1 and a free port serving `rootDir` as static files (Last-Modified and
// If-Modified-Since as nginx does them, sendfile, keep-alive), run as a child process with its
// config, pid, logs, temp files and (with TLS) its freshly generated keys and certificates in a
// private directory. Owned by the test that creates it; use it from that test's thread only. The
// destructor stops nginx and removes the directory, keys included.
class NginxServer {
public:
    struct Options {
        // Two more listeners, both offering h2 beside HTTP/1.1: one with a certificate for 127.0.0.1
        // and localhost signed by a certificate authority made for this server (trusted once
        // TrustCertificateAuthority ran), one with a self-signed certificate that nobody trusts.
        bool tls = false;
        // nginx directives added to every server block, such as locations with `return 301 ...`;
        // "{http_port}" and "{https_port}" stand for the plain and the trusted TLS port.
        QString serverDirectives;
    };

    static QString Binary();           // the nginx program, empty when none is installed
    static bool Available();           // whether Binary() found one
    static QString OpenSsl();          // the openssl program that makes the certificates, empty when none
    static quint16 FreeLoopbackPort(); // a port free on 127.0.0.1 at the time of the call; 0 on failure

    explicit NginxServer(const QString& rootDir);
    NginxServer(const QString& rootDir, const Options& options);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // Whether nginx started and accepted a connection on every listener before the constructor
    // returned.
    bool IsRunning() const;
    quint16 Port() const { return m_port; }
    quint16 HttpsPort() const { return m_httpsPort; }
    // "http://127.0.0.1:<port>" followed by `path` (which starts with "/").
    QString Url(const QString& path) const;
    // The same file over TLS, with the certificate of the server's own authority.
    QString HttpsUrl(const QString& path) const;
    // The same file over TLS, with the self-signed certificate.
    QString UntrustedHttpsUrl(const QString& path) const;
    // The PEM file of the authority that signed HttpsUrl's certificate.
    QString CaCertificateFile() const;
    // Makes Qt's default TLS configuration trust this server's authority, and nothing else, for
    // every request built afterwards in this process. False when the certificate cannot be read.
    bool TrustCertificateAuthority() const;

    // nginx's error log so far, for failure messages.
    QString ErrorLog() const;
    // One line per request answered so far, in order: scheme, method, target, status, protocol and
    // the request's Accept-Encoding in brackets, e.g. "https GET /a.bin 200 HTTP/1.1 [identity]".
    QStringList AccessLog() const;

private:
    bool MakeCertificates(QString* failure);
    bool Start(const QString& rootDir, const Options& options);
    void Stop();

    QTemporaryDir m_dir;                 // config, pid, logs, temp paths, keys and certificates
    std::unique_ptr<QProcess> m_process; // nginx's master, `daemon off`; null when not started
    quint16 m_port = 0;
    quint16 m_httpsPort = 0;          // 0 without TLS
    quint16 m_untrustedHttpsPort = 0; // 0 without TLS
    bool m_running = false;
};

} // namespace Brenvik::Test

// Skips the test when nginx is not installed, unless the environment variable CI is set: CI installs
// nginx, so there its absence is a failure.
#define BRENVIK_REQUIRE_NGINX()                                                                                        \
    do {                                                                                                               \
        if (!::Brenvik::Test::NginxServer::Available()) {                                                              \
            if (qEnvironmentVariableIsSet("CI"))                                                                       \
                FAIL() << "nginx is required when CI is set, but no nginx was found (install nginx-light)";            \
            GTEST_SKIP() << "nginx not found (install nginx-light to run this test)";                                  \
        }                                                                                                              \
    } while (false)

// The same for a TLS server, which also needs openssl to make its certificates.
#define BRENVIK_REQUIRE_NGINX_TLS()                                                                                    \
    do {                                                                                                               \
        BRENVIK_REQUIRE_NGINX();                                                                                       \
        if (::Brenvik::Test::NginxServer::OpenSsl().isEmpty()) {                                                       \
            if (qEnvironmentVariableIsSet("CI"))                                                                       \
                FAIL() << "openssl is required when CI is set, but none was found (install openssl)";                  \
            GTEST_SKIP() << "openssl not found (install openssl to run this test)";                                    \
        }                                                                                                              \
    } while (false)
