#include "tests/support/NginxServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Brenvik::Test {

namespace {

constexpr int kStartMs = 10000;
constexpr int kStopMs = 5000;

} // namespace

QString NginxServer::Binary()
{
    const QString debian = QStringLiteral("/usr/sbin/nginx");
    if (QFileInfo(debian).isExecutable())
        return debian;
    return QStandardPaths::findExecutable(QStringLiteral("nginx"));
}

bool NginxServer::Available() { return !Binary().isEmpty(); }

quint16 NginxServer::FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

NginxServer::NginxServer(const QString& rootDir)
{
    if (!Available() || !m_dir.isValid())
        return;
    // The port is only known free when picked; another process may take it before nginx binds it.
    for (int attempt = 0; attempt < 5 && !m_running; ++attempt)
        m_running = Start(rootDir);
}

NginxServer::~NginxServer() { Stop(); }

bool NginxServer::IsRunning() const { return m_running; }

QString NginxServer::Url(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port) + path;
}

QString NginxServer::ErrorLog() const
{
    QFile log(m_dir.filePath(QStringLiteral("error.log")));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

bool NginxServer::Start(const QString& rootDir)
{
    Stop();
    m_port = FreeLoopbackPort();
    if (m_port == 0)
        return false;
    const QString dir = m_dir.path();
    QDir().mkpath(dir + QStringLiteral("/temp"));
    const QString root = QFileInfo(rootDir).absoluteFilePath();
    QString config;
    if (::geteuid() == 0) // workers would drop to nobody, who may not read the root
        config += QStringLiteral("user root;\n");
    config += QStringLiteral(
                  "daemon off;\n"
                  "worker_processes 1;\n"
                  "worker_rlimit_nofile 4096;\n"
                  "pid %1/nginx.pid;\n"
                  "error_log %1/error.log warn;\n"
                  "events { worker_connections 2048; }\n"
                  "http {\n"
                  "  access_log off;\n"
                  "  client_body_temp_path %1/temp/body;\n"
                  "  proxy_temp_path %1/temp/proxy;\n"
                  "  fastcgi_temp_path %1/temp/fastcgi;\n"
                  "  uwsgi_temp_path %1/temp/uwsgi;\n"
                  "  scgi_temp_path %1/temp/scgi;\n"
                  "  default_type application/octet-stream;\n"
                  "  sendfile on;\n"
                  "  tcp_nopush on;\n"
                  "  keepalive_timeout 65;\n"
                  "  keepalive_requests 100000;\n"
                  "  server {\n"
                  "    listen 127.0.0.1:%2;\n"
                  "    server_name localhost;\n"
                  "    root \"%3\";\n"
                  "    location / { }\n"
                  "  }\n"
                  "}\n")
                  .arg(dir)
                  .arg(m_port)
                  .arg(root);
    QFile file(dir + QStringLiteral("/nginx.conf"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(config.toUtf8()) < 0)
        return false;
    file.close();

    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->setStandardOutputFile(QProcess::nullDevice());
    // -e: nginx opens its error log before reading the config; keep that one private too.
    m_process->start(Binary(), {QStringLiteral("-p"), dir + QLatin1Char('/'), QStringLiteral("-e"),
                                dir + QStringLiteral("/error.log"), QStringLiteral("-c"),
                                dir + QStringLiteral("/nginx.conf")});
    if (!m_process->waitForStarted(kStartMs)) {
        m_process.reset();
        return false;
    }
    QDeadlineTimer deadline(kStartMs);
    while (!deadline.hasExpired()) {
        if (m_process->state() != QProcess::Running || m_process->waitForFinished(0))
            break; // exited: most likely the port was taken meanwhile
        QTcpSocket probe;
        probe.connectToHost(QStringLiteral("127.0.0.1"), m_port);
        if (probe.waitForConnected(200))
            return true;
        QThread::msleep(20);
    }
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
        if (!m_process->waitForFinished(kStopMs)) {
            m_process->kill();
            m_process->waitForFinished(kStopMs);
        }
    }
    m_process.reset();
}

} // namespace Brenvik::Test
