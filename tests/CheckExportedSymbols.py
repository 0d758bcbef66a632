#!/usr/bin/env python3
"""Fails unless the shared library exports its public API and nothing of its internals.

Usage: CheckExportedSymbols.py NM LIBRARY
"""
import re
import subprocess
import sys

# Public API: these entities, their members, vtables, typeinfo and meta-objects may be exported.
PUBLIC = [
    r"Brenvik::Util::DownloadManager\b",
    r"Brenvik::Util::GetUrlRemoteMetadata\(",
    r"Brenvik::Util::CreateDefaultDownloader\(",
    r"Brenvik::Util::SafeFileName\(",
    r"Brenvik::Util::UrlRemoteMetadata\b",
    r"Brenvik::ioPath\b",
    r"Brenvik::Core::AbstractFileCache\b",
    # Interfaces and templates that live entirely in the public headers; a copy of their inline
    # parts may leak out harmlessly.
    r"Brenvik::Util::IDownloader\b",
    r"Brenvik::Util::IDownloadObserver\b",
    r"Brenvik::Util::Scheduler<Brenvik::Util::DownloadManager>",
    r"Brenvik::App::ICustomizationManager\b",
    r"Brenvik::App::IInternetConnectionChecker\b",
]

# What a host needs; missing any of these means the export macro is not applied where it must be.
REQUIRED = [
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
    r"^Brenvik::Util::SafeFileName\(QString const&\)$",
    r"^Brenvik::ioPath::ioPath\(std::",
    r"^Brenvik::ioPath::filename\(\) const",
    r"^Brenvik::ioPath::utf8string",
    r"^Brenvik::Core::AbstractFileCache::MakeCacheKey\(",
    r"^Brenvik::Core::AbstractFileCache::~AbstractFileCache\(\)",
    r"^typeinfo for Brenvik::Core::AbstractFileCache$",
]

# Symbols of the toolchain and its runtimes rather than of our code.
TOOLCHAIN = re.compile(r"^(_init|_fini|_edata|_end|__bss_start|__odr_asan\.|__asan_|__ubsan_)")
WEAK_TYPES = set("VvWwu")


def main():
    nm, library = sys.argv[1], sys.argv[2]
    output = subprocess.run([nm, "-D", "--defined-only", "-C", library], check=True,
                            capture_output=True, text=True).stdout
    symbols = []
    for line in output.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3:
            symbols.append((parts[1], parts[2]))
    if not symbols:
        print(f"no defined dynamic symbols in {library}")
        return 1

    public = re.compile("|".join(PUBLIC))
    problems = []
    for kind, name in symbols:
        if TOOLCHAIN.match(name):
            continue
        if "Brenvik" in name:
            # Every Brenvik entity named by the symbol must be public, including template arguments.
            if "Brenvik" in public.sub("", name):
                problems.append(f"internal symbol exported: {kind} {name}")
        elif kind not in WEAK_TYPES:
            # A weak copy of a Qt or standard template may leak; a strong definition is our code.
            problems.append(f"non-library symbol exported: {kind} {name}")

    names = [name for _, name in symbols]
    for pattern in REQUIRED:
        if not any(re.search(pattern, name) for name in names):
            problems.append(f"public symbol missing: {pattern}")

    for problem in problems:
        print(problem)
    print(f"{len(symbols)} exported symbols checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
