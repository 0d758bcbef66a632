// What a download may carry along its redirections, and what must never pass from one download to
// another, through both factories of the library: cookies of the chain, the host's origin-bound
// headers, credentials named in a URL, and a download's own login.
#include "DownloadManager/CreateDefaultDownloader.h"
#include "DownloadManager/CreateResumableDownloader.h"
#include "DownloadManager/DownloadManager.h"
#include "DownloadManager/Engine/RedirectFollower.h"
#include "DownloadManager/GetUrlRemoteMetadata.h"
#include "DownloadManager/TransferEnvironment.h"
#include "host/TemporaryDir.h"

#include "tests/support/FakeConnectionChecker.h"
#include "tests/support/FixedCustomizationManager.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/Wait.h"
#include "tests/support/TestTransport.h"

#include <QFile>
#include <QMap>
#include <QNetworkRequest>
#include <QUrl>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace {

using Brenvik::Test::HttpRequest;
using Brenvik::Test::HttpResponse;
using Brenvik::Test::TestHttpServer;
using Brenvik::Test::WaitFor;
using Brenvik::Util::DownloadManager;
using Brenvik::Util::ExtraRequestHeaders;
using Brenvik::Util::LoginSettings;

// The first half of the test parameter. UseFactory reads it to choose which creator the manager
// gets, so every TEST_P body below runs unchanged against both.
enum class Factory { Default, Resumable };

// The finish codes the tests expect from DownloadComplete. Fetch and Finish return -1 when nothing
// came, so a timeout matches neither of them.
constexpr int kFileAvailable = 0;
constexpr int kNetworkFailure = 2;

// Compared as a whole string, so a request with no login and one with another login look the same
// to Guarded.
const char* const kBasicUserSecret = "Basic dXNlcjpzZWNyZXQ="; // user:secret

// `location` may be a path on the same server, as "/file", or a full URL that leads to another
// host or port.
HttpResponse RedirectTo(const QString& location, std::vector<std::pair<std::string, std::string>> headers = {})
{
    HttpResponse response = HttpResponse::Redirect(302, location.toStdString());
    // The extra headers are appended, so those the redirection already has stay in place.
    for (auto& header : headers)
        response.headers.push_back(std::move(header));
    return response;
}

// Wants user:secret, and challenges for it otherwise.
HttpResponse Guarded(const HttpRequest& request)
{
    // Each request is judged by its own header alone. The server remembers no login, so a path
    // that answered 200 once still challenges the next request that comes without one.
    if (request.Header("Authorization") == kBasicUserSecret)
        return HttpResponse::Ok("private\n");
    HttpResponse challenge = HttpResponse::Status(401, "log in\n");
    // This replaces the whole header list. All guarded paths name the same realm, so a login
    // remembered for one of them would fit the others too, which is what the isolation tests rely
    // on.
    challenge.headers = {{"WWW-Authenticate", "Basic realm=\"site\""}};
    return challenge;
}

// Where the downloads run: a downloader sharing nothing, or one of the manager's environment whose
// downloads run on transfer threads (what they share there must isolate them all the same).
enum class Where { Alone, TransferThreads };

// Each test runs once for every pair of factory and place, four times in all, with a new server,
// manager and temporary directory each time.
class RedirectIsolationTest : public testing::TestWithParam<std::tuple<Factory, Where>> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        // The variable belongs to the whole process, so its old value is kept for TearDown. It is
        // changed before the manager exists, so that temporary files looked up through it land in
        // m_tmp.
        m_oldTmpDir = qgetenv("TMPDIR");
        qputenv("TMPDIR", m_tmp.path().toLocal8Bit());
        m_manager = std::make_unique<DownloadManager>(
            std::make_shared<Brenvik::Test::FakeConnectionChecker>(),
            std::make_shared<Brenvik::Test::FixedCustomizationManager>("Isolation/1.0"));
        // For Where::Alone m_environment stays null, and UseFactory hands that null on to the
        // factory.
        if (std::get<Where>(GetParam()) == Where::TransferThreads) {
            Brenvik::Util::TransferSettings settings;
            settings.transferThreads = 2;
            m_environment = std::make_shared<Brenvik::Util::TransferEnvironment>(settings);
            m_manager->SetTransferEnvironment(m_environment);
        }
        // The lambda has no context object, so it runs on the thread that emits the signal.
        // m_completions has no lock and is read by the test, which relies on the signal coming on
        // the test's own thread.
        QObject::connect(m_manager.get(), &DownloadManager::DownloadComplete,
                         [this](int code, const QUrl& url, const QString&) { m_completions[url] << code; });
        // Gives each test a creator with no headers and no login. A test that needs either calls
        // UseHeaders, UseLogin or UseFactory again, which replaces this one.
        UseHeaders({});
    }
    void TearDown() override
    {
        // The manager goes first, while everything it may touch is alive. Left to the destructor,
        // m_completions would be destroyed before it, being declared later, though the manager's
        // signal writes there.
        m_manager.reset();
        qputenv("TMPDIR", m_oldTmpDir);
    }

    // UseHeaders and UseLogin do not add up: each installs a new creator with the other's part
    // empty. A test that needs both must call UseFactory itself.
    void UseHeaders(const ExtraRequestHeaders& headers) { UseFactory(*m_manager, m_environment, headers, {}); }
    void UseLogin(const LoginSettings& login) { UseFactory(*m_manager, m_environment, {}, login); }
    // `environment` null: a downloader sharing nothing.
    void UseFactory(DownloadManager& manager, const std::shared_ptr<Brenvik::Util::TransferEnvironment>& environment,
                    const ExtraRequestHeaders& headers, const LoginSettings& login)
    {
        if (std::get<Factory>(GetParam()) == Factory::Default) {
            Brenvik::Util::DownloadSettings settings;
            settings.login = login;
            // Everything is captured by value, because the creator is called after this function
            // has returned and its reference parameters may be gone. The copied pointer also keeps
            // the environment alive as long as the creator.
            manager.SetCustomCreateDownloader([headers, environment, settings](auto* observer, const auto& checker) {
                return Brenvik::Util::CreateDefaultDownloader(observer, checker, environment, headers, settings);
            });
            return;
        }
        Brenvik::Util::ResumableDownloaderOptions options;
        // Several tests count requests exactly, such as two for a challenge and its answer. A
        // repeated attempt would upset those counts and blur what a single download sends.
        options.retries = 0;
        options.login = login;
        options.transport = Brenvik::Test::TestTransport();
        manager.SetCustomCreateDownloader([options, headers, environment](auto* observer, const auto& checker) {
            return Brenvik::Util::CreateResumableDownloader(observer, checker, options, environment, headers);
        });
    }

    // The finish code of `url`'s download, or -1 when it never came.
    int Fetch(const QUrl& url)
    {
        // A URL may be fetched only once per test. m_completions is never cleared, so a second
        // Fetch of the same URL would find the old entry and return its code without waiting.
        m_manager->Download(url);
        return Finish(url);
    }
    // Separate from Fetch so that a test can start several downloads and then wait for each one.
    int Finish(const QUrl& url)
    {
        // The lookup uses the whole URL, user info included, so the manager must report a download
        // under the very URL it was given.
        if (!WaitFor([&] { return m_completions.contains(url); }))
            return -1;
        return m_completions[url].value(0, -1);
    }

    Brenvik::Util::TemporaryDir m_tmp;
    QByteArray m_oldTmpDir;
    TestHttpServer m_server; // 127.0.0.1; outlives the manager
    std::shared_ptr<Brenvik::Util::TransferEnvironment> m_environment;
    std::unique_ptr<DownloadManager> m_manager;
    // Finish codes by URL, in order of arrival. Finish reads the first one only.
    QMap<QUrl, QList<int>> m_completions;
};

TEST_P(RedirectIsolationTest, ACookieSetOnARedirectionReachesItsTarget)
{
    m_server.On("/login", RedirectTo("/file", {{"Set-Cookie", "session=s1; Path=/"}}));
    m_server.On("/file", [](const HttpRequest& request) {
        // The match is exact, so a missing cookie, or a second one beside it, gives 403 and the
        // download fails.
        return request.Header("Cookie") == "session=s1" ? HttpResponse::Ok("file\n") : HttpResponse::Status(403);
    });
    EXPECT_EQ(Fetch(QUrl(m_server.Url("/login"))), kFileAvailable);
    // The status is that of the last response in the chain, not the 302 that set the cookie.
    EXPECT_EQ(m_manager->FinishReason(QUrl(m_server.Url("/login"))).httpStatus, 200);

    // Another download from the same site starts without that session.
    m_server.On("/other", HttpResponse::Ok("other\n"));
    // The cookie was set with Path=/, which covers /other as well. If it is absent here, that is
    // because the downloads are kept apart and not because the path did not match.
    EXPECT_EQ(Fetch(QUrl(m_server.Url("/other"))), kFileAvailable);
    const auto others = m_server.Requests("/other");
    ASSERT_EQ(others.size(), 1u);
    EXPECT_FALSE(others[0].HasHeader("Cookie")) << others[0].Header("Cookie");
}

TEST_P(RedirectIsolationTest, ACredentialOnARedirectionAnswersNoOtherDownloadsChallenge)
{
    QUrl withLogin(m_server.Url("/a"));
    // The login travels inside the Location header, as user:secret@ before the host, so only the
    // download that follows this redirection learns it.
    withLogin.setUserInfo("user:secret");
    m_server.On("/lend", RedirectTo(withLogin.toString()));
    m_server.On("/a", Guarded);
    m_server.On("/private", Guarded);
    // The second download is on its way, on the same host, before the first one's login is used,
    // and asks for the guarded file only once that login has been answered.
    std::mutex mutex;
    std::condition_variable loggedIn;
    bool authorized = false;
    m_server.On("/a", [&](const HttpRequest& request) {
        HttpResponse response = Guarded(request);
        // A 200 from Guarded means the request carried the right login. From that moment a shared
        // credential cache could hold it, so this is when the waiting download may go on.
        if (response.status == 200) {
            std::lock_guard<std::mutex> lock(mutex);
            authorized = true;
            loggedIn.notify_all();
        }
        return response;
    });
    // This handler blocks while /a is being answered, so the test needs a server that handles the
    // two connections at the same time.
    m_server.On("/gate", [&](const HttpRequest&) {
        std::unique_lock<std::mutex> lock(mutex);
        // The result is not looked at: after 20 seconds the redirection goes out anyway, so the
        // test ends instead of hanging, and the check on `authorized` below then fails it.
        loggedIn.wait_for(lock, std::chrono::seconds(20), [&] { return authorized; });
        return RedirectTo("/private");
    });
    const QUrl first(m_server.Url("/lend"));
    const QUrl second(m_server.Url("/gate"));
    // The waiting download starts first, so that it is already under way when the other one logs
    // in.
    m_manager->Download(second);
    m_manager->Download(first);
    EXPECT_EQ(Finish(first), kFileAvailable);
    // With no login of its own the second download can only fail at the challenge. Success would
    // mean that it borrowed one.
    EXPECT_EQ(Finish(second), kNetworkFailure) << "answered with the other download's login";
    ASSERT_TRUE(authorized) << "the first download logged in while the second one waited";
    // The finish code alone would miss a login that was sent and refused, so the requests
    // themselves are checked too.
    for (const HttpRequest& request : m_server.Requests("/private"))
        EXPECT_FALSE(request.HasHeader("Authorization")) << request.Header("Authorization");
}

TEST_P(RedirectIsolationTest, AUrlsCredentialNeverGoesToTheHostItRedirectsTo)
{
    TestHttpServer elsewhere("127.0.0.2", m_server.Port());
    elsewhere.On("/b", Guarded);
    QUrl start(m_server.Url("/start"));
    start.setUserInfo("user:secret");
    m_server.On("/start", [&](const HttpRequest& request) {
        // The credential is this host's: it answers the challenge here.
        if (request.Header("Authorization") != kBasicUserSecret)
            return Guarded(request);
        // Reached only once the login has been sent, so the download holds a working credential at
        // the moment it changes host. The guarded target then challenges it, and it must have no
        // answer.
        return RedirectTo(elsewhere.Url("/b"));
    });
    EXPECT_EQ(Fetch(start), kNetworkFailure);
    ASSERT_EQ(m_server.Requests("/start").size(), 2u) << "challenged, then answered";
    const auto there = elsewhere.Requests("/b");
    // Without this the loop below would pass on an empty list, as when the redirection was never
    // followed.
    ASSERT_FALSE(there.empty());
    for (const HttpRequest& request : there)
        EXPECT_FALSE(request.HasHeader("Authorization")) << request.Header("Authorization");
}

// The host's headers along a redirection from `origin` to each of three targets, asked for by
// `send`, which must follow the redirection to its end: Authorization, Cookie and Host reach the
// target only on the origin's scheme, host and port, and the others reach it everywhere.
void ExpectOriginBoundHeadersAtTheOriginOnly(TestHttpServer& origin, const std::function<void(const QUrl&)>& send)
{
    // One redirection from the origin. `target` picks the server it leads to, and `kept` says
    // whether the three bound headers must arrive there.
    struct Case {
        const char* name;
        enum Target { SameOrigin, OtherHost, OtherPort } target;
        bool kept; // the host's Authorization, Cookie and Host reach the target
    };
    const Case cases[] = {
        {"same origin", Case::SameOrigin, true},
        {"other host", Case::OtherHost, false},
        {"other port", Case::OtherPort, false},
    };
    // Each of the two servers differs from the origin in one respect. This one has the origin's
    // port on another address; the next one has a port of its own.
    TestHttpServer otherHost("127.0.0.2", origin.Port());
    TestHttpServer otherPort;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer& server = c.target == Case::SameOrigin  ? origin
                                 : c.target == Case::OtherHost ? otherHost
                                                               : otherPort;
        // The index of the case makes the paths unique: the second case uses /r1 on the origin and
        // /t1 on the other host. Request lists do not mix, and no URL is fetched twice.
        const std::string target = "/t" + std::to_string(&c - cases);
        const std::string start = "/r" + std::to_string(&c - cases);
        server.On(target, HttpResponse::Ok("t\n"));
        origin.On(start, RedirectTo(server.Url(target)));
        send(QUrl(origin.Url(start)));
        // A failed ASSERT inside `send` leaves only that callback. This check carries the stop
        // over to the loop, before requests are examined that may not exist.
        if (testing::Test::HasFatalFailure())
            return;

        const auto first = origin.Requests(start);
        // Guards the indexing below, and also requires that each hop is asked for once only.
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0].Header("Authorization"), "Bearer T");
        EXPECT_EQ(first[0].Header("Cookie"), "pref=1");
        EXPECT_EQ(first[0].Header("Host"), "custom.example");
        const auto hop = server.Requests(target);
        ASSERT_EQ(hop.size(), 1u);
        EXPECT_EQ(hop[0].HasHeader("Authorization"), c.kept) << hop[0].Header("Authorization");
        EXPECT_EQ(hop[0].HasHeader("Cookie"), c.kept) << hop[0].Header("Cookie");
        // An HTTP/1.1 request has a Host header in any case, so its value is compared here, where
        // presence is enough for the other two.
        EXPECT_EQ(hop[0].Header("Host") == "custom.example", c.kept) << hop[0].Header("Host");
        EXPECT_EQ(hop[0].Header("X-Trace"), "t1") << "other headers go everywhere";
    }
}

ExtraRequestHeaders OriginBoundAndOtherHeaders()
{
    ExtraRequestHeaders headers;
    // EXPECT is used because ASSERT works only in functions that return void. A refused header is
    // reported here and not as a puzzling mismatch later.
    EXPECT_TRUE(headers.Set("Authorization", "Bearer T"));
    EXPECT_TRUE(headers.Set("Cookie", "pref=1"));
    EXPECT_TRUE(headers.Set("Host", "custom.example"));
    EXPECT_TRUE(headers.Set("X-Trace", "t1"));
    return headers;
}

TEST_P(RedirectIsolationTest, TheHostsOriginBoundHeadersGoToTheOriginOnly)
{
    UseHeaders(OriginBoundAndOtherHeaders());
    ExpectOriginBoundHeadersAtTheOriginOnly(m_server,
                                            [this](const QUrl& url) { ASSERT_EQ(Fetch(url), kFileAvailable); });
}

// One challenge and the login at hand. `answered` says whether the right login must reach the
// guarded path; it is false for Wrong too, although that case does send one answer.
struct LoginCase {
    const char* name;
    enum Asker { Origin, SameOriginHop, OtherHost, OtherPort } asker; // who challenges
    enum Source { Given, Wrong, Netrc, NetrcMissing, UrlWins } source;
    bool answered;
};

// The login of a download's settings answers its origin's challenges and no one else's: not a
// host or port it is redirected to (even one the .netrc file has a login for), never before it
// is asked, only once when it is refused, and never into a log line.
TEST_P(RedirectIsolationTest, TheDownloadsLoginAnswersItsOriginOnly)
{
    // Created before the first download, so that the log check at the end covers all the cases.
    Brenvik::Test::LogCapture log;
    const LoginCase cases[] = {
        {"the origin asks", LoginCase::Origin, LoginCase::Given, true},
        {"a hop on the origin asks", LoginCase::SameOriginHop, LoginCase::Given, true},
        {"another host asks", LoginCase::OtherHost, LoginCase::Given, false},
        {"another port asks", LoginCase::OtherPort, LoginCase::Given, false},
        {"a refused login is offered once", LoginCase::Origin, LoginCase::Wrong, false},
        {".netrc, the origin asks", LoginCase::Origin, LoginCase::Netrc, true},
        {".netrc, a hop on the origin asks", LoginCase::SameOriginHop, LoginCase::Netrc, true},
        {".netrc, another host asks", LoginCase::OtherHost, LoginCase::Netrc, false},
        {".netrc, another port asks", LoginCase::OtherPort, LoginCase::Netrc, false},
        {"a .netrc file that is not there", LoginCase::Origin, LoginCase::NetrcMissing, false},
        {"the URL's own login wins", LoginCase::Origin, LoginCase::UrlWins, true},
    };
    TestHttpServer otherHost("127.0.0.2", m_server.Port());
    TestHttpServer otherPort;
    // Every host of the test is in it: only the origin's entry may be used.
    const QString netrcPath = m_tmp.path() + "/netrc";
    {
        // The inner block closes the file at its end, so its contents are on disk before a
        // download reads it.
        QFile netrc(netrcPath);
        ASSERT_TRUE(netrc.open(QIODevice::WriteOnly));
        netrc.write("machine 127.0.0.1 login user password secret\nmachine 127.0.0.2 login user password secret\n"
                    "default login user password secret\n");
    }
    for (const LoginCase& c : cases) {
        SCOPED_TRACE(c.name);
        // For example, case 2 guards /guarded2 on otherHost and starts from /r2 on m_server.
        const std::string n = std::to_string(&c - cases);
        TestHttpServer& server = c.asker == LoginCase::OtherHost   ? otherHost
                                 : c.asker == LoginCase::OtherPort ? otherPort
                                                                   : m_server;
        const std::string guarded = "/guarded" + n;
        server.On(guarded, Guarded);
        QUrl start(m_server.Url(guarded));
        // When the origin itself asks, the download starts at the guarded path. In the other cases
        // it starts on the origin and is led there by one redirection.
        if (c.asker != LoginCase::Origin) {
            start = QUrl(m_server.Url("/r" + n));
            m_server.On("/r" + n, RedirectTo(server.Url(guarded)));
        }
        LoginSettings login;
        switch (c.source) {
        case LoginCase::Given: login.user = "user", login.password = "secret"; break;
        case LoginCase::Wrong: login.user = "user", login.password = "wrong"; break;
        case LoginCase::Netrc: login.useNetrc = true, login.netrcFile = netrcPath; break;
        case LoginCase::NetrcMissing: login.useNetrc = true, login.netrcFile = netrcPath + "-missing"; break;
        case LoginCase::UrlWins:
            // The settings hold a wrong password and the URL the right one, so success, with
            // user:secret in the second request, shows which of them was used.
            login.user = "user", login.password = "wrong";
            start.setUserInfo("user:secret");
            break;
        }
        UseLogin(login);
        EXPECT_EQ(Fetch(start), c.answered ? kFileAvailable : kNetworkFailure);
        const auto asked = server.Requests(guarded);
        ASSERT_FALSE(asked.empty());
        // The cases share the origin and the realm, so a login left over from an earlier case
        // would also show up here, in the first request.
        EXPECT_FALSE(asked[0].HasHeader("Authorization")) << "sent before the server asked";
        if (c.answered) {
            ASSERT_EQ(asked.size(), 2u);
            EXPECT_EQ(asked[1].Header("Authorization"), kBasicUserSecret);
        } else if (c.source == LoginCase::Wrong) {
            // Offering the refused login again would add a third request, and might go on without
            // end, since the server refuses it each time.
            ASSERT_EQ(asked.size(), 2u) << "challenged, answered once, refused";
            EXPECT_EQ(asked[1].Header("Authorization"), "Basic dXNlcjp3cm9uZw=="); // user:wrong
        } else {
            // The number of requests is left open here; what matters is that none of them carries
            // a login.
            for (const HttpRequest& request : asked)
                EXPECT_FALSE(request.HasHeader("Authorization")) << request.Header("Authorization");
        }
    }
    ASSERT_FALSE(log.Lines().empty()) << "the downloads log their progress";
    // The paths used here contain neither word, so a hit comes from a password. The UrlWins case
    // has one in its start URL, which must therefore not be logged as it stands.
    for (const std::string& line : log.Texts()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
    }
}

// Two managers share one environment, and with it its network managers: the login one of them
// answered with never answers the other's challenge, though that comes from the same host.
TEST_P(RedirectIsolationTest, ADownloadsLoginAnswersNoOtherDownloadsChallenge)
{
    // One transfer thread at most, so that both managers' downloads lease from the same pool.
    Brenvik::Util::TransferSettings settings;
    // Unlike in SetUp, the Alone runs have an environment here too, with no transfer threads,
    // since sharing one is the point of this test.
    settings.transferThreads = std::get<Where>(GetParam()) == Where::TransferThreads ? 1 : 0;
    const auto environment = std::make_shared<Brenvik::Util::TransferEnvironment>(settings);
    m_manager->SetTransferEnvironment(environment);
    LoginSettings login;
    login.user = "user";
    login.password = "secret";
    // UseLogin would pass m_environment, which is not the shared one, so the factory is set up
    // directly.
    UseFactory(*m_manager, environment, {}, login);
    DownloadManager other(std::make_shared<Brenvik::Test::FakeConnectionChecker>(),
                          std::make_shared<Brenvik::Test::FixedCustomizationManager>("Isolation/1.0"));
    other.SetTransferEnvironment(environment);
    // The second manager gets an empty login, so any Authorization header it sends must have come
    // from the first.
    UseFactory(other, environment, {}, {});
    QMap<QUrl, int> otherCodes;
    QObject::connect(&other, &DownloadManager::DownloadComplete,
                     [&](int code, const QUrl& url, const QString&) { otherCodes[url] = code; });
    m_server.On("/private", Guarded);
    m_server.On("/also-private", Guarded);
    m_server.On("/public", HttpResponse::Ok("public\n"));
    // A plain download first, so that the shared managers hold a connection to the host.
    other.Download(QUrl(m_server.Url("/public")));
    // Waiting here fixes the order: the plain download is over before the login is used, and the
    // login has been used before /also-private is asked for.
    ASSERT_TRUE(WaitFor([&] { return otherCodes.contains(QUrl(m_server.Url("/public"))); }));
    EXPECT_EQ(Fetch(QUrl(m_server.Url("/private"))), kFileAvailable);
    const QUrl second(m_server.Url("/also-private"));
    other.Download(second);
    ASSERT_TRUE(WaitFor([&] { return otherCodes.contains(second); }));
    EXPECT_EQ(otherCodes[second], kNetworkFailure) << "answered with the other manager's login";
    for (const HttpRequest& request : m_server.Requests("/also-private"))
        EXPECT_FALSE(request.HasHeader("Authorization")) << request.Header("Authorization");
}

TEST_P(RedirectIsolationTest, RedirectionsEndAtTheLimit)
{
    // /hopN redirects to /hopN+1 and the last to the file: from /hop1 that is the limit, from /hop0 one more.
    m_server.On("/file", HttpResponse::Ok("end\n"));
    constexpr int kLimit = Brenvik::Util::RedirectFollower::kMaxHops;
    // Were the limit 3, /hop1, /hop2, /hop3 and /file would make three redirections, which is
    // allowed, and starting at /hop0 would make four.
    for (int i = 0; i <= kLimit + 1; ++i)
        m_server.On("/hop" + std::to_string(i), RedirectTo(QString::fromStdString("/hop" + std::to_string(i + 1))));
    // Must come after the loop, as it replaces the handler the loop gave this path. Otherwise the
    // chain would run on past the limit and never reach the file.
    m_server.On("/hop" + std::to_string(kLimit), RedirectTo("/file"));
    EXPECT_EQ(Fetch(QUrl(m_server.Url("/hop1"))), kFileAvailable) << "as many redirections as allowed";
    EXPECT_EQ(Fetch(QUrl(m_server.Url("/hop0"))), kNetworkFailure) << "one more";
    const auto reason = m_manager->FinishReason(QUrl(m_server.Url("/hop0")));
    // Other failures finish with kNetworkFailure too, so the category is what shows that the
    // download stopped because of the redirection.
    EXPECT_EQ(reason.category, Brenvik::Util::DownloadReason::Category::RedirectRefused) << reason.message.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Factories, RedirectIsolationTest,
                         testing::Combine(testing::Values(Factory::Default, Factory::Resumable),
                                          testing::Values(Where::Alone, Where::TransferThreads)),
                         [](const auto& info) {
                             // Gives names such as DefaultOnTransferThreads and Resumable. They
                             // must differ for each pair and hold only letters, digits and
                             // underscores, or GoogleTest rejects them.
                             return std::string(std::get<Factory>(info.param) == Factory::Default ? "Default"
                                                                                                  : "Resumable") +
                                    (std::get<Where>(info.param) == Where::TransferThreads ? "OnTransferThreads" : "");
                         });

// The metadata query follows its redirections itself and holds to the same rule.
TEST(GetUrlRemoteMetadataRedirectTest, TheHostsOriginBoundHeadersGoToTheOriginOnly)
{
    TestHttpServer origin;
    const ExtraRequestHeaders headers = OriginBoundAndOtherHeaders();
    ExpectOriginBoundHeadersAtTheOriginOnly(origin, [&headers](const QUrl& url) {
        // The helper expects one request per path, so the query may not ask twice for the same
        // hop.
        const auto record = Brenvik::Util::GetUrlRemoteMetadata(url.toString(), 10000, 5, "Isolation/1.0", headers);
        EXPECT_EQ(record.httpStatus, 200);
    });
}

// --- The rule, without a network ---------------------------------------------------------------

TEST(RedirectFollowerTest, OriginBoundHeadersAndTheJarsCookiesFollowTheOrigin)
{
    using Brenvik::Util::RedirectFollower;
    struct Case {
        const char* origin;
        const char* target;
        bool sameOrigin;
    };
    // An origin is scheme, host and port. Letter case in the host does not count, and a port left
    // out equals the scheme's default: 80 for http, 443 for https. A change from http to https on
    // the same host is therefore another origin.
    const Case cases[] = {
        {"http://a.example/x", "http://a.example/y", true},
        {"http://a.example/x", "http://A.EXAMPLE:80/y", true},
        {"https://a.example/x", "https://a.example:443/y", true},
        {"http://a.example/x", "https://a.example/x", false},
        {"http://a.example:8080/x", "http://a.example:8081/x", false},
        {"http://a.example/x", "http://b.example/x", false},
        {"http://a.example/x", "http://127.0.0.1/x", false},
    };
    ExtraRequestHeaders headers;
    ASSERT_TRUE(headers.Set("Authorization", "Bearer T"));
    ASSERT_TRUE(headers.Set("Cookie", "pref=1"));
    ASSERT_TRUE(headers.Set("Host", "custom.example"));
    Brenvik::Util::RequestPlan plan;
    plan.userAgent = "Rule/1.0";
    plan.extraHeaders = headers;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.origin) + " -> " + c.target);
        // A new follower for each case, and Reset tells it the origin that Request compares the
        // target with. The plan is the same for all cases, so only the target decides which
        // headers appear.
        RedirectFollower follower;
        follower.Reset(QUrl(c.origin));
        EXPECT_EQ(RedirectFollower::SameOrigin(QUrl(c.origin), QUrl(c.target)), c.sameOrigin);
        const QNetworkRequest request = follower.Request(plan, QUrl(c.target));
        EXPECT_EQ(request.hasRawHeader("Authorization"), c.sameOrigin);
        EXPECT_EQ(request.hasRawHeader("Cookie"), c.sameOrigin);
        EXPECT_EQ(request.hasRawHeader("Host"), c.sameOrigin);
        // Qt must not follow redirections by itself, or it would repeat the raw headers at the
        // next host without this rule being applied. This holds for targets on the origin as well.
        EXPECT_EQ(request.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(),
                  static_cast<int>(QNetworkRequest::ManualRedirectPolicy));
        // With both cookie controls on manual, Qt neither adds cookies from the network manager's
        // jar nor stores new ones there. Downloads that share a manager would otherwise share
        // their cookies.
        EXPECT_EQ(request.attribute(QNetworkRequest::CookieLoadControlAttribute).toInt(),
                  static_cast<int>(QNetworkRequest::Manual));
        EXPECT_EQ(request.attribute(QNetworkRequest::CookieSaveControlAttribute).toInt(),
                  static_cast<int>(QNetworkRequest::Manual));
    }
}

} // namespace
