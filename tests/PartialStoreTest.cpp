#include "tools/cache/PartialStore.h"

#include "tests/support/PrintQString.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

using Brenvik::Fetch::PartialStore;

const QUrl kUrl("http://127.0.0.1:9/file.bin");

bool Append(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::Append) && file.write(bytes) == bytes.size();
}

QByteArray Read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

class PartialStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_out.isValid()); }

    QTemporaryDir m_out;
    PartialStore m_store{m_out.path()};
};

// A second taker stands for another process: flock locks belong to the open file, not the process.
TEST_F(PartialStoreTest, ASlotInUseIsNeitherContinuedNorClearedByAnotherTaker)
{
    PartialStore::Slot first = m_store.Prepare(kUrl, "file.bin", false, {});
    ASSERT_FALSE(first.file.isEmpty());
    ASSERT_TRUE(first.lock);
    ASSERT_TRUE(Append(first.file, "first part"));

    for (const bool continueAsked : {false, true}) {
        SCOPED_TRACE(continueAsked ? "-c" : "without -c");
        const PartialStore::Slot second = m_store.Prepare(kUrl, "file.bin", continueAsked, {});
        EXPECT_TRUE(second.busy);
        EXPECT_EQ(second.file, QString());
        EXPECT_FALSE(second.lock);
        EXPECT_EQ(Read(first.file), "first part");
    }

    m_store.Keep(kUrl, "\"v1\"");
    first.lock.reset();
    const PartialStore::Slot next = m_store.Prepare(kUrl, "file.bin", false, {});
    EXPECT_FALSE(next.busy);
    EXPECT_EQ(next.file, first.file);
    EXPECT_EQ(next.size, qint64(10)) << "a released slot is continued";
    EXPECT_EQ(next.validator, "\"v1\"");
}

TEST_F(PartialStoreTest, AFileNamedAsTheSlotsOwnFilesGetsNoSlot)
{
    for (const char* name : {"validator", ".lock"}) {
        SCOPED_TRACE(name);
        const PartialStore::Slot slot = m_store.Prepare(kUrl, name, false, {});
        EXPECT_EQ(slot.file, QString());
        EXPECT_FALSE(slot.busy);
        EXPECT_FALSE(slot.lock);
    }
}

} // namespace
