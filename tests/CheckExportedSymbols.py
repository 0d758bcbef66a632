#!/usr/bin/env python3
"""Fails unless each shared library exports its own public API and nothing else.

The download library exports the manager and its contract; the host-services library exports our
stand-ins for what a real host provides (the path type, the cache interface with its key function,
the temporary directory). The download library must define no host symbol: it takes them from
whichever host-services library it is linked with, and of those it may use only the operations of
the host contract (HOST_CONTRACT, the README's "Host services" table): a host that provides exactly
these must be enough.

Usage: CheckExportedSymbols.py NM DOWNLOAD_LIBRARY HOST_LIBRARY
"""
import re
import subprocess
import sys

# Entities of the host services. A symbol belongs to one when its name starts with it (members,
# vtables, typeinfo); it may also appear as an argument type in the download library's symbols.
HOST_ENTITIES = [
    r"Brenvik::ioPath\b",
    r"Brenvik::Core::AbstractFileCache\b",
    r"Brenvik::Util::TemporaryDir\b",
    r"Brenvik::App::ICustomizationManager\b",
    r"Brenvik::App::IInternetConnectionChecker\b",
]
# Header-only interfaces: a weak copy of their inline parts may land in any library that uses them.
HOST_HEADER_ONLY = re.compile(r"Brenvik::App::")

DOWNLOAD_PUBLIC = [
    r"Brenvik::Util::DownloadManager\b",
    r"Brenvik::Util::GetUrlRemoteMetadata\(",
    r"Brenvik::Util::CreateDefaultDownloader\(",
    r"Brenvik::Util::CreateResumableDownloader\(",
    r"Brenvik::Util::ResumableDownloaderOptions\b",
    r"Brenvik::Util::DownloadSettings\b",
    r"Brenvik::Util::ExpectedDigest\b",
    r"Brenvik::Util::SafeFileName\(",
    r"Brenvik::Util::ContentDispositionFileName\(",
    r"Brenvik::Util::ExtraRequestHeaders\b",
    r"Brenvik::Util::UrlRemoteMetadata\b",
    r"Brenvik::Util::TransferEnvironment\b",
    r"Brenvik::Util::TransferSettings\b",
    r"Brenvik::Util::ProxySettings\b",
    r"Brenvik::Util::NetrcFile\b",
    r"Brenvik::Util::LoginSettings\b",
    r"Brenvik::Util::DownloadRecord\b",
    r"Brenvik::Util::DownloadReason\b",
    r"Brenvik::Util::DownloadListModel\b",
    r"Brenvik::Util::RemoteMetadataQuery\b",
    r"Brenvik::Util::InstallQtLogBridge\(",
    r"Brenvik::Util::DownloadLogCategory\(",
    r"Brenvik::Util::OnDiskFileCache\b",
    r"Brenvik::Util::TransportAvailable\(",
    r"Brenvik::Util::Transport\b",
    # Interfaces and templates that live entirely in the public headers; a copy of their inline
    # parts may leak out harmlessly.
    r"Brenvik::Util::IDownloader\b",
    r"Brenvik::Util::IDownloadObserver\b",
    r"Brenvik::Util::Scheduler<Brenvik::Util::DownloadManager>",
]

# What a host needs; missing any of these means the export macro is not applied where it must be.
DOWNLOAD_REQUIRED = [
    r"^Brenvik::Util::DownloadManager::DownloadManager\(",
    r"^Brenvik::Util::DownloadManager::~DownloadManager\(\)",
    r"^Brenvik::Util::DownloadManager::Download\(QUrl const&\)",
    r"^Brenvik::Util::DownloadManager::Cancel\(QUrl const&\)",
    r"^Brenvik::Util::DownloadManager::IsBusy\(\) const",
    r"^Brenvik::Util::DownloadManager::SetCache\(",
    r"^Brenvik::Util::DownloadManager::Update\(",
    r"^Brenvik::Util::DownloadManager::DownloadComplete\(int, QUrl const&, QString const&\)",
    r"^Brenvik::Util::DownloadManager::Progress\(double, QUrl const&\)",
    r"^Brenvik::Util::DownloadManager::StartDownloading\(",
    r"^Brenvik::Util::DownloadManager::staticMetaObject$",
    r"^Brenvik::Util::DownloadManager::metaObject\(\) const",
    r"^Brenvik::Util::DownloadManager::qt_metacast\(char const\*\)",
    r"^vtable for Brenvik::Util::DownloadManager$",
    r"^typeinfo for Brenvik::Util::DownloadManager$",
    r"^Brenvik::Util::GetUrlRemoteMetadata\(QString const&, int, int\)$",
    r"^Brenvik::Util::CreateDefaultDownloader\(",
    r"^Brenvik::Util::CreateResumableDownloader\(",
    r"^Brenvik::Util::SafeFileName\(QString const&\)$",
    r"^Brenvik::Util::ExtraRequestHeaders::Set\(QByteArray const&, QByteArray const&\)$",
    r"^Brenvik::Util::TransferEnvironment::TransferEnvironment\(Brenvik::Util::TransferSettings const&\)$",
    r"^Brenvik::Util::TransferEnvironment::~TransferEnvironment\(\)$",
    r"^Brenvik::Util::DownloadManager::SetTransferEnvironment\(",
    r"^Brenvik::Util::DownloadManager::GetTransferEnvironment\(\)$",
    r"^Brenvik::Util::DownloadManager::RecordChanged\(Brenvik::Util::DownloadRecord const&\)$",
    r"^Brenvik::Util::DownloadManager::Record\(QUrl const&\) const$",
    r"^Brenvik::Util::DownloadRecord::staticMetaObject$",
    r"^Brenvik::Util::DownloadListModel::DownloadListModel\(",
    r"^Brenvik::Util::RemoteMetadataQuery::Start\(QUrl const&, int, int\)$",
    r"^Brenvik::Util::InstallQtLogBridge\(\)$",
    r"^Brenvik::Util::ExpectedDigest::Parse\(",
    r"^Brenvik::Util::OnDiskFileCache::OnDiskFileCache\(QString const&\)$",
    r"^Brenvik::Util::OnDiskFileCache::Open\(QString\*\)$",
    r"^Brenvik::Util::OnDiskFileCache::Get\(",
    r"^Brenvik::Util::OnDiskFileCache::Put\(",
    r"^vtable for Brenvik::Util::OnDiskFileCache$",
]

HOST_REQUIRED = [
    r"^Brenvik::ioPath::ioPath\(std::",
    r"^Brenvik::ioPath::filename\(\) const",
    r"^Brenvik::ioPath::utf8string",
    r"^Brenvik::Core::AbstractFileCache::MakeCacheKey\(",
    r"^Brenvik::Core::AbstractFileCache::~AbstractFileCache\(\)",
    r"^typeinfo for Brenvik::Core::AbstractFileCache$",
    r"^Brenvik::Util::TemporaryDir::TemporaryDir\(\)",
    r"^Brenvik::Util::TemporaryDir::isValid\(\) const",
    r"^Brenvik::Util::TemporaryDir::setAutoRemove\(bool\)",
    r"^Brenvik::Util::TemporaryDir::path\(\) const",
]

# The host operations with a symbol of their own that the download library may call: the contract.
# The rest of the contract is virtual (the cache's Get and Put, the two service interfaces) or
# inline (ioPath's comparison), so it leaves no undefined symbol.
HOST_CONTRACT = [
    r"^Brenvik::ioPath::ioPath\(std::(__cxx11::)?basic_string<char, std::char_traits<char>, std::allocator<char> > const&\)$",
    r"^Brenvik::ioPath::utf8string(\[abi:cxx11\])?\(\) const$",
    r"^Brenvik::ioPath::filename\(\) const$",
    r"^Brenvik::Core::AbstractFileCache::MakeCacheKey\(std::(__cxx11::)?basic_string<char, std::char_traits<char>, std::allocator<char> > const&\)$",
    r"^Brenvik::Util::TemporaryDir::TemporaryDir\(\)$",
    r"^Brenvik::Util::TemporaryDir::isValid\(\) const$",
    r"^Brenvik::Util::TemporaryDir::setAutoRemove\(bool\)$",
    r"^Brenvik::Util::TemporaryDir::path\(\) const$",
    # Not an operation: the cache's type identity, which lives with its key function in the host.
    # The sanitizer build checks the dynamic type of every cache the library calls against it.
    r"^typeinfo for Brenvik::Core::AbstractFileCache$",
    # The library's own cache derives from the interface: its destructor and constructor reach the
    # base's destructor and vtable, which live there too. A host that declares the interface has
    # both wherever its own cache classes find them.
    r"^Brenvik::Core::AbstractFileCache::~AbstractFileCache\(\)$",
    r"^vtable for Brenvik::Core::AbstractFileCache$",
]

# The download library really calls these, so it must leave them to the host-services library.
DOWNLOAD_USES_FROM_HOST = [
    r"^Brenvik::Core::AbstractFileCache::MakeCacheKey\(",
    r"^Brenvik::Util::TemporaryDir::TemporaryDir\(\)",
    r"^Brenvik::ioPath::utf8string",
    r"^Brenvik::Core::AbstractFileCache::~AbstractFileCache\(\)",
]

# Symbols of the toolchain and its runtimes rather than of our code.
TOOLCHAIN = re.compile(r"^(_init|_fini|_edata|_end|__bss_start|__odr_asan\.|__asan_|__ubsan_)")
WEAK_TYPES = set("VvWwu")
OWNER_PREFIX = r"^(?:vtable for |typeinfo for |typeinfo name for |VTT for |guard variable for )?"
HOST_OWNED = re.compile(OWNER_PREFIX + "(?:" + "|".join(HOST_ENTITIES) + ")")


def symbols(nm, library, *flags):
    output = subprocess.run([nm, "-D", "-C", *flags, library], check=True,
                            capture_output=True, text=True).stdout
    result = []
    for line in output.split("\n"):
        parts = line.split(None, 2) if not line.startswith(" ") else [""] + line.split(None, 1)
        if len(parts) == 3:
            result.append((parts[1], parts[2]))
    return result


def check_library(label, defined, public_patterns, is_host):
    problems = []
    public = re.compile("|".join(public_patterns + HOST_ENTITIES))
    for kind, name in defined:
        if TOOLCHAIN.match(name):
            continue
        if "Brenvik" in name:
            owned_by_host = bool(HOST_OWNED.match(name))
            if is_host and not owned_by_host:
                problems.append(f"{label}: symbol of another library exported: {kind} {name}")
            elif not is_host and owned_by_host and not (kind in WEAK_TYPES and HOST_HEADER_ONLY.search(name)):
                problems.append(f"{label}: host symbol defined: {kind} {name}")
            elif "Brenvik" in public.sub("", name):
                # Every Brenvik entity named by the symbol must be public, including template arguments.
                problems.append(f"{label}: internal symbol exported: {kind} {name}")
        elif kind not in WEAK_TYPES:
            # A weak copy of a Qt or standard template may leak; a strong definition is our code.
            problems.append(f"{label}: non-library symbol exported: {kind} {name}")
    return problems


def outside_contract(undefined):
    """Host symbols the download library takes that the host contract does not list."""
    return [f"download library: uses a host operation outside the contract: {name}" for name in undefined
            if HOST_OWNED.match(name) and not any(re.search(pattern, name) for pattern in HOST_CONTRACT)]


def missing(label, names, patterns, what):
    return [f"{label}: {what}: {pattern}" for pattern in patterns
            if not any(re.search(pattern, name) for name in names)]


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    nm, download, host = sys.argv[1:]
    download_defined = symbols(nm, download, "--defined-only")
    host_defined = symbols(nm, host, "--defined-only")
    for library, found in ((download, download_defined), (host, host_defined)):
        if not found:
            print(f"no defined dynamic symbols in {library}")
            return 1

    problems = check_library("download library", download_defined, DOWNLOAD_PUBLIC, is_host=False)
    problems += check_library("host library", host_defined, [], is_host=True)
    problems += missing("download library", [n for _, n in download_defined], DOWNLOAD_REQUIRED,
                        "public symbol missing")
    problems += missing("host library", [n for _, n in host_defined], HOST_REQUIRED, "public symbol missing")
    undefined = [n for _, n in symbols(nm, download, "--undefined-only")]
    problems += missing("download library", undefined, DOWNLOAD_USES_FROM_HOST,
                        "does not take from the host library")
    problems += outside_contract(undefined)

    for problem in problems:
        print(problem)
    print(f"{len(download_defined)} + {len(host_defined)} exported symbols checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
