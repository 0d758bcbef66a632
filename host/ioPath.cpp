#include "host/ioPath.h"

namespace Brenvik {

ioPath::ioPath(const std::string& utf8) : m_path(std::filesystem::u8path(utf8)) {}

std::string ioPath::utf8string() const
{
    return m_path.u8string();
}

ioPath ioPath::filename() const
{
    return ioPath(m_path.filename().u8string());
}

} // namespace Brenvik
