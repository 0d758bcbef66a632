#pragma once

#include <QString>

#include <ctime>

namespace Brenvik::Fetch {

// The directory that receives finished files. A file appears there only whole, under its final
// name (renamed into place, or copied to a hidden temporary name first), never outside the
// directory, and never over an existing file unless overwriting was asked for. Fixed once made:
// its const calls may come from any thread; holds no open files between calls.
class OutputDirectory {
public:
    OutputDirectory(const QString& path, bool overwrite);

    // Creates the directory when missing; false with a one-line reason when it cannot be written.
    bool Prepare(QString* error) const;
    QString Path() const { return m_path; }

    // Puts `source` into the directory as `name` or, when that is taken and not overwriting, as
    // the first free "name (1).ext", "name (2).ext"... Moves the file, or copies it when
    // `keepSource` (a cached copy). A positive `mtime` is the placed file's modification time,
    // set before it gets its name (`source` itself is changed only when it is moved). Returns the
    // final path, or empty with `error` set.
    QString Place(const QString& source, const QString& name, bool keepSource, QString* error,
                  std::time_t mtime = 0) const;

    // The name a file from the network gets here: the library's cleaned name, or "index.html"
    // when nothing of it is left.
    static QString FileName(const QString& name);
    // "name (n).ext" within the file system's 255 bytes, the name shortened when needed; a ".tar.*"
    // double extension stays whole, a leading dot is no extension.
    static QString NumberedName(const QString& name, int n);

private:
    // Renames `from` to `to` without replacing an existing `to`; errno is set on failure.
    static bool RenameNoReplace(const QString& from, const QString& to);
    QString CopyToTemporary(const QString& source, const QString& name, std::time_t mtime, QString* error) const;
    QString MoveIntoPlace(const QString& from, const QString& name, bool crossDeviceIsError, QString* error) const;

    QString m_path;
    bool m_overwrite;
    unsigned m_fileMode = 0644; // what a newly created file gets under the process's umask
};

} // namespace Brenvik::Fetch
