#pragma once

#include "host/AbstractFileCache.h"
#include "host/ioPath.h"

#include <QByteArray>
#include <QString>

#include <ctime>
#include <map>
#include <memory>
#include <string>

namespace Brenvik::Test {

// A small real file cache: the file of each entry is kept as <dir>/<key>/<its file name>, its time
// in <dir>/<key>.mtime. Put moves the file in (copying when a move is impossible) and refuses a key
// whose lock a task still holds. Owned by the test, used on the test's thread only.
class FakeFileCache : public Brenvik::Core::AbstractFileCache {
public:
    explicit FakeFileCache(const QString& directory);

    Entry Get(const std::string& key) override;
    bool Put(const std::string& key, const Brenvik::ioPath& file, std::time_t mtime) override;

    // Stores `contents` under `key` as if an earlier download had put it there; the entry's path,
    // or empty when it could not be written.
    QString Seed(const std::string& key, const QString& fileName, const QByteArray& contents, std::time_t mtime);

    int PutCount() const { return m_puts; }
    // Successful Puts only.
    int StoredCount() const { return m_stored; }

private:
    QString EntryDir(const std::string& key) const;
    QString TimeFile(const std::string& key) const;

    QString m_directory;
    std::map<std::string, std::weak_ptr<void>> m_locks; // the locks handed out by Get, by key
    int m_puts = 0;
    int m_stored = 0;
};

} // namespace Brenvik::Test
