// Wall time, throughput and peak resident memory of one large download through DownloaderQt,
// beside `curl -o` of the same file from the same loopback nginx, runs alternating.
//
// Usage: DownloaderBench [--runs N] [--size-mib M]
// Each download runs in a child process of its own, so its peak RSS (ru_maxrss from wait4) is its
// own. Prints every run and the medians; asserts nothing. Needs nginx and curl.
#include "DownloadManager/DownloaderQt/DownloaderQt.h"
#include "host/IInternetConnectionChecker.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

#include <glog/logging.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// main() writes a test file, serves it through a private nginx and hands each client to Spawn(),
// which measures the child from start to exit. For the downloader's side it runs this same
// executable again with --fetch, an option the usage text leaves out; that child goes straight to
// Fetch() and answers only through its exit status. The file must be complete and the server
// accepting before the first run, and the URL can be built only once Start() has settled on a
// port.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

class AlwaysConnected : public Brenvik::App::IInternetConnectionChecker {
public:
    bool IsConnected() const override { return true; }
    std::chrono::milliseconds GetCheckInterval() const override { return std::chrono::milliseconds(60000); }
};

class QuitOnFinish : public Brenvik::Util::IDownloadObserver {
public:
    // Runs inside the event loop that Fetch() entered; storing the result before quit() lets
    // Fetch() read it as soon as exec() returns.
    void Update(Event event, const std::any& value) override
    {
        if (event != FinishEvent)
            return;
        // The cast needs exactly the pair type that FinishEvent carries; any other payload throws
        // std::bad_any_cast.
        result = std::any_cast<const std::pair<QUrl, Brenvik::Util::IDownloader::Result>&>(value).second;
        QCoreApplication::quit();
    }
    // Starts with code 0 and no filename, so the code alone does not prove a finished download;
    // Fetch() compares the size too.
    Brenvik::Util::IDownloader::Result result;
};

// Child: one download through DownloaderQt; exit status 0 when the file has the expected size.
int Fetch(int argc, char** argv, const char* url, long long expectedSize)
{
    FLAGS_logtostderr = true;
    FLAGS_minloglevel = google::GLOG_WARNING;
    google::InitGoogleLogging(argv[0]);
    QCoreApplication app(argc, argv);
    // Declared before the downloader, which holds a pointer to it, so that it is destroyed after
    // it.
    QuitOnFinish observer;
    auto downloader =
        std::make_unique<Brenvik::Util::DownloaderQt>(&observer, std::make_shared<AlwaysConnected>(), nullptr);
    downloader->Download(QUrl(QString::fromUtf8(url)), QStringLiteral("DownloaderBench"), {}, 0);
    app.exec();
    // Read while the downloader still exists, because its temporary directory may go together with
    // it.
    const qint64 size = QFileInfo(observer.result.filename).size();
    if (observer.result.code != 0 || size != expectedSize) {
        std::fprintf(stderr, "download failed: code %d, %lld of %lld bytes\n", observer.result.code,
                     static_cast<long long>(size), expectedSize);
        return 1;
    }
    return 0;
}

struct Run {
    double seconds = 0;
    long maxRssKiB = 0;
    bool ok = false;
};

// The time covers process start and exit as well as the transfer, for both clients alike. If the
// child cannot be started or waited for, the returned record keeps ok false and 0 seconds.
Run Spawn(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    // The pointers borrow the strings in `args`, which must stay unchanged until the child is
    // started; the list ends with a null pointer, as the spawn call requires.
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Run run;
    const auto start = Clock::now();
    pid_t pid = 0;
    // Handing over environ lets the clients inherit the TMPDIR that main() sets before the first
    // run.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::perror(argv[0]);
        return run;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Linux gives this in KiB, hence the division by 1024 where main() prints MiB.
    run.maxRssKiB = usage.ru_maxrss;
    // The exit status means something only after a normal exit, so a child killed by a signal
    // counts as failed.
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// Binds with port 0, so the kernel picks an unused port, and reads the choice back with
// getsockname. The socket is closed again for nginx to bind the port; another process may take it
// in between, which is why Start() retries.
int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool Accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A private nginx in the foreground serving `root`; stopped by the destructor.
class Nginx {
public:
    Nginx(const QString& root, const QString& prefix) : m_root(root), m_prefix(prefix) {}
    ~Nginx() { Stop(); }

    // Makes up to five attempts, each with a fresh port and a rewritten configuration, and polls
    // for at most 200 times 50 ms, about 10 seconds, per attempt. Port() is meaningful only after
    // this returned true.
    bool Start()
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_port = FreePort();
            const QString conf = m_prefix + "/nginx.conf";
            QFile file(conf);
            if (!file.open(QIODevice::WriteOnly))
                return false;
            file.write(Config().toUtf8());
            file.close();
            const std::string prefix = m_prefix.toStdString(), confPath = conf.toStdString(),
                              log = (m_prefix + "/error.log").toStdString();
            const char* nginx = QFile::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
            std::vector<const char*> argv = {nginx, "-p",        prefix.c_str(), "-c", confPath.c_str(),
                                             "-e",  log.c_str(), nullptr};
            if (posix_spawnp(&m_pid, nginx, nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0)
                return false;
            for (int i = 0; i < 200; ++i) {
                if (Accepts(m_port))
                    return true;
                // nginx has already exited and is reaped by this call. Clearing m_pid keeps Stop()
                // from signalling a process number the system may have given to another process.
                if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                    m_pid = 0;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            Stop(); // the port was taken meanwhile, or nginx failed: try another
        }
        return false;
    }
    void Stop()
    {
        // kill() with 0 would signal this program's own process group. The check also makes a
        // second Stop(), such as the destructor's, harmless.
        if (m_pid > 0) {
            ::kill(m_pid, SIGQUIT);
            // Waits until nginx is gone, so that no zombie stays and its directory can be removed
            // afterwards.
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = 0;
    }
    int Port() const { return m_port; }

private:
    QString Config() const
    {
        // "daemon off" keeps the spawned process as the master, so m_pid is the one to signal and
        // wait for. Started as root, nginx would otherwise run its workers as an unprivileged
        // user, who cannot enter the private temporary directory.
        return QString("%1daemon off;\nworker_processes 1;\npid %2/nginx.pid;\nerror_log %2/error.log warn;\n"
                       "events { worker_connections 64; }\n"
                       "http {\n access_log off;\n client_body_temp_path %2/cb;\n proxy_temp_path %2/px;\n"
                       " fastcgi_temp_path %2/fc;\n uwsgi_temp_path %2/uw;\n scgi_temp_path %2/sc;\n"
                       " default_type application/octet-stream;\n sendfile on;\n tcp_nopush on;\n"
                       " server { listen 127.0.0.1:%3; root %4; }\n}\n")
            .arg(geteuid() == 0 ? "user root;\n" : "", m_prefix, QString::number(m_port), m_root);
    }

    QString m_root;
    QString m_prefix;
    int m_port = 0;
    pid_t m_pid = 0;
};

// Not sparse: nginx's sendfile would serve holes from no page at all, flattering both clients alike.
bool MakeFile(const QString& path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    // The start value must not be zero, since these shifts and xors would then yield only zeros.
    // It is fixed, so each run of the benchmark writes the same bytes, and x carries over from
    // block to block, so the blocks differ.
    quint64 x = 0x9E3779B97F4A7C15ULL;
    for (qint64 left = size; left > 0;) {
        auto* words = reinterpret_cast<quint64*>(block.data());
        for (int i = 0; i < block.size() / 8; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            words[i] = x;
        }
        const qint64 n = std::min<qint64>(left, block.size());
        if (file.write(block.constData(), n) != n)
            return false;
        left -= n;
    }
    return true;
}

// Needs at least one value; main() ensures that by raising the run count to 1 or more. Takes a
// copy because it sorts: 3, 1, 2 gives 2, and 1, 2, 3, 4 gives 2.5.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 3;
    long long sizeMiB = 1024;
    for (int i = 1; i < argc; ++i) {
        // Returns before any directory, file or server is made, as the child uses those of its
        // parent.
        if (!std::strcmp(argv[i], "--fetch") && i + 2 < argc)
            return Fetch(argc, argv, argv[i + 1], std::atoll(argv[i + 2]));
        // Text that is no number becomes 0 and is raised to 1; an option without its value falls
        // through to the usage message.
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--size-mib") && i + 1 < argc)
            sizeMiB = std::max(1LL, std::atoll(argv[++i]));
        else {
            std::fprintf(stderr, "usage: %s [--runs N] [--size-mib M]\n", argv[0]);
            return 2;
        }
    }

    // Declared before nginx, so the server is stopped before its directory is deleted.
    QTemporaryDir work;
    if (!work.isValid())
        return 1;
    const QString root = work.path() + "/root", prefix = work.path() + "/nginx", out = work.path() + "/out";
    QDir().mkpath(root);
    QDir().mkpath(prefix);
    QDir().mkpath(out);
    // MiB to bytes: 1024 becomes 1073741824, the size each --fetch child checks its file against.
    const qint64 size = sizeMiB << 20;
    if (!MakeFile(root + "/big.bin", size)) {
        std::fprintf(stderr, "could not write the %lld MiB test file\n", sizeMiB);
        return 1;
    }
    Nginx nginx(root, prefix);
    if (!nginx.Start()) {
        std::fprintf(stderr, "nginx did not start (Debian: apt-get install nginx-light); see %s/error.log\n",
                     qPrintable(prefix));
        return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/big.bin";
    // The resolved path of the running program, independent of argv[0] and the search path.
    const std::string self = QFileInfo("/proc/self/exe").canonicalFilePath().toStdString();
    const std::string curlOut = (out + "/big.bin").toStdString();
    // The downloader's temporary directories go below `out` too: same file system as curl's file.
    setenv("TMPDIR", out.toUtf8().constData(), 1);

    std::printf("%lld MiB from %s, %d runs each, alternating\n", sizeMiB, url.c_str(), runs);
    std::printf("%-12s %4s %10s %12s %12s\n", "client", "run", "wall s", "MiB/s", "peak RSS MiB");
    std::vector<double> oursTime, oursRss, curlTime, curlRss;
    bool allOk = true;
    // 1024 MiB in 0.5 s prints as 2048.0 MiB/s. One failed run clears allOk for good, and with it
    // the exit status.
    const auto print = [&](const char* name, int i, const Run& r) {
        std::printf("%-12s %4d %10.3f %12.1f %12.1f%s\n", name, i, r.seconds, sizeMiB / r.seconds, r.maxRssKiB / 1024.0,
                    r.ok ? "" : "  FAILED");
        std::fflush(stdout);
        allOk &= r.ok;
    };
    for (int i = 1; i <= runs; ++i) {
        const Run ours = Spawn({self, "--fetch", url, std::to_string(size)});
        print("DownloaderQt", i, ours);
        oursTime.push_back(ours.seconds);
        oursRss.push_back(ours.maxRssKiB / 1024.0);

        // With -f curl exits with an error when the server answers with an HTTP error, so such a
        // run is not counted as ok.
        const Run curl = Spawn({"curl", "-s", "-f", "-o", curlOut, url});
        print("curl", i, curl);
        curlTime.push_back(curl.seconds);
        curlRss.push_back(curl.maxRssKiB / 1024.0);
        // Makes the next curl run create its file anew instead of truncating an old one.
        QFile::remove(QString::fromStdString(curlOut));
    }
    // Throughput is derived from the median time, not taken as a median of its own.
    std::printf("median: DownloaderQt %.3f s %.1f MiB/s %.1f MiB RSS; curl %.3f s %.1f MiB/s %.1f MiB RSS\n",
                Median(oursTime), sizeMiB / Median(oursTime), Median(oursRss), Median(curlTime),
                sizeMiB / Median(curlTime), Median(curlRss));
    std::printf("wall time ratio DownloaderQt/curl: %.2f (target <= 1.00); highest peak RSS %.1f MiB (target < 64)\n",
                Median(oursTime) / Median(curlTime), *std::max_element(oursRss.begin(), oursRss.end()));
    // Only failed runs change the status; missing a printed target does not.
    return allOk ? 0 : 1;
}
