// Downloads the URLs through libcurl's multi interface into OUTDIR, placing each file as the
// library does: the bytes go to a temporary file in one directory of the run, the server's
// Last-Modified is set on the open file, and only then is it renamed to its final name. It measures
// what a transport behind the engine could reach on this machine; it is not the library's code
// and shares none of its guarantees (no resume, no partial store, no cache).
//
// Each thread runs one multi handle with everything of its transfers: the transfers, the writes
// and the placement. Connections are reused through the multi handle's connection cache; DNS and
// TLS sessions are shared between the transfers of a thread.
//
// Usage: CurlMultiFetchBench [--cacert FILE] [--parallel N] [--threads T] [--http2] [--buffer-kib K]
//                            [--stats] OUTDIR URL...
// --cacert: trust the PEM certificates in FILE for https.
// --parallel: at most N transfers at once in all (default: all).
// --threads: T threads, each with its own multi handle, the URLs dealt out in turn (default: 1).
// --http2: offer HTTP/2 over TLS and multiplex (default: HTTP/1.1, like the library).
// --buffer-kib: libcurl's receive buffer per transfer (default: libcurl's own, 16 KiB).
// --stats: at the end, print one line: the process's CPU time, connections opened, downloads, MiB.
// Prints failures (and the stats line) only; exit status 0 when every URL ended with its file in
// OUTDIR.
#include <curl/curl.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

int Usage(const char* program)
{
    std::fprintf(stderr,
                 "usage: %s [--cacert FILE] [--parallel N] [--threads T] [--http2] [--buffer-kib K] [--stats] OUTDIR "
                 "URL...\n",
                 program);
    return 2;
}

// The last path segment, as the library names a file without a server-given name.
std::string FileNameOf(const std::string& url)
{
    std::string path = url;
    const size_t query = path.find_first_of("?#");
    if (query != std::string::npos)
        path.erase(query);
    const size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.empty() ? std::string("index.html") : name;
}

// One transfer in flight; owned by FetchAll's slots and used only on FetchAll's thread.
struct Transfer {
    CURL* easy = nullptr;
    std::string url;
    std::string temporary;
    int fd = -1;
    bool writeFailed = false;
};

size_t WriteToFile(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const size_t total = size * count;
    size_t done = 0;
    while (done < total) {
        const ssize_t n = ::write(transfer->fd, data + done, total - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            transfer->writeFailed = true;
            return 0; // libcurl ends the transfer with CURLE_WRITE_ERROR
        }
        done += static_cast<size_t>(n);
    }
    return total;
}

double CpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The placement and counts of one thread's transfers; owned by main, used only by that thread.
class Run {
public:
    // `prefix` keeps the temporary names of this run apart from other threads' in the same directory.
    Run(std::string outDir, std::string partialDir, std::string prefix)
        : outDir_(std::move(outDir)), partialDir_(std::move(partialDir)), prefix_(std::move(prefix))
    {
    }

    // Opens the temporary file of `url` and hands the transfer to the multi handle.
    bool Start(CURLM* multi, Transfer& transfer, const std::string& url)
    {
        transfer.url = url;
        transfer.writeFailed = false;
        transfer.temporary = partialDir_ + "/" + prefix_ + std::to_string(sequence_++) + ".part";
        transfer.fd = ::open(transfer.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (transfer.fd < 0) {
            std::fprintf(stderr, "failed: %s (cannot create %s: %s)\n", url.c_str(), transfer.temporary.c_str(),
                         std::strerror(errno));
            return false;
        }
        curl_easy_setopt(transfer.easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(transfer.easy, CURLOPT_PRIVATE, &transfer);
        curl_multi_add_handle(multi, transfer.easy);
        return true;
    }

    // Places the finished file, or removes its bytes. Returns whether the file is in place.
    bool Finish(Transfer& transfer, CURLcode result)
    {
        bool ok = result == CURLE_OK && !transfer.writeFailed;
        if (ok) {
            curl_off_t modified = -1;
            if (curl_easy_getinfo(transfer.easy, CURLINFO_FILETIME_T, &modified) == CURLE_OK && modified >= 0) {
                const timespec times[2] = {{static_cast<time_t>(modified), 0}, {static_cast<time_t>(modified), 0}};
                ::futimens(transfer.fd, times);
            }
            long connections = 0;
            curl_easy_getinfo(transfer.easy, CURLINFO_NUM_CONNECTS, &connections);
            connections_ += connections;
            curl_off_t received = 0;
            curl_easy_getinfo(transfer.easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
            bytes_ += received;
        }
        if (::close(transfer.fd) != 0)
            ok = false;
        transfer.fd = -1;
        const std::string target = outDir_ + "/" + FileNameOf(transfer.url);
        if (ok && ::rename(transfer.temporary.c_str(), target.c_str()) != 0)
            ok = false;
        if (!ok) {
            ::unlink(transfer.temporary.c_str());
            std::fprintf(stderr, "failed: %s (%s)\n", transfer.url.c_str(),
                         transfer.writeFailed ? "write failed" : curl_easy_strerror(result));
        }
        return ok;
    }

    long connections() const { return connections_; }
    curl_off_t bytes() const { return bytes_; }

private:
    const std::string outDir_;
    const std::string partialDir_;
    const std::string prefix_;
    unsigned long long sequence_ = 0;
    long connections_ = 0;
    curl_off_t bytes_ = 0;
};

struct Options {
    std::string cacert;
    bool http2 = false;
    long bufferKib = 0;
};

struct Outcome {
    size_t failures = 0;
    long connections = 0;
    curl_off_t bytes = 0;
};

// Fetches the queue's URLs, at most `parallel` at once, on the calling thread with a multi handle
// of its own.
Outcome FetchAll(std::deque<std::string> queue, long parallel, const Options& options, Run& run)
{
    CURLSH* share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, parallel);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, parallel);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, options.http2 ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);

    // Slots are never moved once made: each easy handle's CURLOPT_PRIVATE points at its own.
    std::vector<Transfer> slots(static_cast<size_t>(parallel));
    std::vector<Transfer*> idle;
    for (Transfer& slot : slots) {
        slot.easy = curl_easy_init();
        CURL* easy = slot.easy;
        curl_easy_setopt(easy, CURLOPT_SHARE, share);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteToFile);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &slot);
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 50L);
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(easy, CURLOPT_FILETIME, 1L);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "CurlMultiFetchBench");
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, options.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
        if (options.http2)
            curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
        if (options.bufferKib > 0)
            curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, options.bufferKib * 1024L);
        if (!options.cacert.empty())
            curl_easy_setopt(easy, CURLOPT_CAINFO, options.cacert.c_str());
        idle.push_back(&slot);
    }

    Outcome outcome;
    size_t running = 0;
    const auto startMore = [&] {
        while (!idle.empty() && !queue.empty()) {
            Transfer* slot = idle.back();
            const std::string url = queue.front();
            queue.pop_front();
            if (run.Start(multi, *slot, url)) {
                idle.pop_back();
                ++running;
            } else {
                ++outcome.failures;
            }
        }
    };
    startMore();
    while (running > 0) {
        int stillRunning = 0;
        if (curl_multi_perform(multi, &stillRunning) != CURLM_OK)
            break;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            Transfer* transfer = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&transfer));
            const CURLcode result = message->data.result;
            if (!run.Finish(*transfer, result))
                ++outcome.failures;
            curl_multi_remove_handle(multi, transfer->easy);
            --running;
            idle.push_back(transfer);
        }
        startMore();
        if (running > 0 && curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK)
            break;
    }
    outcome.failures += queue.size(); // never started: the multi handle failed
    for (Transfer& slot : slots) {
        if (slot.fd >= 0) { // a transfer the loop left when the multi handle failed
            ::close(slot.fd);
            ::unlink(slot.temporary.c_str());
            curl_multi_remove_handle(multi, slot.easy);
            ++outcome.failures;
        }
        curl_easy_cleanup(slot.easy);
    }
    curl_multi_cleanup(multi);
    curl_share_cleanup(share);
    outcome.connections = run.connections();
    outcome.bytes = run.bytes();
    return outcome;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    long parallel = 0;
    long threads = 1;
    bool stats = false;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        const std::string option = argv[i];
        if (option == "--cacert" && i + 1 < argc) {
            options.cacert = argv[++i];
        } else if ((option == "--parallel" || option == "--threads" || option == "--buffer-kib") && i + 1 < argc) {
            const long value = std::strtol(argv[++i], nullptr, 10);
            if (value < 1)
                return Usage(argv[0]);
            (option == "--parallel" ? parallel : option == "--threads" ? threads : options.bufferKib) = value;
        } else if (option == "--http2") {
            options.http2 = true;
        } else if (option == "--stats") {
            stats = true;
        } else {
            return Usage(argv[0]);
        }
    }
    if (argc - i < 2)
        return Usage(argv[0]);
    const std::string outDir = argv[i++];
    struct stat info{};
    if (::stat(outDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return Usage(argv[0]);

    std::set<std::string> seen;
    std::vector<std::string> urls;
    for (; i < argc; ++i) {
        if (seen.insert(argv[i]).second)
            urls.emplace_back(argv[i]);
    }
    if (parallel == 0 || static_cast<size_t>(parallel) > urls.size())
        parallel = static_cast<long>(urls.size());
    threads = std::min(threads, parallel);

    // One directory for the run's temporary files, on the same file system as the final names.
    std::string partialTemplate = outDir + "/.partial-XXXXXX";
    if (!::mkdtemp(partialTemplate.data())) {
        std::fprintf(stderr, "cannot create a temporary directory in %s: %s\n", outDir.c_str(), std::strerror(errno));
        return 1;
    }
    const std::string partialDir = partialTemplate;

    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Thread t owns queues[t], runs[t] and outcomes[t]; the threads share nothing else but the
    // directories, in which the prefixes keep their names apart.
    const auto count = static_cast<size_t>(threads);
    std::vector<std::deque<std::string>> queues(count);
    for (size_t u = 0; u < urls.size(); ++u)
        queues[u % count].push_back(urls[u]);
    std::vector<Run> runs;
    for (size_t t = 0; t < count; ++t)
        runs.emplace_back(outDir, partialDir, std::to_string(t) + "-");
    std::vector<Outcome> outcomes(count);
    const auto shareOf = [&](size_t t) { return parallel / threads + (static_cast<long>(t) < parallel % threads ? 1 : 0); };
    const double cpuAtStart = CpuMs();
    std::vector<std::thread> workers;
    for (size_t t = 1; t < count; ++t)
        workers.emplace_back([&, t] { outcomes[t] = FetchAll(std::move(queues[t]), shareOf(t), options, runs[t]); });
    outcomes[0] = FetchAll(std::move(queues[0]), shareOf(0), options, runs[0]);
    for (std::thread& worker : workers)
        worker.join();
    const double cpuMs = CpuMs() - cpuAtStart;
    curl_global_cleanup();
    ::rmdir(partialDir.c_str());

    Outcome total;
    for (const Outcome& outcome : outcomes) {
        total.failures += outcome.failures;
        total.connections += outcome.connections;
        total.bytes += outcome.bytes;
    }
    if (stats) {
        const double mib = static_cast<double>(total.bytes) / (1 << 20);
        std::fprintf(stderr, "stats: cpu-ms %.1f connections %ld downloads %zu mib %.2f\n", cpuMs, total.connections,
                     urls.size(), mib);
    }
    return total.failures == 0 ? 0 : 1;
}
