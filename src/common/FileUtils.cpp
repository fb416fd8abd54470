/*
 * Wraps POSIX file calls in helpers that return FileResult, and exposes some of them to C callers.
 * Most helpers refuse an empty path with InvalidArgument before any system call. The temp and lock
 * directories are chosen once per process from environment variables and created on first use.
 * Reading goes through one line reader with a per-line limit, and writing goes through writeBytes
 * or the temp-file-and-rename path of writeFileAtomic.
 */
#include "common/FileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/BasicLog.h"
#include "common/DirListing.h"
#include "common/StringUtils.h"
#include "common/TimeUtils.h"

QVR_FILE_LOGGER("basiclib")

namespace FileUtils {

namespace {

constexpr size_t kLineLimit = 10'000'000;
constexpr int kUniqueAttempts = 11;

// An unset or empty variable falls back to the default. The directory gets a trailing slash so
// names can be appended directly, and it is created with the given mode if absent; an existing one
// keeps its mode.
std::string chooseDir(const char* envName, const char* fallback, mode_t mode)
{
    const char* value = getenv(envName);
    std::string dir = (value != nullptr && *value != '\0') ? value : fallback;
    appendSlash(dir);
    makeDir(dir, mode);
    return dir;
}

bool statPath(const StringArg& path, struct stat& st)
{
    return path.hasText() && ::stat(path.c_str(), &st) == 0;
}

// Loops because write may take only part of the buffer; an interrupted write is retried, and any
// other error fails with errno left set.
bool writeAll(int fd, const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

enum class LineStatus { Line, End, Failed };

// Reads one line, up to and including its LF. Only LF ends a line: a NUL or a
// CR is a byte of the line like any other. A line longer than the limit, or a
// failing read, fails.
LineStatus readLineInto(FILE* file, std::string& line)
{
    line.clear();
    for (;;) {
        int c = getc_unlocked(file);
        if (c == EOF) {
            if (ferror(file))
                return LineStatus::Failed;
            return line.empty() ? LineStatus::End : LineStatus::Line;
        }
        // The check comes before the byte is stored, so a line may hold exactly kLineLimit bytes;
        // one more byte of any kind, its LF included, fails the read.
        if (line.size() >= kLineLimit)
            return LineStatus::Failed;
        line.push_back(static_cast<char>(c));
        if (c == '\n')
            return LineStatus::Line;
    }
}

// The LF and a CR right before it; a CR elsewhere stays.
void stripLineEnd(std::string& line)
{
    if (line.empty() || line.back() != '\n')
        return;
    line.pop_back();
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
}

template <typename AddLine>
FileResult readEveryLine(const StringArg& path, AddLine addLine)
{
    if (path.isEmpty())
        return FileStatus::InvalidArgument;
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr)
        return FileStatus::OpenFailed;
    std::string line;
    LineStatus status;
    // Each line loses its LF, or CRLF, before addLine sees it; a read that fails part-way returns
    // ReadFailed after the earlier lines were already passed on.
    while ((status = readLineInto(file, line)) == LineStatus::Line) {
        stripLineEnd(line);
        addLine(line);
    }
    fclose(file);
    return status == LineStatus::End ? FileResult(FileStatus::Success) : FileResult(FileStatus::ReadFailed);
}

FileResult writeBytes(const StringArg& path, const void* first, size_t firstLength, const void* second,
                      size_t secondLength)
{
    if (path.isEmpty())
        return FileStatus::InvalidArgument;
    // An existing file is truncated in place, so its owner stays while its mode becomes 0640
    // below; 0640 at creation may still be narrowed by the umask, hence the chmod afterwards.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0)
        return FileStatus::OpenFailed;
    bool written = writeAll(fd, first, firstLength) && writeAll(fd, second, secondLength);
    written = (::close(fd) == 0) && written;
    changeMode(path, 0640);
    return written ? FileStatus::Success : FileStatus::WriteFailed;
}

std::string directoryOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// A rename is durable only once the directory entry itself reached the disk.
void syncDirectory(const std::string& dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// mkostemp with the "<prefix>.XXXXXX" template; -1 (errno set) when it fails
// or the template would not fit a 4096-byte buffer.
int createUniqueFd(const StringArg& prefix, std::string& outPath)
{
    char name[4096];
    int n = snprintf(name, sizeof name, "%s.XXXXXX", prefix.c_str());
    if (n < 0 || n >= static_cast<int>(sizeof name)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = ::mkostemp(name, O_CLOEXEC);
    if (fd >= 0)
        outPath = name;
    return fd;
}

} // namespace

FileResult configDir(std::string& out)
{
    out = "/etc/qvr/";
    return FileStatus::Success;
}

const std::string& tmpDir()
{
    // The static local is set up only on the first call, so the environment is read and the
    // directory created only then; later changes to QVR_TMP_DIR have no effect.
    static const std::string dir = chooseDir("QVR_TMP_DIR", "/tmp/", 0750);
    return dir;
}

const std::string& lockDir()
{
    static const std::string dir = chooseDir("QVR_LOCK_DIR", "/tmp/lock/", 0700);
    return dir;
}

std::string tmpPath(const StringArg& name)
{
    return tmpDir() + name.c_str();
}

std::string lockPath(const StringArg& name)
{
    return lockDir() + name.c_str();
}

void appendSlash(std::string& text)
{
    if (!text.empty() && text.back() != '/')
        text.push_back('/');
}

std::string joinPath(const StringArg& p1, const StringArg& p2, const StringArg& p3, const StringArg& p4,
                     const StringArg& p5, const StringArg& p6, const StringArg& p7, const StringArg& p8,
                     const StringArg& p9, const StringArg& p10)
{
    std::string out;
    // Empty pieces are skipped, and a slash goes between pieces unless the text so far already
    // ends in one. Joining "/a", "", "b/" and "c" gives "/a/b/c".
    for (const StringArg* piece : {&p1, &p2, &p3, &p4, &p5, &p6, &p7, &p8, &p9, &p10}) {
        if (piece->hasText()) {
            appendSlash(out);
            out.append(piece->c_str());
        }
    }
    return out;
}

FileResult getCwd(std::string& out)
{
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) == nullptr) {
        out.clear();
        return FileStatus::GetcwdFailed;
    }
    out = buffer;
    return FileStatus::Success;
}

bool fileExists(const StringArg& path)
{
    struct stat st;
    return statPath(path, st);
}

bool isRegularFile(const StringArg& path)
{
    struct stat st;
    return statPath(path, st) && S_ISREG(st.st_mode);
}

bool isDirectory(const StringArg& path)
{
    struct stat st;
    return statPath(path, st) && S_ISDIR(st.st_mode);
}

bool isFifo(const StringArg& path)
{
    struct stat st;
    return statPath(path, st) && S_ISFIFO(st.st_mode);
}

int64_t fileSize(const StringArg& path)
{
    struct stat st;
    return statPath(path, st) ? static_cast<int64_t>(st.st_size) : -1;
}

int64_t fileMtimeMicros(const StringArg& path)
{
    struct stat st;
    return statPath(path, st) ? static_cast<int64_t>(st.st_mtime) * 1'000'000 : 0;
}

bool isFileYoungerThan(const StringArg& path, int64_t ageMicros)
{
    struct stat st;
    if (!statPath(path, st) || !S_ISREG(st.st_mode))
        return false;
    // Example: a file last modified at 100 s, asked with 5,000,000 µs, counts as younger until the
    // clock passes 105 s; a missing or non-regular file never does.
    return static_cast<int64_t>(st.st_mtime) * 1'000'000 + ageMicros > currentTimeMicros();
}

bool canOpenForWriting(const StringArg& path)
{
    if (path.isEmpty())
        return false;
    // O_NONBLOCK keeps this from waiting on a FIFO with no reader: the open fails instead, so for
    // a FIFO the answer says whether a reader is attached.
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

FileResult makeDir(const StringArg& path, mode_t mode)
{
    if (path.isEmpty())
        return FileStatus::InvalidArgument;
    if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST)
        return FileStatus::Success;
    return FileStatus::MkdirFailed;
}

FileResult changeMode(const StringArg& path, mode_t mode)
{
    if (path.isEmpty())
        return FileStatus::InvalidArgument;
    if (::chmod(path.c_str(), mode) == 0)
        return FileStatus::Success;
    struct stat st;
    // chmod can fail, for example on another user's file, while the mode is already the one asked
    // for; that case counts as success.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == mode)
        return FileStatus::Success;
    return FileStatus::ChmodFailed;
}

FileResult removeFile(const StringArg& path)
{
    if (path.isEmpty())
        return FileStatus::InvalidArgument;
    if (::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR)
        return FileStatus::Success;
    return FileStatus::UnlinkFailed;
}

FileResult removeDir(const StringArg& path)
{
    if (path.isEmpty())
        return FileStatus::InvalidArgument;
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT)
        return FileStatus::Success;
    return FileStatus::RmdirFailed;
}

FileResult removePath(const StringArg& path)
{
    FileResult result = removeFile(path);
    // unlink is tried first, and rmdir only when it fails, as it does for a directory; an empty
    // directory is then removed and a full one fails.
    return result.isOk() ? result : removeDir(path);
}

FileResult removeTree(const StringArg& path)
{
    if (path.isEmpty() || path.c_str()[0] != '/')
        return FileStatus::InvalidArgument;
    // lstat: a link to a directory loses the link, never what it points at.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return removeFile(path);
    DirListing listing(path);
    // The results for the children are ignored; whether anything stayed shows only in the final
    // removeDir, which fails on a directory that is not empty.
    for (const StringList* names : {&listing.files, &listing.symFiles, &listing.symDirs}) {
        for (int i = 0; i < names->size(); ++i)
            removeFile(joinPath(path, names->at(i)));
    }
    for (int i = 0; i < listing.dirs.size(); ++i)
        removeTree(joinPath(path, listing.dirs.at(i)));
    // FIFOs, sockets, devices and dangling links would keep the directory;
    // a file system that reports no kinds puts its directories here too.
    for (int i = 0; i < listing.others.size(); ++i)
        removeTree(joinPath(path, listing.others.at(i)));
    return removeDir(path);
}

FileResult renameFile(const StringArg& from, const StringArg& to, bool overwrite)
{
    if (from.isEmpty() || to.isEmpty())
        return FileStatus::InvalidArgument;
    // Only an existing regular file blocks the rename; a directory or other entry at `to` is left
    // for rename to accept or refuse.
    if (!overwrite && isRegularFile(to))
        return FileStatus::RenameFailed;
    if (::rename(from.c_str(), to.c_str()) != 0)
        return FileStatus::RenameFailed;
    return FileStatus::Success;
}

FileResult copyFile(const StringArg& from, const StringArg& to, bool)
{
    static const char* const kOperation = "copyFile";
    if (from.isEmpty() || to.isEmpty())
        return FileStatus::InvalidArgument;
    // The size comes from the source before it is opened; the loop stops once at least that many
    // bytes were copied, so bytes appended later may be partly included.
    int64_t size = fileSize(from);
    if (size < 0)
        return FileStatus::InvalidArgument;
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return FileResult(FileStatus::OpenFailed, from.c_str(), kOperation);
    struct stat st;
    mode_t mode = (::fstat(in, &st) == 0) ? (st.st_mode & 0777) : 0600;
    // Created private and given the source's mode before any byte lands, so a
    // copied key is never readable by more users than the original.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return FileResult(FileStatus::OpenFailed, to.c_str(), kOperation);
    }
    ::fchmod(out, mode);
    FileResult result;
    char buffer[4096];
    int64_t copied = 0;
    while (copied < size) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result = FileResult(FileStatus::ReadFailed, from.c_str(), kOperation);
            break;
        }
        if (n == 0)
            break; // the source shrank while being copied: the copy is what it now holds
        if (!writeAll(out, buffer, static_cast<size_t>(n))) {
            result = FileResult(FileStatus::WriteFailed, to.c_str(), kOperation);
            break;
        }
        copied += n;
    }
    ::close(in);
    // A close error on the target is reported only when nothing failed before, so the first
    // failure's path is kept.
    if (::close(out) != 0 && result.isOk())
        result = FileResult(FileStatus::WriteFailed, to.c_str(), kOperation);
    return result;
}

FileResult readFile(std::vector<uint8_t>& out, const StringArg& path)
{
    out.clear();
    if (path.isEmpty())
        return FileStatus::InvalidArgument;
    int64_t size = fileSize(path);
    if (size < 0)
        return FileStatus::StatFailed;
    // A size of 0 returns at once with empty output, without opening the file.
    if (size == 0)
        return FileStatus::Success;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return FileStatus::OpenFailed;
    // The buffer is sized from stat: a file that grew meanwhile is read only up to that size, and
    // one that shrank is cut to what was read.
    out.resize(static_cast<size_t>(size));
    size_t filled = 0;
    while (filled < out.size()) {
        ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            out.clear();
            return FileStatus::ReadFailed;
        }
        if (n == 0)
            break; // shrank while being read: keep what it now holds
        filled += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(filled);
    return FileStatus::Success;
}

FileResult readFile(std::string& out, const StringArg& path)
{
    std::vector<uint8_t> bytes;
    FileResult result = readFile(bytes, path);
    out.assign(bytes.begin(), bytes.end());
    return result;
}

FileResult readFirstLine(std::string& out, const StringArg& path)
{
    out.clear();
    if (path.isEmpty())
        return FileStatus::InvalidArgument;
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr)
        return fileExists(path) ? FileStatus::OpenFailed : FileStatus::Success;
    std::string line;
    LineStatus status;
    while ((status = readLineInto(file, line)) == LineStatus::Line) {
        // Each line goes through assignTrimmed, and the first one left non-empty is kept; a file
        // of blank lines gives an empty result.
        assignTrimmed(out, line);
        if (!out.empty())
            break;
    }
    fclose(file);
    if (status == LineStatus::Failed) {
        out.clear();
        return FileStatus::ReadFailed;
    }
    return FileStatus::Success;
}

FileResult readLines(std::vector<std::string>& out, const StringArg& path)
{
    out.clear();
    FileResult result = readEveryLine(path, [&out](const std::string& line) { out.push_back(line); });
    if (!result.isOk())
        out.clear();
    return result;
}

FileResult readLines(StringList& out, const StringArg& path)
{
    out.clear();
    FileResult result = readEveryLine(path, [&out](const std::string& line) { out.add(line); });
    if (!result.isOk())
        out.clear();
    return result;
}

FileResult writeFile(const StringArg& path, const void* bytes, size_t length)
{
    return writeBytes(path, bytes, length, nullptr, 0);
}

FileResult writeTextFile(const StringArg& path, const StringArg& text, bool newline)
{
    return writeBytes(path, text.c_str(), static_cast<size_t>(text.length()), "\n", newline ? 1 : 0);
}

FileResult writeLines(const StringArg& path, const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += '\n';
    }
    return writeBytes(path, text.data(), text.size(), nullptr, 0);
}

FileResult writeLines(const StringArg& path, const StringList& lines)
{
    std::string text;
    for (int i = 0; i < lines.size(); ++i) {
        text += lines.at(i);
        text += '\n';
    }
    return writeBytes(path, text.data(), text.size(), nullptr, 0);
}

FileResult writeFileAtomic(const StringArg& path, std::string_view content, mode_t newFileMode, bool flushToDisk,
                           unsigned options)
{
    if (path.isEmpty())
        return FileStatus::InvalidArgument;
    std::string target = path.c_str();
    struct stat st;
    bool exists = ::lstat(target.c_str(), &st) == 0;
    // With AtomicReplaceLink a link counts as absent, so the new file replaces the link itself and
    // the file it pointed at is untouched.
    if (exists && S_ISLNK(st.st_mode) && (options & AtomicReplaceLink)) {
        exists = false;
    } else if (exists && S_ISLNK(st.st_mode)) {
        if (options & AtomicRefuseLink) {
            QVR_LOG_WARNING(logger(), "refusing to write through a symbolic link").addParam("path", target);
            errno = ELOOP;
            return FileStatus::OpenFailed;
        }
        // Otherwise the link is followed to its final target and that file is replaced; when
        // realpath fails, as for a dangling link, the link path stays and the stat below finds
        // nothing.
        if (char* real = ::realpath(target.c_str(), nullptr)) {
            target = real;
            free(real);
        }
        exists = ::stat(target.c_str(), &st) == 0;
    }
    // An existing target passes its owner, group and permission bits, setuid, setgid and sticky
    // included, on to the new file unless AtomicExactMode asks for newFileMode.
    const bool keepModeAndOwner = exists && !(options & AtomicExactMode);

    std::string tmp;
    // The temporary file is "<target>.XXXXXX" in the target's own directory, so the rename below
    // stays within one file system and replaces the target in one step.
    int fd = createUniqueFd(target, tmp);
    if (fd < 0)
        return FileStatus::OpenFailed;
    bool ok = true;
    if (keepModeAndOwner && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
        ok = ::fchown(fd, st.st_uid, st.st_gid) == 0;
    ok = ok && ::fchmod(fd, keepModeAndOwner ? (st.st_mode & 07777) : newFileMode) == 0;
    ok = ok && writeAll(fd, content.data(), content.size());
    ok = ok && (!flushToDisk || ::fsync(fd) == 0);
    // The temporary file is closed before the outcome is checked and removed on any failure, so no
    // half-written copy stays next to the target.
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(tmp.c_str());
        return FileStatus::WriteFailed;
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return FileStatus::RenameFailed;
    }
    // With flushToDisk the file was fsynced before the rename, and the directory is synced after
    // it so that the new entry also survives a crash.
    if (flushToDisk)
        syncDirectory(directoryOf(target));
    return FileStatus::Success;
}

FILE* makeUniqueFile(const StringArg& prefix, std::string& outPath)
{
    for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
        std::string path;
        int fd = createUniqueFd(prefix, path);
        // A prefix too long for the template would fail every attempt, so the loop stops at once:
        // 4089 bytes plus the 8 the template and NUL add is more than 4096.
        if (fd < 0 && errno == ENAMETOOLONG && prefix.length() + 8 > 4096)
            return nullptr;
        if (fd >= 0) {
            // When fdopen fails, the descriptor is closed and the empty file removed before the
            // next attempt; each failed attempt is logged with the text of errno.
            if (FILE* stream = fdopen(fd, "w+")) {
                outPath = path;
                return stream;
            }
            ::close(fd);
            ::unlink(path.c_str());
        }
        QVR_LOG_ERROR(logger(), "failed to open file").addParam("error", strerror(errno));
    }
    return nullptr;
}

} // namespace FileUtils

// The entry points below serve C-style callers and must not throw.
using namespace FileUtils;

namespace {

int copyText(char* buffer, int size, const std::string& text)
{
    int copied = copyToBuffer(buffer, size, text);
    // 0 means the whole text fit; a size of 0 or less gives 1 even for an empty text.
    return copied == static_cast<int>(text.size()) && size > 0 ? 0 : 1;
}

} // namespace

extern "C" {

int file_is_regular(const char* path)
{
    return isRegularFile(path) ? 1 : 0;
}
int file_remove(const char* path)
{
    return removeFile(path).isOk() ? 0 : 1;
}
int file_remove_dir(const char* path)
{
    return removeDir(path).isOk() ? 0 : 1;
}
int file_remove_path(const char* path)
{
    return removePath(path).isOk() ? 0 : 1;
}
int file_remove_tree(const char* path)
{
    return removeTree(path).isOk() ? 0 : 1;
}

int file_rename(const char* from, const char* to, int overwrite)
{
    return renameFile(from, to, overwrite != 0).isOk() ? 0 : 1;
}

int file_copy(const char* from, const char* to, int flag)
{
    // Unlike file_rename and the removal functions, this returns 1 when the copy succeeded and 0
    // when it failed.
    return copyFile(from, to, flag != 0).isOk() ? 1 : 0;
}

FILE* file_make_unique(const char* prefix, char** outPath)
{
    std::string path;
    FILE* stream = makeUniqueFile(prefix, path);
    if (stream == nullptr)
        return nullptr;
    // The path reaches the C caller in memory from strdup, which that caller must free; when the
    // copy cannot be made, the stream is closed and the new file removed.
    char* copy = strdup(path.c_str());
    if (copy == nullptr) {
        fclose(stream);
        ::unlink(path.c_str());
        return nullptr;
    }
    if (outPath != nullptr)
        *outPath = copy;
    else
        free(copy);
    return stream;
}

int file_tmp_dir(char* buffer, int size)
{
    return copyText(buffer, size, tmpDir());
}
int file_lock_dir(char* buffer, int size)
{
    return copyText(buffer, size, lockDir());
}
int file_tmp_path(char* buffer, int size, const char* name)
{
    return copyText(buffer, size, tmpPath(name));
}
int file_lock_path(char* buffer, int size, const char* name)
{
    return copyText(buffer, size, lockPath(name));
}

} // extern "C"
