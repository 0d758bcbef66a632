#pragma once

#include "host/Export.h"

#include <filesystem>
#include <string>

namespace Brenvik {

// A file-system path held as UTF-8 text at the boundary, whatever the platform's native encoding.
class BRENVIK_HOST_EXPORT ioPath {
public:
    ioPath() = default;
    explicit ioPath(const std::string& utf8);

    std::string utf8string() const;
    // The last component ("b.txt" of "/a/b.txt"); empty for a path that ends in a separator.
    ioPath filename() const;
    bool empty() const { return m_path.empty(); }
    const std::filesystem::path& native() const { return m_path; }

    friend bool operator==(const ioPath& a, const ioPath& b) { return a.m_path == b.m_path; }
    friend bool operator!=(const ioPath& a, const ioPath& b) { return !(a == b); }

private:
    std::filesystem::path m_path;
};

} // namespace Brenvik
