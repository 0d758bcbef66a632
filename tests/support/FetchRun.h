#pragma once

#include <QByteArray>
#include <QJsonObject>

#include <climits>
#include <string>
#include <vector>

namespace Brenvik::Test {

// What one run of the program left: owned by the test that ran it, on the test's thread.
struct FetchRun {
    bool finished = false; // false: it did not end within the wait and was killed
    int exitCode = -1;     // -1: crashed, killed or never started
    QByteArray out;
    QByteArray err;
    std::vector<QJsonObject> json;      // the lines of standard output that are JSON objects
    std::vector<QByteArray> otherLines; // the non-empty lines of standard output that are not

    std::string Describe(int limit = INT_MAX) const
    {
        return "exit " + std::to_string(exitCode) + "\nstdout:\n" + out.left(limit).toStdString() + "\nstderr:\n" +
               err.left(limit).toStdString();
    }
};

} // namespace Brenvik::Test
