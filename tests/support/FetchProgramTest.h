#pragma once

#include "tests/support/FetchSandbox.h"

#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

namespace Brenvik::Test {

// A test that runs the built brenvik-fetch (BRENVIK_FETCH_PATH, defined by the test's target) in a
// sandbox of its own, made before each test. Used on the test's thread only.
class FetchProgramTest : public ::testing::Test, protected FetchSandbox {
protected:
    FetchProgramTest() : FetchSandbox(BRENVIK_FETCH_PATH) {}

    void SetUp() override { ASSERT_TRUE(Create()); }

    void Start(QProcess& process, const QStringList& arguments) const
    {
        ASSERT_TRUE(FetchSandbox::Start(process, arguments)) << process.errorString().toStdString();
    }
};

} // namespace Brenvik::Test
