#include "tools/terminal/SecretScrubber.h"

#include <gtest/gtest.h>

namespace {

using Brenvik::Fetch::SecretScrubber;

TEST(SecretScrubber, RemovesEveryPasswordAndKeepsTheRest)
{
    const std::pair<std::string, std::string> cases[] = {
        {"Download started: URL= http://alice:s3cret@127.0.0.1:8080/a.txt",
         "Download started: URL= http://alice@127.0.0.1:8080/a.txt"},
        {"from https://u:p@h/x to https://v:q@k/y", "from https://u@h/x to https://v@k/y"},
        {"http://u:pa:ss@h/", "http://u@h/"},
        {"http://u:p@ss@h/x", "http://u@h/x"},
        {"http://:only-password@h", "http://@h"},
        {"http://127.0.0.1:8080/a@b.txt", "http://127.0.0.1:8080/a@b.txt"},
        {"http://alice@h/x and mail bob:pw@example", "http://alice@h/x and mail bob:pw@example"},
        {"no URL here: a:b@c", "no URL here: a:b@c"},
        // What users type into a password, raw, and what Qt writes decoded.
        {"http://u:my secret@h/x", "http://u@h/x"},
        {"http://u:my#secret@h/x", "http://u@h/x"},
        {"http://u:my/secret@h/x", "http://u@h/x"},
        {"http://u:my?secret@h/x", "http://u@h/x"},
        {"http://u:a b/c?d#e@f@h/x ends", "http://u@h/x ends"},
        {"http:/u:SECRETPW@h", "http:/u@h"},
        {"http:u:SECRETPW@h", "http:u@h"},
        {"://u:SECRETPW@h", "://u@h"},
        {"h/u:p)://u:SECRETPW@{ez]/", "h/u:p)://u@{ez]/"},
        {"url 'http://u:pw@h/x' failed\nnext line user@host", "url 'http://u@h/x' failed\nnext line user@host"},
        {"https://h:443/?a@b and http://u:my secret@k/", "https://h:443/?a@b and http://u@k/"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(SecretScrubber::Text(text), expected) << text;
        EXPECT_EQ(SecretScrubber::Text(QString::fromStdString(text)).toStdString(), expected) << text;
    }
}

TEST(SecretScrubber, ShowsAUrlWithoutItsPassword)
{
    QUrl url("http://127.0.0.1:8080/a b.txt");
    url.setUserName("alice");
    url.setPassword("s3cret");
    EXPECT_EQ(SecretScrubber::Url(url), "http://alice@127.0.0.1:8080/a%20b.txt");
}

} // namespace
