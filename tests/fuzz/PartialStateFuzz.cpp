// The state file of a partial download, which another local user or an older run may have
// written: what is read is safe to send back in If-Range, and what is written reads back the same.
#include "tests/fuzz/FuzzCheck.h"
#include "tools/cache/PartialStore.h"

#include <cstring>

using Brenvik::Fetch::PartialStore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), int(size));
    QString validator;
    qint64 total = 0;
    if (PartialStore::ParseState(text, &validator, &total)) {
        FUZZ_CHECK(PartialStore::IsSafeValidator(validator), QString::fromLatin1(text));
        FUZZ_CHECK(total >= -1, QString::fromLatin1(text));
    }

    // The input as a total (its first 8 bytes) and a validator (the rest), written as the store
    // writes them.
    if (size < 8)
        return 0;
    qint64 written = 0;
    std::memcpy(&written, data, sizeof written);
    const QString kept = QString::fromLatin1(text.mid(8));
    if (written < -1 || !PartialStore::IsSafeValidator(kept) || kept != kept.trimmed())
        return 0;
    const QByteArray line = QByteArray::number(written) + ' ' + kept.toLatin1() + '\n';
    QString readValidator;
    qint64 readTotal = 0;
    FUZZ_CHECK(PartialStore::ParseState(line, &readValidator, &readTotal), QString::fromLatin1(line));
    FUZZ_CHECK(readValidator == kept && readTotal == written, QString::fromLatin1(line));
    return 0;
}
