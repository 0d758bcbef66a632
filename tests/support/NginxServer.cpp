/*
 * Runs a real nginx as a child process for a test and keeps all it needs in a private temporary
 * directory. With TLS asked for, the constructor first has openssl make the certificates; it then
 * calls Start up to five times. Each Start picks fresh ports, writes nginx.conf, launches the
 * program and polls until the listeners accept. Nothing is thrown on failure: IsRunning() stays
 * false and ErrorLog() returns whatever reached error.log. Stop has to end the child before its
 * directory is removed, so the destructor calls it too.
 */
#include "tests/support/NginxServer.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Brenvik::Test {

namespace {

// Each wait gets this limit afresh: an openssl run, the launch of nginx, and the polling for its
// listeners. One Start can therefore spend about 20 seconds before it gives up.
constexpr int kStartMs = 10000;
constexpr int kStopMs = 5000;

// Runs `program` in `dir`; true when it exits with 0, otherwise its output goes to `failure`.
bool Run(const QString& program, const QStringList& arguments, const QString& dir, QString* failure)
{
    QProcess process;
    process.setWorkingDirectory(dir);
    // openssl reports its errors on stderr; merged into stdout, they end up in the readAll() that
    // builds `failure`.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // A program that cannot be launched or runs past the limit fails the first test. The exit
    // status comes before the exit code because the code means nothing after a crash.
    if (process.waitForFinished(kStartMs) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    *failure = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(": ") +
               QString::fromLocal8Bit(process.readAll());
    return false;
}

bool WriteFile(const QString& path, const QByteArray& text)
{
    QFile file(path);
    // A short write counts as a failure too, so a caller never goes on with a truncated file
    // reported as written.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

bool Accepts(quint16 port)
{
    QTcpSocket probe;
    // Only the TCP connection is made; no request or TLS handshake follows, so the same probe
    // serves plain and TLS listeners. The socket closes when it goes out of scope.
    probe.connectToHost(QStringLiteral("127.0.0.1"), port);
    return probe.waitForConnected(200);
}

} // namespace

QString NginxServer::Binary()
{
    // /usr/sbin is often absent from an ordinary user's PATH, so a search of PATH alone could miss
    // an installed nginx.
    const QString debian = QStringLiteral("/usr/sbin/nginx");
    if (QFileInfo(debian).isExecutable())
        return debian;
    return QStandardPaths::findExecutable(QStringLiteral("nginx"));
}

bool NginxServer::Available()
{
    return !Binary().isEmpty();
}

QString NginxServer::OpenSsl()
{
    return QStandardPaths::findExecutable(QStringLiteral("openssl"));
}

quint16 NginxServer::FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    // Zeroing the address leaves port 0, which asks the kernel to choose an unused port at bind.
    // getsockname then reads the choice back, and closing the socket gives the port up for nginx
    // to bind.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

NginxServer::NginxServer(const QString& rootDir) : NginxServer(rootDir, Options()) {}

NginxServer::NginxServer(const QString& rootDir, const Options& options)
{
    // The object stays usable but not running: IsRunning() is false and the ports remain 0.
    if (!Available() || !m_dir.isValid())
        return;
    if (options.tls) {
        QString failure;
        if (!MakeCertificates(&failure)) {
            // nginx has not run yet and so has written no log; storing openssl's output under the
            // same name lets ErrorLog() return it.
            WriteFile(m_dir.filePath(QStringLiteral("error.log")), failure.toUtf8());
            return;
        }
    }
    // The port is only known free when picked; another process may take it before nginx binds it.
    for (int attempt = 0; attempt < 5 && !m_running; ++attempt)
        m_running = Start(rootDir, options);
}

NginxServer::~NginxServer()
{
    // Members are destroyed after this body, so nginx has been stopped before m_dir removes the
    // files it works with.
    Stop();
}

bool NginxServer::IsRunning() const
{
    return m_running;
}

QString NginxServer::Url(const QString& path) const
{
    // `path` is added after arg() has run, so an escape in it such as "%1F" is not taken for a
    // placeholder.
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port) + path;
}

QString NginxServer::HttpsUrl(const QString& path) const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(m_httpsPort) + path;
}

QString NginxServer::UntrustedHttpsUrl(const QString& path) const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(m_untrustedHttpsPort) + path;
}

QString NginxServer::CaCertificateFile() const
{
    return m_dir.filePath(QStringLiteral("ca.pem"));
}

bool NginxServer::TrustCertificateAuthority() const
{
    // Without TLS there is no ca.pem, the list is empty and the default configuration is left as
    // it was.
    const QList<QSslCertificate> authority = QSslCertificate::fromPath(CaCertificateFile());
    if (authority.isEmpty())
        return false;
    // Replaced rather than added to: an authority of an earlier server with the same name would
    // otherwise stay trusted beside this one.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(authority);
    // This default belongs to the whole process and is not put back by the destructor, so it
    // outlasts this server.
    QSslConfiguration::setDefaultConfiguration(config);
    return true;
}

QString NginxServer::ErrorLog() const
{
    QFile log(m_dir.filePath(QStringLiteral("error.log")));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

QStringList NginxServer::AccessLog() const
{
    QFile log(m_dir.filePath(QStringLiteral("access.log")));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    // The log ends in a newline, which would otherwise add an empty last entry: "a\nb\n" gives two
    // lines, not three.
    return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool NginxServer::MakeCertificates(QString* failure)
{
    const QString openssl = OpenSsl();
    if (openssl.isEmpty()) {
        *failure = QStringLiteral("openssl not found");
        return false;
    }
    const QString dir = m_dir.path();
    // P-256 keys take milliseconds to make, so every server gets its own; a day's validity is plenty.
    const QStringList newKey = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                                QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    // The address is listed as an IP entry because clients do not match a numeric host against DNS
    // names. Both the signed and the self-signed certificate carry these names.
    const QString serverNames = QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost");
    // The signing step takes its extensions from this file, since `openssl x509 -req` does not by
    // itself copy them from the request.
    if (!WriteFile(dir + QStringLiteral("/server.ext"),
                   (serverNames + QStringLiteral("\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                                 "extendedKeyUsage=serverAuth\n"))
                       .toUtf8()))
        return false;
    // The order matters: the third run reads the ca.pem and ca.key of the first and the server.csr
    // of the second. The && chain stops at the first failure, so `failure` describes that run.
    // File names are relative to the directory given to Run, and Start expects the "server" and
    // "untrusted" pairs under exactly these names.
    return Run(openssl,
               QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + newKey +
                   QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                               QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("1"),
                               QStringLiteral("-subj"), QStringLiteral("/CN=Loopback Test Authority"),
                               QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                               QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")},
               dir, failure) &&
           Run(openssl,
               QStringList{QStringLiteral("req"), QStringLiteral("-new")} + newKey +
                   QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                               QStringLiteral("server.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")},
               dir, failure) &&
           Run(openssl,
               {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                QStringLiteral("-set_serial"), QString::number(QDateTime::currentMSecsSinceEpoch()),
                QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-extfile"), QStringLiteral("server.ext"),
                QStringLiteral("-out"), QStringLiteral("server.pem")},
               dir, failure) &&
           // Names the right host, so only the missing trust can fail it.
           Run(openssl,
               QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + newKey +
                   QStringList{QStringLiteral("-keyout"), QStringLiteral("untrusted.key"), QStringLiteral("-out"),
                               QStringLiteral("untrusted.pem"), QStringLiteral("-days"), QStringLiteral("1"),
                               QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                               serverNames},
               dir, failure);
}

bool NginxServer::Start(const QString& rootDir, const Options& options)
{
    // Ends a child left from an earlier call before its ports and files are replaced.
    Stop();
    m_port = FreeLoopbackPort();
    if (options.tls) {
        m_httpsPort = FreeLoopbackPort();
        m_untrustedHttpsPort = FreeLoopbackPort();
        // Each pick closes its socket before the next one, so the kernel may hand out the same
        // number twice. Returning false makes the constructor draw a new set.
        if (m_httpsPort == 0 || m_untrustedHttpsPort == 0 || m_httpsPort == m_port || m_untrustedHttpsPort == m_port ||
            m_untrustedHttpsPort == m_httpsPort)
            return false;
    }
    if (m_port == 0)
        return false;
    const QString dir = m_dir.path();
    // nginx creates the last directory of each temp path itself, but not the parent they share.
    QDir().mkpath(dir + QStringLiteral("/temp"));
    // nginx would resolve a relative root against its -p prefix, which is the temporary directory,
    // not the test's working directory.
    const QString root = QFileInfo(rootDir).absoluteFilePath();
    // Works on a copy, because the next attempt needs the placeholders again for its new ports.
    // Without TLS, "{https_port}" becomes "0".
    QString directives = options.serverDirectives;
    directives.replace(QStringLiteral("{http_port}"), QString::number(m_port));
    directives.replace(QStringLiteral("{https_port}"), QString::number(m_httpsPort));
    const QString site = QStringLiteral("    server_name localhost;\n"
                                        "    root \"%1\";\n"
                                        "    location / { }\n")
                             .arg(root) +
                         directives + QLatin1Char('\n');
    QString servers =
        QStringLiteral("  server {\n    listen 127.0.0.1:%1;\n").arg(m_port) + site + QStringLiteral("  }\n");
    if (options.tls) {
        const auto tlsServer = [&](quint16 port, const QString& name) {
            return QStringLiteral("  server {\n"
                                  "    listen 127.0.0.1:%1 ssl http2;\n"
                                  "    ssl_certificate %2/%3.pem;\n"
                                  "    ssl_certificate_key %2/%3.key;\n")
                       .arg(port)
                       .arg(dir, name) +
                   site + QStringLiteral("  }\n");
        };
        servers += tlsServer(m_httpsPort, QStringLiteral("server")) +
                   tlsServer(m_untrustedHttpsPort, QStringLiteral("untrusted"));
    }
    QString config;
    if (::geteuid() == 0) // workers would drop to nobody, who may not read the root
        config += QStringLiteral("user root;\n");
    // With `daemon off` the launched process stays nginx's master, so state() and terminate() act
    // on nginx itself. A connection sending a file can hold two descriptors, and 2 * 2048
    // connections gives the limit of 4096. The log format yields the lines AccessLog() returns.
    config += QStringLiteral("daemon off;\n"
                             "worker_processes 1;\n"
                             "worker_rlimit_nofile 4096;\n"
                             "pid %1/nginx.pid;\n"
                             "error_log %1/error.log warn;\n"
                             "events { worker_connections 2048; }\n"
                             "http {\n"
                             "  log_format requests '$scheme $request_method $request_uri $status $server_protocol "
                             "[$http_accept_encoding]';\n"
                             "  access_log %1/access.log requests;\n"
                             "  client_body_temp_path %1/temp/body;\n"
                             "  proxy_temp_path %1/temp/proxy;\n"
                             "  fastcgi_temp_path %1/temp/fastcgi;\n"
                             "  uwsgi_temp_path %1/temp/uwsgi;\n"
                             "  scgi_temp_path %1/temp/scgi;\n"
                             "  default_type application/octet-stream;\n"
                             "  sendfile on;\n"
                             "  tcp_nopush on;\n"
                             "  keepalive_timeout 65;\n"
                             "  keepalive_requests 100000;\n")
                  .arg(dir) +
              servers + QStringLiteral("}\n");
    QFile file(dir + QStringLiteral("/nginx.conf"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(config.toUtf8()) < 0)
        return false;
    // Closing flushes the buffered text, so nginx finds the whole config when it starts.
    file.close();

    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->setStandardOutputFile(QProcess::nullDevice());
    // -e: nginx opens its error log before reading the config; keep that one private too.
    m_process->start(Binary(),
                     {QStringLiteral("-p"), dir + QLatin1Char('/'), QStringLiteral("-e"),
                      dir + QStringLiteral("/error.log"), QStringLiteral("-c"), dir + QStringLiteral("/nginx.conf")});
    if (!m_process->waitForStarted(kStartMs)) {
        m_process.reset();
        return false;
    }
    QDeadlineTimer deadline(kStartMs);
    while (!deadline.hasExpired()) {
        // No event loop runs here to notice that the child ended; waitForFinished(0) checks for it
        // without waiting. Leaving early saves the rest of the deadline for a new attempt.
        if (m_process->state() != QProcess::Running || m_process->waitForFinished(0))
            break; // exited: most likely a port was taken meanwhile
        if (Accepts(m_port) && (!options.tls || (Accepts(m_httpsPort) && Accepts(m_untrustedHttpsPort))))
            return true;
        QThread::msleep(20);
    }
    // Reached after an early exit or an expired deadline; in the second case nginx is still
    // running and must go before the next attempt.
    Stop();
    return false;
}

void NginxServer::Stop()
{
    m_running = false;
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate(); // SIGTERM: nginx's fast shutdown, workers included
        // SIGKILL is the fallback for a master that ignores SIGTERM for five seconds; the second
        // wait collects the killed process.
        if (!m_process->waitForFinished(kStopMs)) {
            m_process->kill();
            m_process->waitForFinished(kStopMs);
        }
    }
    // A null pointer makes a further Stop return early, as when the destructor follows a failed
    // Start.
    m_process.reset();
}

} // namespace Brenvik::Test
