// The proxy of a manager's downloads: chosen as curl chooses it, and given to every network manager
// the downloads use, through both factories. The test's proxy is a loopback server that answers
// requests for absolute URLs; Qt never proxies a loopback host, so the origin has a name that only
// the proxy knows, and a request that goes direct fails.
#include "DownloadManager/CreateDefaultDownloader.h"
#include "DownloadManager/CreateResumableDownloader.h"
#include "DownloadManager/DownloadManager.h"
#include "DownloadManager/ProxySettings.h"
#include "DownloadManager/TransferEnvironment.h"
#include "host/TemporaryDir.h"

#include "tests/support/FakeConnectionChecker.h"
#include "tests/support/FixedCustomizationManager.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/Wait.h"
#include "tests/support/TestTransport.h"

#include <QMap>
#include <QNetworkProxy>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

using Brenvik::Test::HttpRequest;
using Brenvik::Test::HttpResponse;
using Brenvik::Test::TestHttpServer;
using Brenvik::Test::WaitFor;
using Brenvik::Util::DownloadManager;
using Brenvik::Util::ProxySettings;

// DownloadManager::DownloadComplete hands its finish code on as a plain int, so the codes the
// cases expect are named here. Fetch adds a -1 of its own for a download that never finished,
// which equals neither of them.
constexpr int kFileAvailable = 0;
constexpr int kNetworkFailure = 2;

// ProxyVariables saves and clears exactly these names. One that ProxySettings reads but that is
// absent here would leak from the shell that runs the tests into the cases. HTTP_PROXY can be left
// out because it is not read, which a case of ChoosesAsCurlDoes checks.
const char* const kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                       "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Sets the proxy variables a case names and clears the others; restores them all when it goes.
class ProxyVariables {
public:
    // Clears before it sets, so a value given here survives the clearing. A name outside
    // kProxyVariables would be set but not put back, since the destructor walks only what was
    // saved.
    explicit ProxyVariables(std::initializer_list<std::pair<const char*, QByteArray>> values)
    {
        for (const char* name : kProxyVariables) {
            // nullopt marks a variable that was not set, so that the destructor unsets it again
            // instead of leaving it set to an empty value.
            m_saved.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name))
                                                                      : std::nullopt);
            qunsetenv(name);
        }
        for (const auto& [name, value] : values)
            qputenv(name, value);
    }
    // Also undoes what a test put into the listed variables after the constructor ran, as the loop
    // over the network cases does with http_proxy and no_proxy.
    ~ProxyVariables()
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                qputenv(name, *value);
            else
                qunsetenv(name);
        }
    }

private:
    // The names are kept as pointers, which works because they point to the string literals of
    // kProxyVariables, and those live as long as the program.
    std::vector<std::pair<const char*, std::optional<QByteArray>>> m_saved;
};

// The test parameter: Fetch reads it to pick the creator it installs in the manager, so each case
// of the table runs once per factory.
enum class Factory { Default, Resumable };
// Where the downloads get their network managers: a pool of each downloader's own, the
// environment's pool on the manager's thread, or the pools of its transfer threads.
enum class Where { Alone, Environment, TransferThreads };

// Serves the page only to a request that already carries the login. A client that waits to be
// asked therefore needs two requests, the 401 and its answer, and the count the test expects for a
// case with a login rests on that.
HttpResponse Guarded(const HttpRequest& request)
{
    if (request.Header("Authorization") == "Basic dXNlcjpzZWNyZXQ=") // user:secret
        return HttpResponse::Ok("private\n");
    HttpResponse challenge = HttpResponse::Status(401, "log in\n");
    // The challenge names the scheme; without this header a client that gets the 401 has no way to
    // know how to log in.
    challenge.headers = {{"WWW-Authenticate", "Basic realm=\"site\""}};
    return challenge;
}

class ProxyTest : public testing::TestWithParam<Factory> {
protected:
    // Runs after the members are constructed, so m_tmp itself was made under the old TMPDIR. From
    // here on, code that asks Qt for the temporary directory on Unix gets m_tmp, which goes with
    // the fixture.
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_oldTmpDir = qgetenv("TMPDIR");
        qputenv("TMPDIR", m_tmp.path().toLocal8Bit());
        // The routes are whole URLs because a client asks a proxy for an absolute URI. A request
        // sent straight to a server would have only "/file" as its target and match neither route.
        m_proxy.On(kOrigin + "/file", HttpResponse::Ok("through the proxy\n"));
        m_proxy.On(kOrigin + "/secret", Guarded);
    }
    void TearDown() override { qputenv("TMPDIR", m_oldTmpDir); }

    // Downloads `url` with a new manager whose downloads are made `where`, with `proxy` as the
    // environment's choice (unset: the variables'); the finish code, or -1 when none came.
    int Fetch(const QUrl& url, Where where, const std::optional<ProxySettings>& proxy, bool withLogin)
    {
        // A manager for each call keeps one case's network managers, open connections and
        // remembered logins from deciding the next case.
        DownloadManager manager(std::make_shared<Brenvik::Test::FakeConnectionChecker>(),
                                std::make_shared<Brenvik::Test::FixedCustomizationManager>("Proxy/1.0"));
        // Stays null for Where::Alone; the manager then gets no environment, and the factories
        // below are handed the null pointer. `proxy` is used only inside this branch, so a case
        // that is Alone cannot have an explicit choice.
        std::shared_ptr<Brenvik::Util::TransferEnvironment> environment;
        if (where != Where::Alone) {
            Brenvik::Util::TransferSettings settings;
            settings.proxy = proxy;
            // Zero threads keep the transfers on the manager's own thread, which is what
            // Where::Environment stands for. Two threads give the proxy more than one pool to
            // reach.
            settings.transferThreads = where == Where::TransferThreads ? 2 : 0;
            environment = std::make_shared<Brenvik::Util::TransferEnvironment>(settings);
            manager.SetTransferEnvironment(environment);
        }
        // Without a login the settings keep their defaults, and both factories get the same object
        // either way.
        Brenvik::Util::LoginSettings login;
        if (withLogin) {
            login.user = "user";
            login.password = "secret";
        }
        if (GetParam() == Factory::Default) {
            Brenvik::Util::DownloadSettings settings;
            settings.login = login;
            // The manager calls this later, when Download needs a downloader, and by then
            // `settings` has gone with its block. The captures are copies for that reason; a
            // reference would dangle.
            manager.SetCustomCreateDownloader([environment, settings](auto* observer, const auto& checker) {
                return Brenvik::Util::CreateDefaultDownloader(observer, checker, environment, {}, settings);
            });
        } else {
            Brenvik::Util::ResumableDownloaderOptions options;
            // One failed attempt ends the download, so a case that is expected to go direct
            // reports its network failure without further tries inside Fetch's wait.
            options.retries = 0;
            options.login = login;
            options.transport = Brenvik::Test::TestTransport();
            manager.SetCustomCreateDownloader([environment, options](auto* observer, const auto& checker) {
                return Brenvik::Util::CreateResumableDownloader(observer, checker, options, environment);
            });
        }
        // An optional, since the code for success is 0 and a plain int could not tell "finished
        // well" from "not finished yet". The slot is connected before Download starts, so that an
        // early finish is not missed.
        std::optional<int> code;
        QObject::connect(&manager, &DownloadManager::DownloadComplete,
                         [&code](int finish, const QUrl&, const QString&) { code = finish; });
        manager.Download(url);
        // The predicate turns true when the slot above has stored a code. When the wait runs out
        // first, -1 makes either comparison in the test fail instead of reading an empty optional.
        if (!WaitFor([&] { return code.has_value(); }))
            return -1;
        return *code;
    }

    // The same server in two forms: the URL goes into http_proxy, the object below into an
    // explicit choice or the application's proxy. Both ask the running server for its port, so
    // neither can be a constant.
    QString ProxyUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_proxy.Port()); }
    QNetworkProxy Proxy() const { return QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", m_proxy.Port()); }

    // "invalid" is a top-level domain reserved never to exist, so a direct request cannot reach a
    // real host by accident.
    const std::string kOrigin = "http://origin.invalid";
    Brenvik::Util::TemporaryDir m_tmp;
    QByteArray m_oldTmpDir;
    TestHttpServer m_proxy;
};

// Each case sets up the three sources of a proxy, which are the variables, the application's proxy
// and an explicit choice, then downloads once. Whether the proxy was used is judged by two things
// together: the finish code and the requests the test's server counted.
TEST_P(ProxyTest, EveryNetworkManagerOfTheDownloadsGoesThroughTheChosenProxy)
{
    // noProxyVariable goes with the variables and the application's proxy, explicitNoProxy only
    // with explicitProxy. applicationProxy comes last with a default, so that most rows can leave
    // it out.
    struct Case {
        const char* what;
        Where where;
        bool fromVariables;                    // http_proxy names the test's proxy
        const char* noProxyVariable;           // no_proxy, when not null
        std::optional<QNetworkProxy> explicitProxy; // the environment's own choice
        QStringList explicitNoProxy;
        bool withLogin; // a login: the download takes a network manager of its own
        bool proxied;
        bool applicationProxy = false; // QNetworkProxy::setApplicationProxy names the test's proxy
    };
    // An explicit "no proxy" differs from an unset choice: nullopt falls back to the variables or
    // the application's proxy, while this one overrides both.
    const QNetworkProxy direct(QNetworkProxy::NoProxy);
    // For example, "example.org,.invalid" exempts origin.invalid through its second entry, so that
    // row expects a direct and failing download. The row with "origin.invalid" in no_proxy and an
    // explicit proxy still expects the proxy, because the variable does not exempt from an
    // explicit choice.
    const Case cases[] = {
        {"http_proxy, a downloader alone", Where::Alone, true, nullptr, std::nullopt, {}, false, true},
        {"http_proxy, the manager's pool", Where::Environment, true, nullptr, std::nullopt, {}, false, true},
        {"http_proxy, transfer threads", Where::TransferThreads, true, nullptr, std::nullopt, {}, false, true},
        {"http_proxy, a login's own manager", Where::Alone, true, nullptr, std::nullopt, {}, true, true},
        {"no_proxy, a downloader alone", Where::Alone, true, "example.org,.invalid", std::nullopt, {}, false, false},
        {"no_proxy, transfer threads", Where::TransferThreads, true, "origin.invalid", std::nullopt, {}, false, false},
        {"explicit, the manager's pool", Where::Environment, false, nullptr, Proxy(), {}, false, true},
        {"explicit, transfer threads", Where::TransferThreads, false, nullptr, Proxy(), {}, false, true},
        {"explicit, a login's own manager", Where::Environment, false, nullptr, Proxy(), {}, true, true},
        {"explicit, a login on a transfer thread", Where::TransferThreads, false, nullptr, Proxy(), {}, true, true},
        {"explicit over no_proxy", Where::Environment, false, "origin.invalid", Proxy(), {}, false, true},
        {"explicit with its own exemption", Where::Environment, false, nullptr, Proxy(), {"invalid"}, false, false},
        {"explicitly direct over http_proxy", Where::Environment, true, nullptr, direct, {}, false, false},
        {"explicitly direct on transfer threads", Where::TransferThreads, true, nullptr, direct, {}, true, false},
        {"the application's proxy, no variables", Where::Environment, false, nullptr, std::nullopt, {}, false, true,
         true},
        {"the application's proxy, a downloader alone", Where::Alone, false, nullptr, std::nullopt, {}, true, true,
         true},
        {"no_proxy over the application's proxy", Where::Environment, false, "origin.invalid", std::nullopt, {},
         false, false, true},
        {"explicitly direct over the application's proxy", Where::Environment, false, nullptr, direct, {}, false,
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case and destroyed at the end of the pass, so the variables set below
        // do not reach the next row. It has to come before them, since its constructor clears the
        // names.
        ProxyVariables variables({});
        if (c.fromVariables)
            qputenv("http_proxy", ProxyUrl().toLatin1());
        if (c.noProxyVariable)
            qputenv("no_proxy", c.noProxyVariable);
        // The application's proxy belongs to the whole process, so it is set in every pass, to
        // NoProxy too; otherwise a row that sets it would decide the rows after it.
        QNetworkProxy::setApplicationProxy(c.applicationProxy ? Proxy() : QNetworkProxy(QNetworkProxy::NoProxy));
        std::optional<ProxySettings> proxy;
        if (c.explicitProxy)
            proxy = ProxySettings::Explicit(*c.explicitProxy, c.explicitNoProxy);
        const std::string path = c.withLogin ? "/secret" : "/file";
        // All rows share one server, whose list of requests only grows. The counts and the loop
        // below are therefore relative to this number.
        const std::size_t before = m_proxy.RequestCount();
        const int code = Fetch(QUrl(QString::fromStdString(kOrigin + path)), c.where, proxy, c.withLogin);
        const auto requests = m_proxy.Requests();
        // The failure alone would not prove a direct attempt, as a broken proxy could fail as
        // well; the unchanged count shows that the proxy was not asked. With a login the direct
        // request fails too, before any 401 could come.
        if (!c.proxied) {
            EXPECT_EQ(code, kNetworkFailure) << "straight to a host that does not exist";
            EXPECT_EQ(requests.size(), before);
            continue;
        }
        EXPECT_EQ(code, kFileAvailable);
        // A login is asked for first, and answered through the proxy.
        ASSERT_EQ(requests.size(), before + (c.withLogin ? 2 : 1));
        for (std::size_t i = before; i < requests.size(); ++i)
            EXPECT_EQ(requests[i].target, kOrigin + path) << "an absolute URI, as a proxy is asked";
        // The last request is the one that answered the 401, so only this one must carry the
        // login.
        if (c.withLogin) {
            EXPECT_EQ(requests.back().Header("Authorization"), "Basic dXNlcjpzZWNyZXQ=");
        }
    }
    // Leaves the process without an application proxy for the tests that run after this one.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

// The generator puts the factory's name at the end of the test's name in place of an index, so a
// failure tells which factory it was.
INSTANTIATE_TEST_SUITE_P(Factories, ProxyTest, testing::Values(Factory::Default, Factory::Resumable),
                         [](const auto& info) { return info.param == Factory::Default ? "Default" : "Resumable"; });

// A proxy that asks for its own login gets the one of its URL, and the origin never sees it.
TEST(ProxyLoginTest, TheProxysLoginGoesToTheProxyOnly)
{
    // Cleared although the proxy is given explicitly, so that nothing from the shell takes part in
    // the choice.
    ProxyVariables variables({});
    Brenvik::Util::TemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QByteArray oldTmpDir = qgetenv("TMPDIR");
    qputenv("TMPDIR", tmp.path().toLocal8Bit());
    TestHttpServer proxy;
    // Answers 407 until the proxy's login comes along. The status and the Proxy- headers are the
    // proxy's counterparts of 401, WWW-Authenticate and Authorization.
    proxy.On("http://origin.invalid/file", [](const HttpRequest& request) {
        if (request.Header("Proxy-Authorization") != "Basic cHU6cHc=") { // pu:pw
            HttpResponse challenge = HttpResponse::Status(407);
            challenge.headers = {{"Proxy-Authenticate", "Basic realm=\"proxy\""}};
            return challenge;
        }
        return HttpResponse::Ok("through the proxy\n");
    });
    QString error;
    // The login travels inside the URL. The empty environment and the unset exemptions leave this
    // URL as the only source of the choice.
    const auto settings = ProxySettings::Make(QStringLiteral("http://pu:pw@127.0.0.1:%1").arg(proxy.Port()),
                                              std::nullopt, {}, &error);
    ASSERT_TRUE(settings.has_value()) << error.toStdString();
    Brenvik::Util::TransferSettings transfer;
    transfer.proxy = settings;
    {
        // The manager lives in a block of its own, so it is gone before TMPDIR is put back and the
        // server's requests are examined.
        DownloadManager manager(std::make_shared<Brenvik::Test::FakeConnectionChecker>(),
                                std::make_shared<Brenvik::Test::FixedCustomizationManager>("Proxy/1.0"));
        manager.SetTransferEnvironment(std::make_shared<Brenvik::Util::TransferEnvironment>(transfer));
        std::optional<int> code;
        QObject::connect(&manager, &DownloadManager::DownloadComplete,
                         [&code](int finish, const QUrl&, const QString&) { code = finish; });
        manager.Download(QUrl("http://origin.invalid/file"));
        ASSERT_TRUE(WaitFor([&] { return code.has_value(); }));
        EXPECT_EQ(*code, kFileAvailable);
    }
    qputenv("TMPDIR", oldTmpDir);
    const auto requests = proxy.Requests();
    ASSERT_FALSE(requests.empty());
    // Only the last request is held to this, so a client may send the login at once or wait for
    // the 407.
    EXPECT_EQ(requests.back().Header("Proxy-Authorization"), "Basic cHU6cHc=");
    // Authorization is the header meant for the origin; the proxy's login must not turn up there
    // in any request, the first one included.
    for (const HttpRequest& request : requests)
        EXPECT_FALSE(request.HasHeader("Authorization")) << request.Header("Authorization");
}

// --- The choice, without a network -------------------------------------------------------------

TEST(ProxySettingsTest, ChoosesAsCurlDoes)
{
    // Builds the variables as an object that is passed to Make, so these cases neither read nor
    // change those of the process.
    const auto environment = [](std::initializer_list<std::pair<const char*, const char*>> variables) {
        QProcessEnvironment result;
        for (const auto& [name, value] : variables)
            result.insert(QString::fromLatin1(name), QString::fromLatin1(value));
        return result;
    };
    struct Case {
        const char* what;
        // Unset and empty mean different things: nullopt leaves the choice to the environment,
        // while an empty string asks for a direct connection even when http_proxy is set.
        std::optional<QString> proxy;
        std::optional<QString> noProxy;
        QProcessEnvironment environment;
        const char* url;
        const char* chosen; // "host:port", or "" for a direct connection
    };
    const std::optional<QString> none;
    const Case cases[] = {
        {"nothing set", none, none, {}, "http://a.example/", ""},
        {"-x for http", QString("p.example:3128"), none, {}, "http://a.example/", "p.example:3128"},
        {"-x for https too", QString("http://p.example:3128"), none, {}, "https://a.example/", "p.example:3128"},
        {"-x default port", QString("p.example"), none, {}, "http://a.example/", "p.example:1080"},
        {"-x over the environment", QString("p.example:1"), none, environment({{"http_proxy", "e.example:2"}}),
         "http://a.example/", "p.example:1"},
        {"--proxy '' over the environment", QString(""), none, environment({{"http_proxy", "e.example:2"}}),
         "http://a.example/", ""},
        {"http_proxy", none, none, environment({{"http_proxy", "e.example:2"}}), "http://a.example/", "e.example:2"},
        {"HTTP_PROXY is not read", none, none, environment({{"HTTP_PROXY", "e.example:2"}}), "http://a.example/", ""},
        {"http_proxy is not for https", none, none, environment({{"http_proxy", "e.example:2"}}),
         "https://a.example/", ""},
        {"HTTPS_PROXY first", none, none, environment({{"HTTPS_PROXY", "u.example:3"}, {"https_proxy", "l.example:4"}}),
         "https://a.example/", "u.example:3"},
        {"https_proxy", none, none, environment({{"https_proxy", "l.example:4"}}), "https://a.example/",
         "l.example:4"},
        {"ALL_PROXY as the fallback", none, none, environment({{"ALL_PROXY", "all.example:5"}}), "https://a.example/",
         "all.example:5"},
        {"a scheme's own over ALL_PROXY", none, none,
         environment({{"ALL_PROXY", "all.example:5"}, {"http_proxy", "e.example:2"}}), "http://a.example/",
         "e.example:2"},
        {"no_proxy exact", none, none, environment({{"http_proxy", "e.example:2"}, {"no_proxy", "a.example"}}),
         "http://a.example/", ""},
        {"no_proxy covers subdomains", none, none,
         environment({{"http_proxy", "e.example:2"}, {"NO_PROXY", ".example"}}), "http://deep.a.example/", ""},
        {"no_proxy is no suffix match", none, none,
         environment({{"http_proxy", "e.example:2"}, {"no_proxy", "example"}}), "http://badexample/", "e.example:2"},
        {"no_proxy with blanks", none, none,
         environment({{"http_proxy", "e.example:2"}, {"no_proxy", " x.example , a.example "}}), "http://a.example/",
         ""},
        {"no_proxy *", none, none, environment({{"http_proxy", "e.example:2"}, {"no_proxy", "*"}}),
         "http://a.example/", ""},
        {"an address only itself", none, QString("10.0.0.1"), environment({{"http_proxy", "e.example:2"}}),
         "http://10.0.0.10/", "e.example:2"},
        {"an IPv6 address", none, QString("[2001:db8::1]"), environment({{"http_proxy", "e.example:2"}}),
         "http://[2001:db8::1]/", ""},
        {"--noproxy over no_proxy", QString("p.example:1"), QString("other.example"),
         environment({{"no_proxy", "a.example"}}), "http://a.example/", "p.example:1"},
        {"an unusable variable is ignored", none, none, environment({{"http_proxy", "ftp://e.example:2"}}),
         "http://a.example/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QString error;
        const auto settings = ProxySettings::Make(c.proxy, c.noProxy, c.environment, &error);
        // Holds for the row with an ftp proxy too: a bad value in a variable is skipped and does
        // not make Make fail.
        ASSERT_TRUE(settings.has_value()) << error.toStdString();
        const QNetworkProxy proxy = settings->For(QUrl(QString::fromLatin1(c.url)));
        // Flattens the result to one string, so that a direct connection, which has no host or
        // port to compare, matches the "" of its row.
        const QString chosen = proxy.type() == QNetworkProxy::NoProxy
                                   ? QString()
                                   : proxy.hostName() + QLatin1Char(':') + QString::number(proxy.port());
        EXPECT_EQ(chosen.toStdString(), c.chosen);
    }
    QString error;
    // The same scheme that is skipped in a variable is an error when it is given as the proxy
    // itself, and the message has to say why.
    EXPECT_FALSE(ProxySettings::Make(QString("ftp://p.example"), std::nullopt, {}, &error).has_value());
    EXPECT_TRUE(error.contains("unsupported proxy scheme")) << error.toStdString();
    // The scheme picks the proxy's type, and the user and password of the URL must reach the
    // QNetworkProxy. An https URL is asked for here, so the choice is not tied to http.
    const auto socks = ProxySettings::Make(QString("socks5h://u:p@s.example:9050"), std::nullopt, {}, &error);
    ASSERT_TRUE(socks.has_value());
    const QNetworkProxy chosen = socks->For(QUrl("https://a.example/"));
    EXPECT_EQ(chosen.type(), QNetworkProxy::Socks5Proxy);
    EXPECT_EQ(chosen.user(), "u");
    EXPECT_EQ(chosen.password(), "p");
}


TEST(ProxySettingsTest, AnExplicitProxyAndItsExemptions)
{
    const QNetworkProxy proxy(QNetworkProxy::HttpProxy, "p.example", 3128);
    struct Case {
        QNetworkProxy given;
        QStringList noProxy;
        const char* url;
        bool proxied;
    };
    // The last two rows give a proxy object that names no server. Qt's DefaultProxy stands for the
    // application's proxy, yet given explicitly it has to come out as NoProxy.
    const Case cases[] = {
        {proxy, {}, "http://a.example/", true},
        {proxy, {}, "https://a.example/", true},
        {proxy, {".example"}, "http://deep.a.example/", false},
        {proxy, {"other.example", "a.example"}, "http://a.example/", false},
        {proxy, {"*"}, "https://a.example/", false},
        {QNetworkProxy(QNetworkProxy::NoProxy), {}, "http://a.example/", false},
        {QNetworkProxy(QNetworkProxy::DefaultProxy), {}, "http://a.example/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + c.noProxy.join(',').toStdString());
        const QNetworkProxy chosen = ProxySettings::Explicit(c.given, c.noProxy).For(QUrl(c.url));
        // Compares the type with NoProxy, so a DefaultProxy handed back unchanged would count as
        // proxied and fail its row.
        EXPECT_EQ(chosen.type() != QNetworkProxy::NoProxy, c.proxied);
        if (c.proxied) {
            EXPECT_EQ(chosen.hostName(), "p.example");
        }
    }
    EXPECT_EQ(ProxySettings().For(QUrl("http://a.example/")).type(), QNetworkProxy::NoProxy);
}

} // namespace
