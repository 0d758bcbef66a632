#pragma once

#include "tests/support/FetchSandbox.h"

#include <QDir>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

namespace Brenvik::Test {

// A test that runs the built brenvik-fetch (BRENVIK_FETCH_PATH, defined by the test's target) in a
// sandbox of its own, made before each test. Used on the test's thread only.
class FetchProgramTest : public ::testing::Test, protected FetchSandbox {
protected:
    FetchProgramTest() : FetchSandbox(BRENVIK_FETCH_PATH) {}
    explicit FetchProgramTest(const Options& options) : FetchSandbox(BRENVIK_FETCH_PATH, options) {}

    void SetUp() override { ASSERT_TRUE(Create()); }

    void Start(QProcess& process, const QStringList& arguments) const
    {
        ASSERT_TRUE(FetchSandbox::Start(process, arguments)) << process.errorString().toStdString();
    }

    // One run to its end with nothing on standard input; a sanitizer's report fails the test.
    FetchRun Fetch(const QStringList& arguments) const
    {
        QProcess process;
        if (!FetchSandbox::Start(process, arguments))
            return FetchRun();
        process.closeWriteChannel();
        return Collect(process, kWaitMs, {"Sanitizer", "runtime error:"});
    }

    // Fetch with JSON lines on standard output and the files in the output directory.
    FetchRun FetchJson(const QStringList& arguments) const
    {
        return Fetch(QStringList({"--json", "-P", Out()}) + arguments);
    }

    // A fresh, empty output directory, for the next case of a table.
    void ClearOut() const
    {
        QDir(Out()).removeRecursively();
        QDir().mkpath(Out());
    }
};

} // namespace Brenvik::Test
