#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/FileResult.h"
#include "common/StringArg.h"

// The file-system layer of both programs. Every operation reports its outcome
// as a FileResult code (or the documented false, 0, -1 or null) and never throws.
// Read operations clear their output first.
namespace FileUtils {

// Directories and paths.
FileResult configDir(std::string& out); // "/etc/qvr/"
// $QVR_TMP_DIR or "/tmp/", always ending in '/', created 0750 on first use.
const std::string& tmpDir();
// $QVR_LOCK_DIR or "/tmp/lock/", always ending in '/', created 0700 on first use.
const std::string& lockDir();
std::string tmpPath(const StringArg& name);
std::string lockPath(const StringArg& name);
// Adds a '/' unless the text is empty or already ends in one.
void appendSlash(std::string& text);
// Joins the non-empty pieces, adding a '/' only where none is: ("", "a", "", "b/")
// gives "a/b/", ("a", "/b") gives "a//b".
std::string joinPath(const StringArg& p1, const StringArg& p2 = StringArg::empty(),
                     const StringArg& p3 = StringArg::empty(), const StringArg& p4 = StringArg::empty(),
                     const StringArg& p5 = StringArg::empty(), const StringArg& p6 = StringArg::empty(),
                     const StringArg& p7 = StringArg::empty(), const StringArg& p8 = StringArg::empty(),
                     const StringArg& p9 = StringArg::empty(), const StringArg& p10 = StringArg::empty());
FileResult getCwd(std::string& out);

// Queries; all follow symbolic links and give false, 0 or -1 for an empty path.
bool fileExists(const StringArg& path);
bool isRegularFile(const StringArg& path);
bool isDirectory(const StringArg& path);
bool isFifo(const StringArg& path);
int64_t fileSize(const StringArg& path);
// Whole-second modification time in microseconds; 0 when it cannot be read.
int64_t fileMtimeMicros(const StringArg& path);
bool isFileYoungerThan(const StringArg& path, int64_t ageMicros);
// On a named pipe this succeeds only while a reader has it open.
bool canOpenForWriting(const StringArg& path);

// Creating, changing and removing. A missing entry counts as removed, an
// existing entry of any kind as made.
FileResult makeDir(const StringArg& path, mode_t mode);
// Also succeeds when chmod fails but the permission bits already match.
FileResult changeMode(const StringArg& path, mode_t mode);
FileResult removeFile(const StringArg& path);
FileResult removeDir(const StringArg& path);
FileResult removePath(const StringArg& path);
// Removes an absolute path and everything below it, entries of every kind
// (FIFOs, sockets, dangling links too). Links are removed, never followed:
// what a link points at stays.
FileResult removeTree(const StringArg& path);
// Without overwrite, an existing regular file at the target fails the move
// before anything is moved.
FileResult renameFile(const StringArg& from, const StringArg& to, bool overwrite);
// The target is always replaced and gets the source's permission bits. The flag
// is accepted for callers that pass it and has no effect.
FileResult copyFile(const StringArg& from, const StringArg& to, bool flag = false);

// Reading. A failing read is ReadFailed and leaves the output empty; so is,
// for the line readers, a line longer than 10,000,000 bytes.
FileResult readFile(std::vector<uint8_t>& out, const StringArg& path);
FileResult readFile(std::string& out, const StringArg& path);
// The first line that is not blank, trimmed of bytes 0x00-0x20 and 0x7F at both
// ends. A missing file gives success and an empty text.
FileResult readFirstLine(std::string& out, const StringArg& path);
// Every line, empty lines kept. Lines end at LF only and lose it and a CR right
// before it; every other byte, NUL and lone CR included, belongs to its line.
FileResult readLines(std::vector<std::string>& out, const StringArg& path);
FileResult readLines(StringList& out, const StringArg& path);

// Writing in place (created or truncated), ending with mode 0640. These also
// serve FIFOs and sysfs attributes; settings files go through writeFileAtomic.
FileResult writeFile(const StringArg& path, const void* bytes, size_t length);
FileResult writeTextFile(const StringArg& path, const StringArg& text, bool newline);
FileResult writeLines(const StringArg& path, const std::vector<std::string>& lines);
FileResult writeLines(const StringArg& path, const StringList& lines);

// The one way to replace a file whole: the content goes to a new file beside
// the target, which is flushed to disk and renamed over it, so a reader (or a
// crash at any moment) sees either the old or the new content, never a part.
// An existing target keeps its mode and owner (a symbolic link is followed and
// its target replaced); a new file gets newFileMode whatever the umask.
// Without flushToDisk the replace is still atomic for readers, but a crash may
// lose the new content: for snapshots rewritten every few seconds, where a
// flush each time would only wear the storage.
//
// Files root writes where someone else may have planted a link take
// AtomicRefuseLink: a symbolic link at the path fails the write (OpenFailed,
// errno ELOOP, logged) and is left as it is; a link planted after the check is
// replaced by the rename, never followed. AtomicExactMode gives the file
// newFileMode and the writer's owner even when it existed (files that hold
// secrets). AtomicReplaceLink makes a symbolic link at the path the thing
// replaced: the new file takes the link's place with newFileMode and the link's
// target is left untouched (state files that other programs only read).
enum AtomicWriteOption : unsigned {
    AtomicRefuseLink = 1u << 0,
    AtomicExactMode = 1u << 1,
    AtomicReplaceLink = 1u << 2,
};
FileResult writeFileAtomic(const StringArg& path, std::string_view content, mode_t newFileMode = 0640,
                           bool flushToDisk = true, unsigned options = 0);

// Creates a new file "<prefix>.XXXXXX" exclusively, mode 0600, and returns it
// open for reading and writing with its path in outPath; null when no name
// could be made (outPath is then left alone). The caller closes the stream.
FILE* makeUniqueFile(const StringArg& prefix, std::string& outPath);

} // namespace FileUtils

// Plain-function entry points for the protocol engine and the datapath.
// Buffers are filled with copyToBuffer; the *_dir and *_path copies return 0
// when the whole text fitted and 1 when it was cut.
extern "C" {
int file_is_regular(const char* path); // 1 when regular
int file_remove(const char* path); // 0 on success
int file_remove_dir(const char* path); // 0 on success
int file_remove_path(const char* path); // 0 on success
int file_remove_tree(const char* path); // 0 on success
int file_rename(const char* from, const char* to, int overwrite); // 0 on success
int file_copy(const char* from, const char* to, int flag); // 1 on success
// The path comes back in a malloc'ed text that the caller frees.
FILE* file_make_unique(const char* prefix, char** outPath);
int file_tmp_dir(char* buffer, int size);
int file_lock_dir(char* buffer, int size);
int file_tmp_path(char* buffer, int size, const char* name);
int file_lock_path(char* buffer, int size, const char* name);
}
